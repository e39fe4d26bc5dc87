import logging

import pytest
from support.gateway_fakes import ORG, spy
from support.memory_provider import MemoryProvider
from support.results import err

from korva.core._gateway._base import logged_by_caller, outage_logged
from korva.core.audit_context import clear_audit_context, set_audit_context
from korva.core.exceptions import (
    IdentityAlreadyLinkedError,
    InvalidCredentialsError,
    InvalidTokenError,
    ProviderUnavailableError,
)
from korva.core.types.result import ErrorCode

NO_SESSION = (ErrorCode.NO_SESSION_PROVIDER, "No session provider configured")


@pytest.fixture
def alice(provider):
    return provider.add_user(ORG, "alice@example.com")


@pytest.fixture
async def token(provider, alice):
    return await provider.create_session(alice, ORG)


# ------------------------------------------------------------------------ validate_session


async def test_validate_session(gateway, token, alice, audit):
    result = await gateway.validate_session(token.access_token, ORG)
    assert result.is_ok and result.value.id == alice.id
    assert audit.events == []


@pytest.mark.parametrize("case", ["unknown token", "other organization"])
async def test_validate_unknown_session(gateway, token, case):
    if case == "unknown token":
        access, organization = "no-such-token", ORG
    else:
        access, organization = token.access_token, "org-2"
    result = await gateway.validate_session(access, organization)
    assert err(result) == (ErrorCode.SESSION_NOT_FOUND, "Session not found or invalid")


async def test_validate_session_uses_only_the_session_provider(make_gateway, provider, alice):
    idp, store = MemoryProvider("oidc"), MemoryProvider()
    gateway = make_gateway(
        auth_provider=idp, user_store=store, session_provider=provider, enable_jit_provisioning=True
    )
    idp_token = await idp.create_session(idp.add_user(ORG, "zed@example.com"), ORG)
    validate_token = spy(idp, "validate_token")
    create_user = spy(store, "create_user")
    result = await gateway.validate_session(idp_token.access_token, ORG)
    assert result.error.code == ErrorCode.SESSION_NOT_FOUND
    assert validate_token.count == 0 and create_user.count == 0


@pytest.mark.parametrize("operation", ["validate_session", "refresh_session", "logout"])
async def test_no_session_provider(make_gateway, provider, operation):
    gateway = make_gateway(auth_provider=provider, user_store=provider)
    assert err(await getattr(gateway, operation)("token", ORG)) == NO_SESSION


async def test_an_unavailable_session_provider_reaches_validate_sessions_caller(
    gateway, provider, audit
):
    # The credential check raises it, for the integrations to answer 503.
    spy(provider, "validate_session", raises=ProviderUnavailableError())
    with pytest.raises(ProviderUnavailableError):
        await gateway.validate_session("token", ORG)
    assert audit.events == []


@pytest.mark.parametrize(
    ("error", "line", "traceback"),
    [
        (RuntimeError("a fault"), "Unexpected error during session validation", True),
        (
            ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 5432)"),
            "Session check failed: session store unavailable",
            False,
        ),
    ],
    ids=["a fault", "out of reach"],
)
async def test_a_session_check_that_failed_is_an_outage(
    gateway, provider, audit, caplog, error, line, traceback
):
    """Whatever the provider: a check that failed judged nothing, so it is no ended session."""
    spy(provider, "validate_session", raises=error)
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        with pytest.raises(ProviderUnavailableError, match="^Session store unavailable$") as got:
            await gateway.validate_session("token", ORG)
    assert error in (got.value, got.value.__cause__)
    assert outage_logged(got.value)
    (record,) = caplog.records
    assert (record.levelno, record.getMessage()) == (logging.ERROR, line)
    assert (record.exc_info is not None) is traceback and "5432" not in record.getMessage()
    assert audit.events == []


SESSION_CHANGES = [("refresh_session", "refresh_session"), ("logout", "revoke_session")]


@pytest.mark.parametrize(("operation", "provider_operation"), SESSION_CHANGES)
@pytest.mark.parametrize(
    "error",
    [
        ProviderUnavailableError("Session store unavailable"),
        ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 5432)"),
    ],
    ids=lambda e: type(e).__name__,
)
async def test_a_session_store_that_could_not_answer_is_an_outage(
    gateway, provider, token, audit, caplog, operation, provider_operation, error
):
    # Neither an invalid refresh token nor a session that stays: nothing was judged.
    spy(provider, provider_operation, raises=error)
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await getattr(gateway, operation)(token.refresh_token, ORG)
    assert err(result) == (ErrorCode.PROVIDER_UNAVAILABLE, "Session store unavailable")
    cause = result.error.cause
    assert isinstance(cause, ProviderUnavailableError) and error in (cause, cause.__cause__)
    assert audit.events == []  # no logout recorded
    (record,) = caplog.records
    assert record.getMessage().endswith(": session store unavailable")
    assert record.exc_info is None and "5432" not in caplog.text


