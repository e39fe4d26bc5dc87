"""A database outage during session or API key validation is an unavailable store, not an invalid
credential; so is a statement the database refuses."""

from __future__ import annotations

import asyncio
import logging
import os
import re
import time
import uuid
from collections.abc import AsyncIterator, Callable, Iterator
from contextlib import contextmanager
from datetime import UTC, datetime, timedelta
from typing import Any

import httpx
import psycopg2
import pytest
from fastapi import FastAPI
from sqlalchemy import exc as sa_exc
from sqlalchemy import select
from sqlalchemy.ext.asyncio import create_async_engine
from support.fastapi_support import UNAVAILABLE, add_route, assert_outage
from support.native import TEST_SECRET_KEY, native_config, native_provider, private_database
from support.outages import database_down
from support.waiting import until

from korva.client.dpop import DPoPClient
from korva.core.delegation_utils import encode_delegation_jwt, mint_principal_jwt
from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.api_key import ApiKeyTier, KeyBindingMode
from korva.core.types.audit import AuditEvent
from korva.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    PrincipalType,
    TaskContext,
)
from korva.core.types.dpop import DPoPConfig
from korva.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode
from korva.fastapi import (
    add_exception_handlers,
    get_api_key_identity,
    get_api_key_identity_optional,
    get_api_key_identity_with_dpop,
    get_current_agent,
    get_current_user,
    get_current_user_optional,
    get_current_user_with_dpop,
    get_delegation_chain,
    get_delegation_token,
    require_agent_scope,
    require_api_key,
    require_api_key_scope,
    require_org_member,
    require_permission,
    require_resource_constraint,
    set_iam_gateway,
)
from korva.fastapi.dependencies import IAMDependencies, reset_global_state
from korva.providers.dpop.standalone import StandaloneDPoPProvider
from korva.providers.native import NativeProvider
from korva.providers.native._db_errors import is_connectivity_error
from korva.providers.native.dpop_store import PostgreSQLDPoPStore
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.session import NativeSessionMixin
from korva.providers.native.models import AuditEventModel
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


TASK = TaskContext(id="outage", purpose="outage checks")
SCOPE = DelegationScope(scopes=["docs:read"])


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


def _dpop_session(client: DPoPClient) -> tuple[str, str]:
    """A DPoP-scheme session token bound to the client's key, and a proof for GET /check."""
    token = create_access_token(
        {
            "sub": "u-1",
            "jti": str(uuid.uuid4()),
            "org_id": "default",
            "type": "access",
            "cnf": {"jkt": client.jwk_thumbprint},
        },
        TEST_SECRET_KEY,
    )
    return token, client.create_proof("GET", "http://test/check", access_token=token)


def _outage_paths() -> dict[str, tuple[Callable[..., Any], Callable[[], dict[str, str]]]]:
    """Every kind of dependency korva.fastapi offers, with the credential it reads."""
    holder = DPoPClient()
    key = "korva_" + "k" * 43

    def session() -> dict[str, str]:
        return {"Authorization": f"Bearer {_session_token()}"}

    def dpop_session() -> dict[str, str]:
        token, proof = _dpop_session(holder)
        return {"Authorization": f"DPoP {token}", "DPoP": proof}

    def api_key() -> dict[str, str]:
        return {"X-API-Key": key}

    def delegation() -> dict[str, str]:
        return {"X-Delegation-Token": _delegation_token()}

    request_scoped = IAMDependencies()
    return {
        "get_current_user": (get_current_user, session),
        "get_current_user_optional": (get_current_user_optional, session),
        "require_permission": (require_permission("docs:read"), session),
        "require_org_member": (require_org_member(), session),
        "IAMDependencies.get_current_user": (request_scoped.get_current_user, session),
        "IAMDependencies.require_role": (request_scoped.require_role("editor"), session),
        "get_current_user_with_dpop, bearer": (get_current_user_with_dpop, session),
        "get_current_user_with_dpop, dpop": (get_current_user_with_dpop, dpop_session),
        "get_api_key_identity": (get_api_key_identity, api_key),
        "get_api_key_identity_optional": (get_api_key_identity_optional, api_key),
        "require_api_key_scope": (require_api_key_scope("reports:read"), api_key),
        "require_api_key": (require_api_key(tiers=[ApiKeyTier.PERSONAL]), api_key),
        "get_api_key_identity_with_dpop": (get_api_key_identity_with_dpop, api_key),
        "get_current_agent": (get_current_agent, delegation),
        "get_delegation_token": (get_delegation_token, delegation),
        "get_delegation_chain": (get_delegation_chain, delegation),
        "require_agent_scope": (require_agent_scope("docs:read"), delegation),
        "require_resource_constraint": (require_resource_constraint("doc", "a"), delegation),
    }


