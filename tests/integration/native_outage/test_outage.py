"""A database outage during session or API key validation is an unavailable store, not an invalid
credential; any other failure of session validation still answers "no session"."""

from __future__ import annotations

import logging

import httpx
import pytest
from fastapi import Depends, FastAPI
from sqlalchemy import exc as sa_exc
from support.native import TEST_SECRET_KEY, native_config, native_provider, private_database

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.user import User
from korva.fastapi import add_exception_handlers, get_current_user, set_iam_gateway
from korva.fastapi.dependencies import reset_global_state
from korva.providers.native import NativeProvider
from korva.providers.native._db_errors import is_connectivity_error
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.session import NativeSessionMixin
from korva.providers.native.utils import create_access_token

SESSION_LOGGER = "korva.providers.native.mixins.session"
TOKEN = create_access_token(
    {
        "sub": "u-1",
        "jti": "11111111-1111-1111-1111-111111111111",
        "org_id": "default",
        "type": "access",
    },
    TEST_SECRET_KEY,
)


class SessionsOnly(NativeBaseMixin, NativeSessionMixin):
    """Sessions without the user store: users are read bare."""


def _orig() -> Exception:
    return Exception("driver error")


@pytest.mark.parametrize(
    ("error", "connectivity"),
    [
        (sa_exc.OperationalError("SELECT 1", {}, _orig()), True),
        (sa_exc.InterfaceError("SELECT 1", {}, _orig()), True),
        (sa_exc.DBAPIError("SELECT 1", {}, _orig(), connection_invalidated=True), True),
        (sa_exc.TimeoutError("QueuePool limit reached"), True),
        (ConnectionRefusedError(111, "Connection refused"), True),
        (ConnectionResetError(104, "Connection reset by peer"), True),
        (TimeoutError(), True),
        (sa_exc.DBAPIError("SELECT 1", {}, _orig()), False),
        (sa_exc.ProgrammingError("SELECT 1", {}, _orig()), False),
        (sa_exc.IntegrityError("INSERT", {}, _orig()), False),
        (sa_exc.DataError("SELECT 1", {}, _orig()), False),
        (ValueError("bad claims"), False),
        (KeyError("sub"), False),
    ],
)
def test_connectivity_classification(error: BaseException, connectivity: bool) -> None:
    assert is_connectivity_error(error) is connectivity


@pytest.mark.parametrize("provider_class", [NativeProvider, SessionsOnly])
@pytest.mark.parametrize("auto_create_tables", [False, True])
async def test_unreachable_database_raises_unavailable(
    closed_port_url, provider_class, auto_create_tables, caplog
):
    caplog.set_level(logging.WARNING)
    # No initialize(): the database is down from the start.
    config = native_config(closed_port_url, auto_create_tables=auto_create_tables, pool_timeout=2)
    provider = provider_class(config)
    try:
        with pytest.raises(ProviderUnavailableError) as raised:
            await provider.validate_session(TOKEN, "default")
        assert str(raised.value) == "Session store unavailable"
        assert is_connectivity_error(raised.value.__cause__)
    finally:
        await provider.close()
    assert "Unexpected error during session validation" not in caplog.messages
    assert not [m for m in caplog.messages if "invalid or revoked" in m]


async def test_fastapi_answers_a_server_error_without_traceback(closed_port_url):
    provider = NativeProvider(native_config(closed_port_url, auto_create_tables=False))
    app = FastAPI()
    add_exception_handlers(app)

    @app.get("/me")
    async def me(user: User = Depends(get_current_user)) -> dict[str, str]:
        return {"id": user.id}

    gateway = IAMGateway(user_store=provider, session_provider=provider)
    set_iam_gateway(gateway, default_organization_id="default")
    try:
        # The gateway lets the outage through to its caller.
        with pytest.raises(ProviderUnavailableError):
            await gateway.validate_session(TOKEN, "default")
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            response = await client.get("/me", headers={"Authorization": f"Bearer {TOKEN}"})
    finally:
        reset_global_state()
        await provider.close()
    assert response.status_code == 500
    assert "Traceback" not in response.text and "Session not found" not in response.text


async def test_other_database_failures_still_answer_no_session(pg_url, caplog):
    # A database without the native tables: the statement fails, the server is reachable.
    with private_database(pg_url) as url:
        async with native_provider(SessionsOnly, url, auto_create_tables=False) as provider:
            caplog.set_level(logging.ERROR, logger=SESSION_LOGGER)
            assert await provider.validate_session(TOKEN, "default") is None
    assert caplog.messages == ["Unexpected error during session validation"]


async def test_unreachable_database_is_no_invalid_api_key(closed_port_url):
    # Key validation has no catch-all: the outage reaches the caller as it is, never as None.
    provider = NativeProvider(native_config(closed_port_url, auto_create_tables=False))
    try:
        with pytest.raises(Exception) as raised:  # noqa: B017 - the driver's own error
            await provider.validate_api_key("korva_" + "k" * 40)
    finally:
        await provider.close()
    assert is_connectivity_error(raised.value)
