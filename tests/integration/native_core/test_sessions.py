"""Session tokens on real PostgreSQL: issue, validation, revocation, listing."""

from __future__ import annotations

import logging
import time
from datetime import UTC, datetime, timedelta

import jwt
import pytest
from sqlalchemy import select, update
from support.native import TEST_SECRET_KEY, native_provider

from korva.core.exceptions import ConfigurationError, ProviderUnavailableError
from korva.core.types.user import User
from korva.providers.native.config import _DEFAULT_DEV_SECRET_KEY
from korva.providers.native.mixins import session as session_module
from korva.providers.native.models import SessionModel, UserModel
from korva.providers.native.utils import create_access_token

from .conftest import CoreProvider

SESSION_LOGGER = "korva.providers.native.mixins.session"


def _user(row: UserModel, organization_id: str = "default") -> User:
    return User(id=row.id, organization_id=organization_id, email=row.email)


def _claims(token: str) -> dict:
    return jwt.decode(token, TEST_SECRET_KEY, algorithms=["HS256"])


async def _row(provider: CoreProvider, session_id: str) -> SessionModel:
    async with provider._session_factory() as session:
        return (
            await session.execute(select(SessionModel).where(SessionModel.id == session_id))
        ).scalar_one()


async def _set_row(provider: CoreProvider, session_id: str, **values) -> None:
    async with provider._session_factory() as session:
        await session.execute(
            update(SessionModel).where(SessionModel.id == session_id).values(**values)
        )
        await session.commit()


async def test_issued_token_and_row(provider, make_user):
    row = await make_user()
    before = int(time.time())
    token = await provider.create_session(_user(row), "default", metadata={"ip": "10.0.0.1"})
    claims = _claims(token.access_token)
    header = jwt.get_unverified_header(token.access_token)

    assert header == {"alg": "HS256", "typ": "JWT"}
    assert list(claims) == ["sub", "jti", "org_id", "type", "exp"]
    assert claims["sub"] == row.id and claims["org_id"] == "default"
    assert claims["type"] == "access"
    assert before + 3600 <= claims["exp"] <= int(time.time()) + 3600
    assert (token.token_type, token.refresh_token) == ("Bearer", None)

    stored = await _row(provider, claims["jti"])
    assert stored.user_id == row.id and stored.is_revoked is False
    assert stored.access_token_hash is None and stored.revoked_at is None
    expected = datetime.now(UTC).replace(tzinfo=None) + timedelta(hours=1)
    assert abs((stored.expires_at - expected).total_seconds()) < 5
    assert token.expires_at == stored.expires_at.replace(tzinfo=UTC)
    assert "10.0.0.1" not in token.access_token

    user = await provider.validate_session(token.access_token, "default")
    assert user is not None and user.id == row.id


@pytest.mark.parametrize(("thumbprint", "bound"), [("abc-thumb", True), ("", False), (None, False)])
async def test_dpop_binding(provider, make_user, thumbprint, bound):
    row = await make_user()
    token = await provider.create_session(_user(row), "default", dpop_thumbprint=thumbprint)
    claims = _claims(token.access_token)
    if bound:
        assert claims["cnf"] == {"jkt": "abc-thumb"} and token.token_type == "DPoP"
    else:
        assert "cnf" not in claims and token.token_type == "Bearer"


async def test_hosting_off(config_for, make_user, provider):
    row = await make_user()
    token = await provider.create_session(_user(row), "default")
    async with native_provider(CoreProvider, config_for(enable_auth_hosting=False)) as off:
        with pytest.raises(ConfigurationError, match="Local authentication is not enabled"):
            await off.create_session(_user(row), "default")
        assert await off.validate_session(token.access_token, "default") is None
        assert await off.revoke_session(token.access_token, "default") is False
        assert await off.revoke_all_sessions(row.id, "default") == 0
        assert await off.get_active_sessions(row.id, "default") == []
        assert await off.refresh_session("anything", "default") is None
    assert not (await _row(provider, _claims(token.access_token)["jti"])).is_revoked