@pytest.mark.parametrize("caller_logs", [False, True], ids=["gateway logs", "caller logs"])
async def test_an_outage_a_caller_logs_itself_is_no_second_error_line(
    gateway, provider, token, caplog, caller_logs
):
    """A caller that answers the outage with an ERROR line of its own (Django's sign-out) has
    the gateway's line at DEBUG, and the outage is not marked as logged for it."""
    spy(provider, "revoke_session", raises=ProviderUnavailableError("Session store unavailable"))
    operation = gateway.logout(token.access_token, ORG)
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await (logged_by_caller(operation) if caller_logs else operation)
    assert result.error.code == ErrorCode.PROVIDER_UNAVAILABLE
    (record,) = caplog.records
    assert record.levelno == (logging.DEBUG if caller_logs else logging.ERROR)
    assert outage_logged(result.error.cause) is not caller_logs


@pytest.mark.parametrize(("operation", "provider_operation"), SESSION_CHANGES)
async def test_other_session_store_errors_reach_the_caller(
    gateway, provider, audit, operation, provider_operation
):
    spy(provider, provider_operation, raises=InvalidTokenError())
    with pytest.raises(InvalidTokenError):
        await getattr(gateway, operation)("token", ORG)
    assert audit.events == []


# ------------------------------------------------------------------------ refresh_session


async def test_refresh_session(gateway, provider, token, alice):
    result = await gateway.refresh_session(token.refresh_token, ORG)
    assert result.is_ok
    assert (await provider.validate_session(result.value.access_token, ORG)).id == alice.id
    again = await gateway.refresh_session(token.refresh_token, ORG)
    assert err(again) == (ErrorCode.INVALID_TOKEN, "Refresh token is invalid or expired")


async def test_refresh_passes_the_organization(gateway, provider, token):
    refresh = spy(provider, "refresh_session")
    await gateway.refresh_session(token.refresh_token, ORG)
    assert refresh.last == ((token.refresh_token,), {"organization_id": ORG})


# ------------------------------------------------------------------------ logout


async def test_logout(gateway, provider, audit, token, alice):
    result = await gateway.logout(
        token.access_token, ORG, user_id=alice.id, ip_address="10.0.0.1", user_agent="ua/1"
    )
    assert result.is_ok and result.value is None
    assert await provider.validate_session(token.access_token, ORG) is None
    event = audit.only()
    assert (event.event_type, event.severity, event.message) == (
        "logout",
        "info",
        "User logged out",
    )
    assert (event.user_id, event.organization_id) == (alice.id, ORG)
    assert (event.ip_address, event.user_agent) == ("10.0.0.1", "ua/1")
    assert (event.provider_type, event.provider_id, event.details) == (None, None, {})


async def test_logout_without_user_takes_client_from_audit_context(gateway, audit, token):
    set_audit_context("10.9.9.9", "agent/2")
    try:
        assert (await gateway.logout(token.access_token, ORG)).is_ok
    finally:
        clear_audit_context()
    event = audit.only()
    assert event.user_id is None
    assert (event.ip_address, event.user_agent) == ("10.9.9.9", "agent/2")


async def test_logout_of_an_unknown_session(gateway, audit):
    result = await gateway.logout("no-such-token", ORG)
    assert err(result) == (ErrorCode.SESSION_ERROR, "Failed to revoke session")
    assert audit.events == []


# ------------------------------------------------------------------------ hybrid validation


@pytest.fixture
def idp():
    return MemoryProvider("oidc", "oidc-main")


@pytest.fixture
def store():
    return MemoryProvider()


@pytest.fixture
def hybrid(make_gateway, idp, store):
    def make(**kwargs):
        kwargs.setdefault("auth_provider", idp)
        kwargs.setdefault("user_store", store)
        return make_gateway(**kwargs)

    return make


@pytest.fixture
async def idp_token(idp):
    person = idp.add_user(ORG, "carol@example.com", display_name="Carol")
    return (await idp.create_session(person, ORG)).access_token