OUTAGE_PATHS = list(_outage_paths())


@pytest.mark.parametrize("path", OUTAGE_PATHS)
async def test_every_fastapi_dependency_answers_an_outage_with_503(closed_port_url, path, caplog):
    """With the exception handlers, no outage leaves the application as an unhandled exception
    (which the server answers 500 and follows by dropping the connection): the client gets 503
    and no challenge, the log one line without the driver's error."""
    dependency, headers = _outage_paths()[path]
    provider = NativeProvider(
        native_config(closed_port_url, auto_create_tables=False, enable_audit_log=False)
    )
    gateway = IAMGateway(
        user_store=provider,
        session_provider=provider,
        api_key_provider=provider,
        agent_provider=provider,
        dpop_provider=StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False)),
    )
    app = FastAPI()
    add_exception_handlers(app)
    add_route(app, "/check", dependency)
    set_iam_gateway(gateway, default_organization_id="default")
    app.state.iam_gateway = gateway
    app.state.default_organization_id = "default"
    caplog.set_level(logging.DEBUG, logger="korva")
    try:
        response = await _served(app, "/check", headers())
        again = await _served(app, "/check", headers())
    finally:
        reset_global_state()
        await provider.close()
    for answer in (response, again):
        assert (answer.status_code, answer.json()) == (503, UNAVAILABLE)
        assert "www-authenticate" not in answer.headers
    handled = [r for r in caplog.records if r.name == "korva.fastapi.exception_handlers"]
    assert [r.levelno for r in handled] == [logging.WARNING] * 2
    assert (
        handled[0]
        .getMessage()
        .startswith("Identity provider unavailable while handling a request: ")
    )
    assert not [r for r in caplog.records if r.exc_info]
    assert "Connect call failed" not in caplog.text and "Traceback" not in caplog.text


async def _served(app: FastAPI, path: str, headers: dict[str, str]) -> httpx.Response:
    # An exception that escaped the application would be raised here.
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        return await client.get(path, headers=headers)


@pytest.mark.parametrize("check", ["session", "api key", "delegation"])
async def test_the_gateway_and_routes_answer_an_outage_alike(closed_port_url, check):
    provider = NativeProvider(native_config(closed_port_url, auto_create_tables=False))
    gateway = IAMGateway(
        user_store=provider,
        session_provider=provider,
        api_key_provider=provider,
        agent_provider=provider,
    )
    if check == "session":
        token = _session_token()
        through_gateway = gateway.validate_session(token, "default")
        dependency, headers = get_current_user, {"Authorization": f"Bearer {token}"}
    elif check == "api key":
        key = "korva_" + "k" * 43
        through_gateway = gateway.validate_api_key_with_proof(
            key, http_method="GET", http_uri="http://test/"
        )
        dependency, headers = get_api_key_identity, {"X-API-Key": key}
    else:
        token = _delegation_token()
        through_gateway = gateway.validate_delegation_token(token)
        dependency, headers = get_delegation_token, {"X-Delegation-Token": token}
    app = FastAPI()
    add_exception_handlers(app)
    add_route(app, "/check", dependency)
    set_iam_gateway(gateway, default_organization_id="default")
    try:
        # The gateway lets the provider's outage through to its caller, as it does for sessions.
        with pytest.raises(ProviderUnavailableError):
            await through_gateway
        response = await _served(app, "/check", headers)
    finally:
        reset_global_state()
        await provider.close()
    assert_outage(response)