async def test_validation_failures(provider, make_user, caplog):
    row = await make_user()
    token = (await provider.create_session(_user(row), "default")).access_token
    jti = _claims(token)["jti"]
    caplog.set_level(logging.INFO, logger=SESSION_LOGGER)

    assert await provider.validate_session(token, "other-org") is None
    mismatch = [r for r in caplog.records if r.getMessage() == "Token organization mismatch"]
    assert mismatch[0].token_org_id == "default" and mismatch[0].requested_org_id == "other-org"

    no_org = create_access_token({"sub": row.id, "jti": jti, "type": "access"}, TEST_SECRET_KEY)
    caplog.clear()
    assert await provider.validate_session(no_org, "default") is None
    assert caplog.records[0].token_org_id is None

    never_stored = create_access_token(
        {"sub": row.id, "jti": "0" * 36, "org_id": "default", "type": "access"}, TEST_SECRET_KEY
    )
    caplog.clear()
    assert await provider.validate_session(never_stored, "default") is None
    # An unknown or expired session is an expected refusal: one line at INFO.
    assert caplog.messages == [f"Session {'0' * 36} is invalid or revoked"]
    assert caplog.records[0].levelno == logging.INFO

    # A row whose expiry is exactly now is still valid; a moment earlier it is not.
    now = datetime(2030, 1, 1, 12, 0, 0)
    await _set_row(provider, jti, expires_at=now)
    original = session_module._utcnow_naive
    session_module._utcnow_naive = lambda: now
    try:
        assert await provider.validate_session(token, "default") is not None
        session_module._utcnow_naive = lambda: now + timedelta(microseconds=1)
        caplog.clear()
        assert await provider.validate_session(token, "default") is None
        assert caplog.messages == [f"Session {jti} expired"]
        assert caplog.records[0].levelno == logging.INFO
    finally:
        session_module._utcnow_naive = original


@pytest.mark.parametrize(
    "bad_token",
    [
        "not-a-token",
        "expired",
        "wrong-key",
    ],
)
async def test_undecodable_tokens_log_one_line_and_read_no_row(
    provider, make_user, caplog, bad_token
):
    row = await make_user()
    claims = {"sub": row.id, "jti": "1" * 36, "org_id": "default"}
    tokens = {
        "not-a-token": "not-a-token",
        "expired": create_access_token(claims, TEST_SECRET_KEY, timedelta(seconds=-5)),
        "wrong-key": create_access_token(claims, "another-key-of-sufficient-length!!"),
    }
    reasons = {
        "not-a-token": "Not enough segments",
        "expired": "Signature has expired",
        "wrong-key": "Signature verification failed",
    }
    caplog.set_level(logging.DEBUG, logger=SESSION_LOGGER)
    for operation, answer in (
        ("validation", provider.validate_session(tokens[bad_token], "default")),
        ("revocation", provider.revoke_session(tokens[bad_token], "default")),
    ):
        caplog.clear()
        assert not await answer
        # Outside input refused as expected: one line at INFO, no traceback, no token text.
        assert caplog.messages == [
            f"Session token refused during {operation}: {reasons[bad_token]}"
        ]
        (record,) = caplog.records
        assert record.levelno == logging.INFO and record.exc_info is None
        assert tokens[bad_token] not in record.getMessage()


async def test_an_unexpected_failure_is_no_ended_session(provider, make_user, caplog):
    """A check that failed unexpectedly judged nothing: the store is answered unavailable (an
    outage to its callers), never "no such session", and the traceback is kept."""
    row = await make_user()
    token = (await provider.create_session(_user(row), "default")).access_token

    def broken(session_model):
        raise RuntimeError("hook failed")

    provider._is_session_valid = broken
    caplog.set_level(logging.DEBUG, logger=SESSION_LOGGER)
    with pytest.raises(ProviderUnavailableError, match="Session store unavailable") as raised:
        await provider.validate_session(token, "default")
    assert isinstance(raised.value.__cause__, RuntimeError)
    assert caplog.messages == ["Unexpected error during session validation"]
    assert caplog.records[0].levelno == logging.ERROR and caplog.records[0].exc_info is not None


async def test_missing_claims_and_zero_lifetime(provider, make_user, config_for, caplog):
    row = await make_user()
    for claims in ({"sub": row.id, "jti": "", "org_id": "default"}, {"sub": row.id}):
        token = create_access_token(claims, TEST_SECRET_KEY)
        caplog.clear()
        assert await provider.validate_session(token, "default") is None
        assert await provider.revoke_session(token, "default") is False
        assert caplog.records == []
    async with native_provider(CoreProvider, config_for(token_expiry_hours=0)) as short:
        token = (await short.create_session(_user(row), "default")).access_token
        assert _claims(token)["exp"] > time.time() + 14 * 60  # the signer's 15-minute fallback
        assert await short.validate_session(token, "default") is None


async def test_user_deleted_elsewhere_or_deactivated(provider, make_user, caplog):
    row = await make_user()
    token = (await provider.create_session(_user(row), "default")).access_token
    other = await make_user(organization_id="acme")
    foreign = create_access_token(
        {"sub": other.id, "jti": _claims(token)["jti"], "org_id": "default", "type": "access"},
        TEST_SECRET_KEY,
    )
    # The user is looked up by `sub` within the requested organization.
    assert await provider.validate_session(foreign, "default") is None

    async with provider._session_factory() as session:
        await session.execute(
            update(UserModel).where(UserModel.id == row.id).values(is_active=False)
        )
        await session.commit()
    assert await provider.validate_session(token, "default") is None
    assert await provider.validate_token(token, "default") is None

    async with provider._session_factory() as session:
        await session.delete(await session.get(UserModel, row.id))
        await session.commit()
    caplog.clear()
    caplog.set_level(logging.INFO, logger=SESSION_LOGGER)
    assert await provider.validate_session(token, "default") is None
    assert caplog.messages[-1].endswith(" is invalid or revoked")