async def test_hybrid_provisions_an_unknown_person(hybrid, store, idp_token, audit):
    session_provider = MemoryProvider()
    validate = spy(session_provider, "validate_session")
    gateway = hybrid(enable_jit_provisioning=True, session_provider=session_provider)
    result = await gateway.validate_session_hybrid(idp_token, ORG)
    assert result.is_ok
    user = result.value
    assert user.email == "carol@example.com" and user.is_verified
    assert list(store.users) == [user.id]
    assert list(store.identities.values()) == [user.id]
    assert validate.count == 0
    assert audit.events == []


async def test_hybrid_links_a_known_email(hybrid, store, idp_token):
    local = store.add_user(ORG, "carol@example.com")
    result = await hybrid().validate_session_hybrid(idp_token, ORG)
    assert result.value.id == local.id
    assert list(store.identities.values()) == [local.id]


async def test_hybrid_without_provisioning(hybrid, idp_token, caplog):
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await hybrid().validate_session_hybrid(idp_token, ORG)
    message = "User not found and JIT provisioning disabled or failed"
    assert err(result) == (ErrorCode.USER_NOT_FOUND, message)
    assert [r.getMessage() for r in caplog.records] == [message]


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        (
            {"auth_provider": None, "user_store": None, "api_key_provider": "k"},
            (ErrorCode.NO_AUTH_PROVIDER, "No auth provider configured for hybrid validation"),
        ),
        (
            {"user_store": None},
            (ErrorCode.NO_USER_STORE, "No user store configured for hybrid validation"),
        ),
    ],
)
async def test_hybrid_missing_providers(hybrid, caplog, kwargs, expected):
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await hybrid(**kwargs).validate_session_hybrid("token", ORG)
    assert err(result) == expected
    [record] = caplog.records
    assert (record.levelname, record.getMessage()) == ("WARNING", expected[1])


async def test_hybrid_invalid_token(hybrid):
    message = "Token validation failed - invalid or expired token"
    assert err(await hybrid().validate_session_hybrid("expired", ORG)) == (
        ErrorCode.INVALID_TOKEN,
        message,
    )


@pytest.mark.parametrize(
    ("exc", "code", "log"),
    [
        (
            InvalidTokenError("bad signature"),
            ErrorCode.INVALID_TOKEN,
            ("DEBUG", "Token validation failed - invalid token format or signature"),
        ),
        (
            InvalidCredentialsError(),
            ErrorCode.AUTHENTICATION_FAILED,
            ("DEBUG", "Token validation failed - authentication error"),
        ),
        (
            RuntimeError("surprise"),
            ErrorCode.INTERNAL_ERROR,
            ("ERROR", "Unexpected error during hybrid session validation"),
        ),
    ],
)
async def test_hybrid_validation_errors(hybrid, idp, caplog, exc, code, log):
    spy(idp, "validate_token", raises=exc)
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await hybrid().validate_session_hybrid("token", ORG)
    assert err(result) == (code, str(exc))
    assert result.error.cause is exc
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [log]


@pytest.mark.parametrize("failing", ["validate_token", "get_user_by_external_identity"])
async def test_hybrid_reraises_provider_unavailable(hybrid, idp, store, idp_token, caplog, failing):
    exc = ProviderUnavailableError()
    spy(idp if failing == "validate_token" else store, failing, raises=exc)
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        with pytest.raises(ProviderUnavailableError) as info:
            await hybrid().validate_session_hybrid(idp_token, ORG)
    assert info.value is exc
    [record] = caplog.records
    assert (record.levelname, record.getMessage()) == (
        "ERROR",
        "Auth provider unavailable during hybrid validation",
    )
    assert record.error_type == "ProviderUnavailableError"


async def test_hybrid_link_conflict_is_an_internal_error(hybrid, store, idp_token):
    store.add_user(ORG, "carol@example.com")
    spy(store, "link_external_identity", raises=IdentityAlreadyLinkedError())
    result = await hybrid().validate_session_hybrid(idp_token, ORG)
    assert err(result) == (ErrorCode.INTERNAL_ERROR, "Identity already linked")


async def test_hybrid_passes_the_organization(hybrid, idp, idp_token):
    validate = spy(idp, "validate_token")
    await hybrid().validate_session_hybrid(idp_token, ORG)
    assert validate.last == ((idp_token,), {"organization_id": ORG})
