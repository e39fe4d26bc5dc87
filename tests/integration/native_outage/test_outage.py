"""A database outage during session or API key validation is an unavailable store, not an invalid
credential; any other failure of session validation still answers "no session"."""

from __future__ import annotations

import asyncio
import logging
import os
import time
from collections.abc import AsyncIterator, Callable, Iterator
from contextlib import contextmanager
from typing import Any

import httpx
import psycopg2
import pytest
from fastapi import Depends, FastAPI
from sqlalchemy import exc as sa_exc
from support.native import TEST_SECRET_KEY, native_config, native_provider, private_database

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.inputs import UserCreateInput
from korva.core.types.user import User
from korva.fastapi import add_exception_handlers, get_current_user, set_iam_gateway
from korva.fastapi.dependencies import reset_global_state
from korva.providers.native import NativeProvider
from korva.providers.native._db_errors import is_connectivity_error
from korva.providers.native.dpop_store import PostgreSQLDPoPStore
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.session import NativeSessionMixin
from korva.providers.native.utils import create_access_token

SESSION_LOGGER = "korva.providers.native.mixins.session"


def _token() -> str:
    """A well-formed access token, live for the test that makes it."""
    return create_access_token(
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
            await provider.validate_session(_token(), "default")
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
    token = _token()
    try:
        # The gateway lets the outage through to its caller.
        with pytest.raises(ProviderUnavailableError):
            await gateway.validate_session(token, "default")
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            response = await client.get("/me", headers={"Authorization": f"Bearer {token}"})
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
            assert await provider.validate_session(_token(), "default") is None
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


# -- the request path on the driver --------------------------------------------------------------


@contextmanager
def admin_cursor(url: str) -> Iterator[Any]:
    """An autocommit cursor on the provider's database, beside the provider's pool."""
    conn = psycopg2.connect(url.replace("postgresql+asyncpg://", "postgresql://", 1))
    conn.autocommit = True
    try:
        with conn.cursor() as cur:
            yield cur
    finally:
        conn.close()


def provider_backends(cur: Any) -> set[int]:
    cur.execute(
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
        "AND pid <> pg_backend_pid() AND backend_type = 'client backend'"
    )
    return {pid for (pid,) in cur.fetchall()}


async def until(condition: Callable[[], bool]) -> None:
    """Wait (bounded) until `condition()` holds."""
    for _ in range(1000):
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("condition not reached")


@pytest.fixture(params=["session", "api key"])
async def one_connection(request, pg_url) -> AsyncIterator[tuple[Any, str, Any]]:
    """A provider whose pool holds one connection, the table its check reads, and the check
    (true while the credential validates)."""
    with private_database(pg_url) as url:
        async with native_provider(
            NativeProvider, url, pool_size=1, max_overflow=0, pool_timeout=5
        ) as provider:
            if request.param == "session":
                user = await provider.create_user(
                    UserCreateInput(email="outage@example.com"), "default"
                )
                token = (await provider.create_session(user, "default")).access_token

                async def check() -> bool:
                    return await provider.validate_session(token, "default") is not None

                table = "sessions"
            else:
                _, plain = await provider.create_api_key("outage", organization_id="default")

                async def check() -> bool:
                    return await provider.validate_api_key(plain) is not None

                table = "api_keys"
            assert await check()
            with admin_cursor(url) as cur:
                yield cur, table, (request.param, check)


async def assert_unavailable(kind: str, check: Callable[[], Any]) -> None:
    with pytest.raises(Exception) as raised:  # noqa: B017 - checked below
        await check()
    if kind == "session":
        assert type(raised.value) is ProviderUnavailableError
        assert is_connectivity_error(raised.value.__cause__)
    else:
        # Key validation lets the outage through as it is, never as an invalid key.
        assert is_connectivity_error(raised.value)


async def test_a_connection_lost_in_the_pool_is_replaced(one_connection, pg_url):
    cur, _table, (kind, check) = one_connection
    (pid,) = provider_backends(cur)
    cur.execute("SELECT current_database()")
    (name,) = cur.fetchone()
    cur.execute("SELECT pg_terminate_backend(%s)", (pid,))
    await until(lambda: pid not in provider_backends(cur))
    await assert_unavailable(kind, check)
    # While the database refuses new connections, the checkout's failure is an outage too.
    with admin_cursor(pg_url) as admin:
        admin.execute(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS false')
        try:
            await assert_unavailable(kind, check)
        finally:
            admin.execute(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS true')
    # The lost connection did not go back to the pool: the next check gets a new one.
    assert await check()
    assert len(provider_backends(cur) - {pid}) == 1


async def test_a_check_abandoned_mid_statement_gives_up_its_connection(one_connection, pg_url):
    cur, table, (_kind, check) = one_connection
    (pid,) = provider_backends(cur)
    cur.execute("SELECT current_database()")
    (name,) = cur.fetchone()
    with admin_cursor(pg_url.rsplit("/", 1)[0] + f"/{name}") as locker:
        locker.execute("BEGIN")
        locker.execute(f"LOCK TABLE korva.{table} IN ACCESS EXCLUSIVE MODE")
        waiting = asyncio.create_task(check())

        def blocked() -> bool:
            cur.execute("SELECT wait_event_type FROM pg_stat_activity WHERE pid = %s", (pid,))
            found = cur.fetchone()
            return found is not None and found[0] == "Lock"

        await until(blocked)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        locker.execute("ROLLBACK")
    # The abandoned connection may still owe the statement's answer: it is not reused.
    assert await check()
    await until(lambda: pid not in provider_backends(cur))
    assert len(provider_backends(cur)) == 1


async def test_the_dpop_store_answers_unavailable_for_a_lost_connection(pg_url, closed_port_url):
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url, pool_size=1, max_overflow=0) as provider:
            store = PostgreSQLDPoPStore(provider)
            try:
                assert await store.add(os.urandom(32), time.time() + 60)
                with admin_cursor(url) as cur:
                    (pid,) = provider_backends(cur)
                    cur.execute("SELECT pg_terminate_backend(%s)", (pid,))
                    await until(lambda: pid not in provider_backends(cur))
                # Not knowing whether a proof was seen is no answer either way.
                with pytest.raises(ProviderUnavailableError):
                    await store.add(os.urandom(32), time.time() + 60)
                assert await store.add(os.urandom(32), time.time() + 60)
                assert await store.add(os.urandom(32), time.time() - 1)
                assert await store.cleanup() == 1
            finally:
                await store.close()
    provider = NativeProvider(native_config(closed_port_url, auto_create_tables=False))
    store = PostgreSQLDPoPStore(provider)
    try:
        with pytest.raises(ProviderUnavailableError):
            await store.add(os.urandom(32), time.time() + 60)
    finally:
        await store.close()
        await provider.close()