async def test_an_unreachable_replay_store_is_an_outage_at_the_gateway_and_the_route(
    pg_url, closed_port_url
):
    holder = DPoPClient()
    unreachable = create_async_engine(closed_port_url, pool_timeout=2)
    store = PostgreSQLDPoPStore(unreachable)
    dpop = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False), store=store)
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url) as provider:
            _, key = await provider.create_api_key(
                "bound",
                organization_id="default",
                binding_mode=KeyBindingMode.DPOP,
                bound_jkt=holder.jwk_thumbprint,
            )
            gateway = IAMGateway(api_key_provider=provider, dpop_provider=dpop)
            app = FastAPI()
            add_exception_handlers(app)
            add_route(app, "/pop", get_api_key_identity_with_dpop)
            app.state.iam_gateway = gateway
            target = "http://test/pop"
            try:
                # The key holds and the proof is good: only the replay record cannot be made.
                with pytest.raises(ProviderUnavailableError):
                    await gateway.validate_api_key_with_proof(
                        key,
                        http_method="GET",
                        http_uri=target,
                        dpop_proof=holder.create_proof("GET", target, access_token=key),
                    )
                proof = holder.create_proof("GET", target, access_token=key)
                response = await _served(app, "/pop", {"X-API-Key": key, "DPoP": proof})
            finally:
                await dpop.close()
                await unreachable.dispose()
    assert_outage(response)


async def test_a_refused_statement_is_no_answer_about_the_session_either(pg_url, caplog):
    # A database without the native tables: the statement fails, the server is reachable. A
    # client told "no such session" would only sign in again.
    with private_database(pg_url) as url:
        async with native_provider(SessionsOnly, url, auto_create_tables=False) as provider:
            caplog.set_level(logging.ERROR, logger=SESSION_LOGGER)
            with pytest.raises(ProviderUnavailableError) as raised:
                await provider.validate_session(_token(), "default")
    assert str(raised.value) == "Session store unavailable"
    assert not is_connectivity_error(raised.value.__cause__)
    assert caplog.messages == [
        "Session store unavailable: database error UndefinedTableError (sqlstate=42P01) in "
        "korva.providers.native.mixins.session.NativeSessionMixin.validate_session"
    ]


# -- every request-path check reports an unreachable database the same way ----------------------


def _session_token() -> str:
    return create_access_token(
        {"sub": "u-1", "jti": str(uuid.uuid4()), "org_id": "default", "type": "access"},
        TEST_SECRET_KEY,
    )


def _delegation_token() -> str:
    now = datetime.now(UTC)
    chain = DelegationChain(
        links=[
            DelegationLink(
                principal_id=principal, principal_type=kind, delegated_at=now, scope=SCOPE
            )
            for principal, kind in (
                ("u-1", PrincipalType.USER),
                ("agent:default:helper", PrincipalType.AGENT),
            )
        ],
        task_id=TASK.id,
    )
    return encode_delegation_jwt(
        chain,
        SCOPE,
        TASK.id,
        TASK.purpose,
        "standard",
        "agent:default:helper",
        TEST_SECRET_KEY,
        now + timedelta(minutes=5),
    )


async def _validate_session(provider: Any) -> Any:
    return await provider.validate_session(_session_token(), "default")


async def _validate_api_key(provider: Any) -> Any:
    return await provider.validate_api_key("korva_" + "k" * 43)


async def _validate_delegation(provider: Any) -> Any:
    return await provider.validate_delegation_token(_delegation_token(), TEST_SECRET_KEY)


async def _mint_delegation(provider: Any) -> Any:
    principal = mint_principal_jwt("u-1", TEST_SECRET_KEY)
    return await provider.create_delegation_token(
        principal, "agent:default:helper", TASK, SCOPE, TEST_SECRET_KEY
    )


async def _record_proof(provider: Any) -> Any:
    store = PostgreSQLDPoPStore(provider)
    try:
        return await store.add(os.urandom(32), time.time() + 60)
    finally:
        await store.close()


