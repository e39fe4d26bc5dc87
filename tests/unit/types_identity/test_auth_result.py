import pytest

from korva.core.types.auth import AuthToken, ExternalIdentity
from korva.core.types.result import AuthenticationResult, Error, ErrorCode
from korva.core.types.user import User


@pytest.fixture
def user():
    return User(id="u1", organization_id="o1")


@pytest.fixture
def token():
    return AuthToken(access_token="at")


def _raises(fn, text):
    with pytest.raises(ValueError) as info:
        fn()
    assert str(info.value) == text


def test_success(user, token):
    r = AuthenticationResult.success(user, token)
    assert (r.is_ok, r.is_err, r.requires_mfa) == (True, False, False)
    assert r.unwrap() == (user, token)
    assert r.user is user and r.token is token
    assert r.metadata == {} and r.metadata is not AuthenticationResult.success(user, token).metadata
    _raises(lambda: r.error, "Cannot get error from success AuthenticationResult")


def test_success_metadata_identity(user, token):
    empty: dict = {}
    assert AuthenticationResult.success(user, token, metadata=empty).metadata is not empty
    full = {"k": 1}
    ident = ExternalIdentity(provider_type="keycloak", provider_id="p", external_id="x")
    r = AuthenticationResult.success(user, token, ident, full)
    assert r.metadata is full and r.external_identity is ident


def test_mfa_required():
    r = AuthenticationResult.mfa_required("ch-1")
    assert (r.is_ok, r.is_err, r.requires_mfa) == (False, True, True)
    assert r.error == Error(
        ErrorCode.MFA_REQUIRED, "MFA verification required", {"challenge_id": "ch-1"}
    )
    assert r.error.cause is None
    assert r.mfa_challenge_id == "ch-1" and r.metadata == {}
    _raises(lambda: r.user, "Cannot get user from failed AuthenticationResult")
    _raises(lambda: r.token, "Cannot get token from failed AuthenticationResult")
    _raises(r.unwrap, "Cannot unwrap: MFA verification required")


def test_mfa_without_stored_error_builds_fresh_error():
    r = AuthenticationResult(_requires_mfa=True, _mfa_challenge_id="c9")
    assert r.is_ok is False and r.is_err is True
    first, second = r.error, r.error
    assert first is not second and first == second
    assert first.code is ErrorCode.MFA_REQUIRED and first.details == {"challenge_id": "c9"}
    assert AuthenticationResult(_requires_mfa=True).error.details == {"challenge_id": None}


@pytest.mark.parametrize(
    "make",
    [
        lambda: AuthenticationResult.err_from_code(ErrorCode.INVALID_CREDENTIALS, "Wrong password"),
        lambda: AuthenticationResult.err(Error(ErrorCode.INVALID_CREDENTIALS, "Wrong password")),
        lambda: AuthenticationResult.err_from_exception(
            ValueError("Wrong password"), ErrorCode.INVALID_CREDENTIALS
        ),
    ],
)
def test_failures(make):
    r = make()
    assert (r.is_ok, r.is_err, r.requires_mfa) == (False, True, False)
    assert r.error.code is ErrorCode.INVALID_CREDENTIALS
    _raises(r.unwrap, "Cannot unwrap: Wrong password")
    _raises(lambda: r.token, "Cannot get token from failed AuthenticationResult")
    _raises(lambda: r.user, "Cannot get user from failed AuthenticationResult")


def test_err_from_code_keeps_empty_message_and_details():
    r = AuthenticationResult.err_from_code(ErrorCode.INVALID_TOKEN, "")
    assert r.error.message == "" and r.error.details == {} and r.error.cause is None
    _raises(r.unwrap, "Cannot unwrap: ")


def test_unknown_error_text_for_false_stored_error():
    _raises(AuthenticationResult(_error="").unwrap, "Cannot unwrap: Unknown error")


def test_err_none_is_refused():
    with pytest.raises(TypeError):
        AuthenticationResult.err(None)


def test_truthy_and_unhashable(user, token):
    for r in (
        AuthenticationResult.success(user, token),
        AuthenticationResult.mfa_required("c"),
        AuthenticationResult.err_from_code(ErrorCode.RATE_LIMITED, "slow"),
    ):
        assert bool(r) is True
        with pytest.raises(TypeError):
            hash(r)


def test_repr_hides_token_text(user):
    r = AuthenticationResult.success(user, AuthToken(access_token="top-secret", refresh_token="rt"))
    assert "top-secret" not in repr(r) and "rt'" not in repr(r)