async def test_signer_and_decoder_are_looked_up_per_call(provider, make_user, monkeypatch):
    row = await make_user()
    calls = []

    def signer(claims, secret, expires_delta=None):
        calls.append(("sign", dict(claims), expires_delta))
        return create_access_token(claims, secret, expires_delta)

    def decoder(token, secret):
        calls.append(("decode", secret))
        return jwt.decode(token, secret, algorithms=["HS256"], options={"verify_exp": False})

    monkeypatch.setattr(session_module, "_create_access_token_fn", signer)
    monkeypatch.setattr(session_module, "_decode_access_token_fn", decoder)
    token = (await provider.create_session(_user(row), "default")).access_token
    assert await provider.validate_session(token, "default") is not None
    assert calls[0][0] == "sign" and calls[0][2] == timedelta(hours=1)
    assert calls[1] == ("decode", TEST_SECRET_KEY)


async def test_published_key_refused_outside_development(provider, make_user, monkeypatch):
    row = await make_user()
    token = (await provider.create_session(_user(row), "default")).access_token
    monkeypatch.setenv("ENV", "production")
    provider.config.secret_key = _DEFAULT_DEV_SECRET_KEY  # assignment is not re-validated
    for operation in (
        provider.create_session(_user(row), "default"),
        provider.validate_session(token, "default"),
        provider.revoke_session(token, "default"),
    ):
        with pytest.raises(ConfigurationError, match="secret_key"):
            await operation
    monkeypatch.setenv("ENV", "development")
    dev_token = (await provider.create_session(_user(row), "default")).access_token
    assert await provider.validate_session(dev_token, "default") is not None


async def test_hooks_can_be_overridden(core_db_url, make_user):
    class SlidingSessions(CoreProvider):
        def _decode_session_token(self, access_token):
            return jwt.decode(
                access_token,
                self.config.secret_key,
                algorithms=["HS256"],
                options={"verify_exp": False},
            )

        def _is_session_valid(self, session_model):
            return True

    row = await make_user()
    async with native_provider(SlidingSessions, core_db_url) as sliding:
        claims = {"sub": row.id, "org_id": "default", "type": "access"}
        token = (await sliding.create_session(_user(row), "default")).access_token
        jti = _claims(token)["jti"]
        await _set_row(sliding, jti, expires_at=datetime(2000, 1, 1))
        expired_token = create_access_token(
            {**claims, "jti": jti}, TEST_SECRET_KEY, timedelta(seconds=-60)
        )
        assert await sliding.validate_session(expired_token, "default") is not None
        assert [s["id"] for s in await sliding.get_active_sessions(row.id, "default")] == [jti]


async def test_revocation_and_listing(provider, make_user):
    row = await make_user()
    tokens = [(await provider.create_session(_user(row), "default")).access_token for _ in range(6)]
    jtis = [_claims(t)["jti"] for t in tokens]
    await _set_row(provider, jtis[3], expires_at=datetime(2000, 1, 1))  # expired
    assert await provider.revoke_session(tokens[4], "default") is True
    assert await provider.revoke_session(tokens[5], "default") is True
    first_revoked_at = (await _row(provider, jtis[4])).revoked_at
    # Revoking again stamps a new time; a token for a session never stored still answers true.
    assert await provider.revoke_session(tokens[4], "default") is True
    second_revoked_at = (await _row(provider, jtis[4])).revoked_at
    assert second_revoked_at >= first_revoked_at
    ghost = create_access_token({"sub": row.id, "jti": "2" * 36}, TEST_SECRET_KEY)
    assert await provider.revoke_session(ghost, "default") is True

    listed = await provider.get_active_sessions(row.id, "default")
    assert sorted(s["id"] for s in listed) == sorted(jtis[:3])
    assert all(set(s) == {"id", "created_at", "expires_at"} for s in listed)
    assert all(s["created_at"].tzinfo is None and s["expires_at"].tzinfo is None for s in listed)

    assert await provider.revoke_all_sessions(row.id, "default") == 4
    assert (await _row(provider, jtis[4])).revoked_at == second_revoked_at
    assert await provider.revoke_all_sessions(row.id, "default") == 0
    assert await provider.get_active_sessions(row.id, "default") == []
    assert await provider.validate_session(tokens[0], "default") is None