REQUEST_PATH = {
    "session": (_validate_session, "Session store unavailable"),
    "api key": (_validate_api_key, "API key store unavailable"),
    "delegation validation": (_validate_delegation, "Agent store unavailable"),
    "delegation minting": (_mint_delegation, "Agent store unavailable"),
    "dpop store": (_record_proof, "DPoP replay store unavailable"),
}


@pytest.mark.parametrize("auto_create_tables", [False, True])
@pytest.mark.parametrize("check", list(REQUEST_PATH))
async def test_every_request_path_check_reports_an_unreachable_database(
    closed_port_url, check, auto_create_tables
):
    run, message = REQUEST_PATH[check]
    config = native_config(closed_port_url, auto_create_tables=auto_create_tables, pool_timeout=2)
    provider = NativeProvider(config)
    try:
        with pytest.raises(ProviderUnavailableError) as raised:
            await run(provider)
    finally:
        await provider.close()
    # The store's own words; the driver's error stays behind as the cause.
    assert str(raised.value) == message
    assert is_connectivity_error(raised.value.__cause__)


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


@pytest.fixture(params=["session", "api key", "delegation", "dpop store"])
async def one_connection(request, pg_url) -> AsyncIterator[tuple[Any, str, Any]]:
    """A provider whose pool holds one connection, the table its check reads, and the check
    (true while the credential validates)."""
    with private_database(pg_url) as url:
        async with native_provider(
            NativeProvider, url, pool_size=1, max_overflow=0, pool_timeout=5
        ) as provider:
            store = PostgreSQLDPoPStore(provider)
            user = await provider.create_user(
                UserCreateInput(email="outage@example.com"), "default"
            )
            if request.param == "session":
                token = (await provider.create_session(user, "default")).access_token

                async def check() -> bool:
                    return await provider.validate_session(token, "default") is not None

                table = "sessions"
            elif request.param == "api key":
                _, plain = await provider.create_api_key("outage", organization_id="default")

                async def check() -> bool:
                    return await provider.validate_api_key(plain) is not None

                table = "api_keys"
            elif request.param == "delegation":
                delegated = await _delegate_to_new_agent(provider, user.id)

                async def check() -> bool:
                    validated = await provider.validate_delegation_token(delegated, TEST_SECRET_KEY)
                    return validated.is_ok

                table = "agents"
            else:

                async def check() -> bool:
                    return await store.add(os.urandom(32), time.time() + 60)

                table = "dpop_replay"
            try:
                assert await check()
                with admin_cursor(url) as cur:
                    yield cur, table, (request.param, check)
            finally:
                await store.close()


async def _delegate_to_new_agent(provider: Any, owner_id: str) -> str:
    registration = AgentRegistration(
        name="helper",
        agent_type=AgentType.WORKER,
        owner_user_id=owner_id,
        operator_org_id="default",
        allowed_scopes=["docs:*"],
    )
    agent = (await provider.register_agent(registration)).unwrap()
    principal = mint_principal_jwt(owner_id, TEST_SECRET_KEY)
    minted = await provider.create_delegation_token(
        principal, agent.id, TASK, SCOPE, TEST_SECRET_KEY
    )
    return minted.unwrap().token


async def assert_unavailable(kind: str, check: Callable[[], Any]) -> None:
    # Every check answers the same: the store is unavailable, never "no such credential" and
    # never the driver's own error.
    with pytest.raises(ProviderUnavailableError) as raised:
        await check()
    assert type(raised.value) is ProviderUnavailableError, kind
    assert is_connectivity_error(raised.value.__cause__), kind


async def test_a_connection_lost_in_the_pool_is_replaced(one_connection, pg_url, caplog):
    # A failure's report then tells how the lost connection was met: at checkout, or by the
    # statement and run again, and what the pool did with it.
    caplog.set_level(logging.DEBUG, logger="korva.providers.native")
    caplog.set_level(logging.INFO, logger="sqlalchemy.pool")
    cur, _table, (kind, check) = one_connection
    (pid,) = provider_backends(cur)
    cur.execute("SELECT current_database()")
    (name,) = cur.fetchone()
    cur.execute("SELECT pg_terminate_backend(%s)", (pid,))
    await until(lambda: pid not in provider_backends(cur), "the ended backend gone")
    # The connection the server ended is replaced at checkout: the check is answered.
    assert await check()
    (replaced,) = provider_backends(cur)
    # While the database refuses new connections, a lost one cannot be replaced: an outage.
    with admin_cursor(pg_url) as admin:
        admin.execute(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS false')
        try:
            cur.execute("SELECT pg_terminate_backend(%s)", (replaced,))
            await until(lambda: replaced not in provider_backends(cur), "the ended backend gone")
            await assert_unavailable(kind, check)
        finally:
            admin.execute(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS true')
    assert await check()
    assert len(provider_backends(cur) - {pid, replaced}) == 1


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

        await until(blocked, "the check waiting for the lock")
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        locker.execute("ROLLBACK")
    # The abandoned connection may still owe the statement's answer: it is not reused.
    assert await check()
    await until(lambda: pid not in provider_backends(cur), "the abandoned backend gone")
    assert len(provider_backends(cur)) == 1


async def test_the_dpop_store_answers_unavailable_for_a_lost_connection(pg_url, closed_port_url):
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url, pool_size=1, max_overflow=0) as provider:
            store = PostgreSQLDPoPStore(provider)
            try:
                assert await store.add(os.urandom(32), time.time() + 60)
                with admin_cursor(url) as cur:
                    cur.execute("SELECT current_database()")
                    (name,) = cur.fetchone()
                    (pid,) = provider_backends(cur)
                    with admin_cursor(pg_url) as admin:
                        admin.execute(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS false')
                        try:
                            cur.execute("SELECT pg_terminate_backend(%s)", (pid,))
                            await until(
                                lambda: pid not in provider_backends(cur), "the ended backend gone"
                            )
                            # Not knowing whether a proof was seen is no answer either way.
                            with pytest.raises(ProviderUnavailableError):
                                await store.add(os.urandom(32), time.time() + 60)
                        finally:
                            admin.execute(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS true')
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


# -- the audit trail -----------------------------------------------------------------------------


async def test_audit_events_wait_out_an_outage_and_are_written_after_it(pg_url, caplog):
    events = [
        AuditEvent(event_type="logout", user_id="kept-0"),
        AuditEvent(event_type="logout", user_id="kept-\ud800", message="task\x00"),
        AuditEvent(event_type="logout", user_id="kept-2"),
    ]
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url, pool_size=1, max_overflow=0) as provider:
            provider._init_audit_buffer()  # the buffer without its loop: this test flushes
            queue = provider._audit_queue
            for event in events:
                queue.put_nowait(event)
            with admin_cursor(url) as cur:
                cur.execute("SELECT current_database()")
                (name,) = cur.fetchone()
                (pid,) = provider_backends(cur)
                cur.execute("SELECT pg_terminate_backend(%s)", (pid,))
                await until(lambda: pid not in provider_backends(cur), "the ended backend gone")
            with admin_cursor(pg_url) as admin:
                admin.execute(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS false')
                try:
                    caplog.set_level(logging.WARNING, logger="korva.providers.native.mixins.audit")
                    await provider._flush_audit_buffer()
                finally:
                    admin.execute(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS true')
            # Kept, in their order, and none of them dropped.
            assert [e.event.user_id for e in list(queue._queue)] == [e.user_id for e in events]
            (line,) = caplog.messages
            assert re.fullmatch(
                r"Failed to flush audit events to database \(kind=\w+, sqlstate=\w+\): 3 audit "
                r"events kept for the next try",
                line,
            )

            await provider._flush_audit_buffer()
            assert queue.empty()
            async with provider._session_factory() as session:
                rows = (await session.execute(select(AuditEventModel))).scalars().all()
            assert sorted((row.user_id, row.message) for row in rows) == [
                ("kept-0", None),
                ("kept-2", None),
                ("kept-\\ud800", "task\\u0000"),
            ]


# -- the gateway's operations that answer with results ------------------------------------------

PASSWORD = "Outage-Passw0rd"


def _gateway_operations(gateway: IAMGateway) -> dict[str, Callable[[], Any]]:
    agent = "agent:default:helper"
    return {
        "set_user_password": lambda: gateway.set_user_password("u-1", PASSWORD, "default"),
        "create_user": lambda: gateway.create_user(
            UserCreateInput(email="new@example.com"), "default"
        ),
        "create_user_with_password": lambda: gateway.create_user_with_password(
            UserCreateInput(email="new@example.com"), PASSWORD, "default"
        ),
        "update_user": lambda: gateway.update_user(
            "u-1", UserUpdateInput(first_name="Ada"), "default"
        ),
        "authenticate": lambda: gateway.authenticate(
            PasswordCredentials(email="held@example.com", password=PASSWORD), "default"
        ),
        "register_agent": lambda: gateway.register_agent(
            AgentRegistration(
                name="helper",
                agent_type=AgentType.WORKER,
                owner_user_id="u-1",
                operator_org_id="default",
                allowed_scopes=["docs:read"],
            )
        ),
        "revoke_agent": lambda: gateway.revoke_agent(agent, "default"),
        "suspend_agent": lambda: gateway.suspend_agent(agent, "default"),
        "reactivate_agent": lambda: gateway.reactivate_agent(agent, "default"),
        "delegate_to_agent": lambda: gateway.delegate_to_agent(
            mint_principal_jwt("u-1", TEST_SECRET_KEY), agent, TASK, SCOPE
        ),
        "get_user": lambda: gateway.get_user("u-1", "default"),
        "get_user_by_email": lambda: gateway.get_user_by_email("held@example.com", "default"),
        "check_permission": lambda: gateway.check_permission("u-1", "docs:read", "default"),
        "get_user_roles": lambda: gateway.get_user_roles("u-1", "default"),
        "get_user_permissions": lambda: gateway.get_user_permissions("u-1", "default"),
    }


GATEWAY_OPERATIONS = [
    "set_user_password",
    "create_user",
    "create_user_with_password",
    "update_user",
    "authenticate",
    "register_agent",
    "revoke_agent",
    "suspend_agent",
    "reactivate_agent",
    "delegate_to_agent",
    "get_user",
    "get_user_by_email",
    "check_permission",
    "get_user_roles",
    "get_user_permissions",
]


@pytest.mark.parametrize("operation", GATEWAY_OPERATIONS)
async def test_every_gateway_operation_answers_an_outage_provider_unavailable(
    closed_port_url, operation, caplog
):
    provider = NativeProvider(
        native_config(closed_port_url, auto_create_tables=False, enable_audit_log=False)
    )
    gateway = IAMGateway.from_fullstack_provider(provider)
    caplog.set_level(logging.DEBUG, logger="korva")
    try:
        result = await _gateway_operations(gateway)[operation]()
    finally:
        await provider.close()
    assert result.is_err and result.error.code == ErrorCode.PROVIDER_UNAVAILABLE
    # The store's words, the driver's error behind them, none of its text in the answer or log.
    assert result.error.message.endswith("store unavailable")
    assert isinstance(result.error.cause, ProviderUnavailableError)
    assert is_connectivity_error(result.error.cause.__cause__)
    assert not [r for r in caplog.records if r.exc_info]
    assert "Connect call failed" not in caplog.text


async def test_a_database_that_goes_down_under_the_gateway(pg_url):
    """A password change and a sign-in with the right password while the database is down
    answer an outage; once it is back, both go through."""
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url, enable_audit_log=False) as provider:
            gateway = IAMGateway.from_fullstack_provider(provider)
            user = (
                await gateway.create_user_with_password(
                    UserCreateInput(email="held@example.com"), PASSWORD, "default"
                )
            ).unwrap()
            credentials = PasswordCredentials(email="held@example.com", password=PASSWORD)
            with database_down(pg_url, url):
                changed = await gateway.set_user_password(user.id, PASSWORD + "2", "default")
                signed_in = await gateway.authenticate(credentials, "default")
            for result in (changed, signed_in):
                assert result.error.code == ErrorCode.PROVIDER_UNAVAILABLE
            assert (await gateway.authenticate(credentials, "default")).is_ok
            assert (await gateway.set_user_password(user.id, PASSWORD + "2", "default")).is_ok
