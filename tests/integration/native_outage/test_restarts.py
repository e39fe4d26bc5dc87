"""A database that restarts, or ends the pool's idle connections itself, costs no request once it
takes connections again: a connection the driver knows closed is replaced at checkout (with the
pool's other connections from before), and a statement that meets one the driver has not seen
close yet runs once more on a new connection. A write whose transaction had begun when its
connection was lost is never run again: it answers that the store is unavailable.

Whether the driver has seen a connection close depends on the event loop having run since:
"loop ran" lets it run until the driver has read the close of every pooled connection, "loop
busy" keeps it from running until the next call (a worker busy with other requests)."""

from __future__ import annotations

import asyncio
import contextlib
import functools
import gc
import logging
import os
import time
import uuid
from collections.abc import Awaitable, Callable, Iterator
from dataclasses import dataclass

import httpx
import psycopg2
import pytest
from fastapi import FastAPI
from sqlalchemy import func, select, text
from sqlalchemy.ext.asyncio import AsyncEngine, create_async_engine
from support.fastapi_support import add_route, bearer
from support.native import native_config, native_provider, private_database
from support.pg_proxy import pg_proxy
from support.pooled import seen_closed
from support.private_server import PrivateServer, backends, end_connections, private_server
from support.waiting import until

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from korva.fastapi import add_exception_handlers, get_current_user, set_iam_gateway
from korva.fastapi.dependencies import reset_global_state
from korva.providers.native import NativeProvider
from korva.providers.native._writes import writes
from korva.providers.native.dpop_store import PostgreSQLDPoPStore
from korva.providers.native.models import DPoPReplayModel

ORG = "default"
PASSWORD = "Restart-Passw0rd"
POOL = 3
# The provider's own log line for a statement run again on a new connection.
RAN_AGAIN = "runs again on a new connection"
# No background audit flush takes the pool's connections between the test's calls.
QUIET = {"enable_audit_log": False}


@pytest.fixture(scope="module")
def server() -> Iterator[PrivateServer]:
    with private_server() as running:
        yield running


@dataclass
class World:
    """A provider on its database with a user signed in, an API key, a DPoP replay store and the
    gateway over them."""

    provider: NativeProvider
    gateway: IAMGateway
    store: PostgreSQLDPoPStore
    user_id: str
    email: str
    token: str
    key: str


@contextlib.asynccontextmanager
async def world(url: str, pool_size: int, made: NativeProvider | None = None):
    """The world on `url`, on a provider of its own, or on `made` (initialised here and closed
    after)."""
    async with contextlib.AsyncExitStack() as stack:
        if made is None:
            provider = await stack.enter_async_context(
                native_provider(NativeProvider, url, pool_size=pool_size, max_overflow=0, **QUIET)
            )
        else:
            provider = made
            stack.push_async_callback(provider.close)
            await provider.initialize()
        email = f"restart-{uuid.uuid4().hex[:10]}@example.com"
        user = await provider.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)
        token = (await provider.create_session(user, ORG)).access_token
        _, key = await provider.create_api_key("restart", organization_id=ORG)
        gateway = IAMGateway(
            auth_provider=provider,
            user_store=provider,
            session_provider=provider,
            api_key_provider=provider,
        )
        store = PostgreSQLDPoPStore(provider)
        stack.push_async_callback(store.close)
        yield World(provider, gateway, store, user.id, email, token, key)


async def fill_pool(world: World, size: int) -> None:
    """Check `size` connections out at once and back: the pool then holds that many."""
    async with contextlib.AsyncExitStack() as stack:
        for _ in range(size):
            await stack.enter_async_context(world.provider.engine.connect())


# Each public path on its way to the database, true when it answered as before the fault.
async def _session(w: World) -> bool:
    return (await w.gateway.validate_session(w.token, ORG)).unwrap().id == w.user_id


async def _api_key(w: World) -> bool:
    return (await w.provider.validate_api_key(w.key)) is not None


async def _sign_in(w: World) -> bool:
    signed = await w.gateway.authenticate(
        PasswordCredentials(email=w.email, password=PASSWORD), ORG
    )
    return signed.is_ok and signed.token is not None


async def _update_user(w: World) -> bool:
    updated = await w.gateway.update_user(w.user_id, UserUpdateInput(first_name="Ada"), ORG)
    return updated.unwrap().first_name == "Ada"


async def _dpop_store(w: World) -> bool:
    return await w.store.add(os.urandom(32), time.time() + 60)


PATHS: dict[str, Callable[[World], Awaitable[bool]]] = {
    "session (driver)": _session,
    "api key (driver)": _api_key,
    "sign-in (sqlalchemy)": _sign_in,
    "update_user (sqlalchemy write)": _update_user,
    "dpop store (driver)": _dpop_store,
}


async def fault_with(loop: str, fault: Callable[[], None], engine: AsyncEngine) -> None:
    if loop == "loop ran":
        await asyncio.to_thread(fault)
        # However busy the machine: the driver reads the close once its loop gets to it.
        await until(lambda: seen_closed(engine), "the driver reading the server's close")
    else:
        fault()


def ran_again(caplog: pytest.LogCaptureFixture) -> int:
    return sum(RAN_AGAIN in record.getMessage() for record in caplog.records)


@pytest.mark.parametrize("loop", ["loop ran", "loop busy"])
@pytest.mark.parametrize("fault", ["pg_ctl restart -m fast", "connections ended by the server"])
async def test_a_restart_costs_no_request(server, fault, loop, caplog):
    url = server.database()
    app = FastAPI()
    add_exception_handlers(app)
    async with world(url, POOL) as w:
        set_iam_gateway(w.gateway, default_organization_id=ORG)
        add_route(app, "/me", get_current_user)
        try:
            await fill_pool(w, POOL)
            engine = w.provider.engine
            if fault.startswith("pg_ctl"):
                await fault_with(loop, server.restart, engine)
            else:
                ended = functools.partial(end_connections, server.admin_url, url)
                await fault_with(loop, ended, engine)
            caplog.set_level(logging.INFO, logger="korva.providers.native")
            transport = httpx.ASGITransport(app=app)
            async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
                answers = [await client.get("/me", headers=bearer(w.token)) for _ in range(10)]
            assert [(a.status_code, a.json()) for a in answers] == [
                (200, {"value": w.user_id})
            ] * 10
            assert [await check(w) for check in PATHS.values()] == [True] * len(PATHS)
        finally:
            reset_global_state()
    # Connections the driver knows closed are replaced before use; else at most the first
    # statement meets one, and the pool replaces the others.
    assert ran_again(caplog) <= (0 if loop == "loop ran" else 1)


@pytest.mark.parametrize("loop", ["loop ran", "loop busy"])
@pytest.mark.parametrize("path", list(PATHS))
async def test_each_path_answers_through_a_connection_the_server_ended(pg_url, path, loop, caplog):
    check = PATHS[path]
    with private_database(pg_url) as url:
        async with world(url, 1) as w:
            assert await check(w)
            ended = functools.partial(end_connections, pg_url, url)
            await fault_with(loop, ended, w.provider.engine)
            caplog.set_level(logging.INFO, logger="korva.providers.native")
            assert await check(w)
            assert len(backends(pg_url, url)) == 1
    # A connection seen closed is replaced at checkout; one not seen yet costs its first
    # statement a second run.
    assert ran_again(caplog) == (1 if loop == "loop busy" else 0)


# -- writes that are not run again ---------------------------------------------------------------


def _libpq(url: str) -> str:
    return url.replace("postgresql+asyncpg://", "postgresql://", 1)


async def test_a_write_whose_connection_was_lost_mid_transaction_is_not_run_again(pg_url):
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url, pool_size=1, max_overflow=0, **QUIET) as p:
            email = f"lost-{uuid.uuid4().hex[:10]}@example.com"
            locker, probe = psycopg2.connect(_libpq(url)), psycopg2.connect(_libpq(url))
            probe.autocommit = True
            try:
                # The user's row is inserted, then the write waits for its credential's table.
                locker.cursor().execute(
                    "LOCK TABLE korva.local_credentials IN ACCESS EXCLUSIVE MODE"
                )

                def waiting() -> int | None:
                    with probe.cursor() as look:
                        look.execute(
                            "SELECT pid FROM pg_stat_activity WHERE datname = "
                            "current_database() AND wait_event_type = 'Lock'"
                        )
                        found = look.fetchone()
                    return found[0] if found else None

                creating = asyncio.create_task(
                    p.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)
                )
                await until(lambda: waiting() is not None, "the write waiting for the table")
                pid = waiting()  # it waits until the lock goes
                probe.cursor().execute("SELECT pg_terminate_backend(%s)", (pid,))
                # A second run would now go through.
                locker.rollback()
                with pytest.raises(ProviderUnavailableError, match="User store unavailable"):
                    await creating
            finally:
                locker.close()
                probe.close()
            assert await p.get_user_by_email(email, ORG) is None


async def test_a_write_that_committed_before_meeting_a_closed_connection_is_not_run_again(pg_url):
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url, pool_size=1, max_overflow=0, **QUIET) as p:
            runs: list[int] = []

            @writes("Replay store unavailable")
            async def two_transactions() -> None:
                runs.append(1)
                async with p._session_factory() as session:
                    await session.execute(
                        DPoPReplayModel.__table__.insert().values(
                            key=os.urandom(32), expires_at=func.now()
                        )
                    )
                    await session.commit()
                # The pooled connection is closed without the event loop seeing it go.
                end_connections(pg_url, url)
                async with p._session_factory() as session:
                    await session.execute(text("SELECT 1"))

            with pytest.raises(ProviderUnavailableError, match="Replay store unavailable"):
                await two_transactions()
            assert runs == [1]
            async with p._session_factory() as session:
                stored = await session.execute(select(func.count()).select_from(DPoPReplayModel))
            assert stored.scalar_one() == 1


# -- what the driver's rerun counts as a closed connection ---------------------------------------

DRIVER_PATHS = ["session (driver)", "dpop store (driver)"]


@pytest.mark.parametrize("path", DRIVER_PATHS)
@pytest.mark.parametrize(
    "sqlstate",
    [
        "57P01",  # terminated by an administrator, or a fast shutdown
        "57P02",  # another server process crashed: every backend goes
        "57P03",  # the server is starting up or shutting down
    ],
)
async def test_a_statement_refused_as_the_server_goes_down_runs_again(
    pg_url, path, sqlstate, caplog
):
    # The server says it is going away and refuses the statement, which it never ran: it runs
    # again on a new connection.
    check = PATHS[path]
    with private_database(pg_url) as url, pg_proxy(url) as proxy:
        async with world(proxy.url, 1) as w:
            assert await check(w)
            caplog.set_level(logging.INFO, logger="korva.providers.native")
            proxy.refuse_next(sqlstate)
            assert await check(w)
    assert proxy.refused == 1
    assert ran_again(caplog) == 1


def _in_a_freed_engines_place(url: str) -> NativeProvider:
    """A provider whose engine took the address of an earlier provider's engine, freed while its
    dialect lived on (a compiled statement or a cache holds it): what a process that makes a
    provider per event loop or per test meets."""
    dialects, addresses = [], set()
    for _ in range(2000):
        provider = NativeProvider(native_config(url, pool_size=1, max_overflow=0, **QUIET))
        address = id(provider.engine.sync_engine)
        if address in addresses:
            return provider
        addresses.add(address)
        dialects.append(provider.engine.dialect)
        del provider
        gc.collect()
    raise AssertionError("no engine took a freed engine's address")


async def test_a_provider_in_a_freed_engines_place_runs_a_refused_statement_again(pg_url, caplog):
    with private_database(pg_url) as url, pg_proxy(url) as proxy:
        async with world(proxy.url, 1, _in_a_freed_engines_place(proxy.url)) as w:
            assert await _session(w)
            caplog.set_level(logging.INFO, logger="korva.providers.native")
            proxy.refuse_next("57P01")
            assert await _session(w)
    assert (proxy.refused, ran_again(caplog)) == (1, 1)


async def test_a_statement_that_ran_out_of_time_is_not_run_again(pg_url, caplog):
    # A statement that timed out on the client may have run on the server (here it waits for a
    # lock, and would take it once the lock goes): its connection is dropped, and the statement
    # is not run again, unlike one whose connection was closed.
    key = os.urandom(32)
    with private_database(pg_url) as url, pg_proxy(url) as proxy:
        async with native_provider(NativeProvider, url, **QUIET):
            pass  # migrated
        engine = create_async_engine(
            proxy.url, pool_size=1, max_overflow=0, connect_args={"command_timeout": 2}
        )
        store = PostgreSQLDPoPStore(engine)
        holder = psycopg2.connect(_libpq(url))
        try:
            assert await store.add(os.urandom(32), time.time() + 60)
            with holder.cursor() as cur:
                # The digest inserted, not committed: the store's insert waits for it.
                cur.execute(
                    "INSERT INTO korva.dpop_replay (key, expires_at) VALUES (%s, now() + "
                    "interval '1 minute')",
                    (key,),
                )
            caplog.set_level(logging.INFO, logger="korva.providers.native")
            with pytest.raises(ProviderUnavailableError):
                await store.add(key, time.time() + 60)
        finally:
            holder.close()
            await store.close()
            await engine.dispose()
    assert proxy.executed("INSERT INTO korva.dpop_replay") == 2
    assert ran_again(caplog) == 0


@pytest.mark.parametrize("loop", ["loop ran", "loop busy"])
async def test_a_dpop_store_on_an_engine_of_its_own_answers_through_ended_connections(
    pg_url, loop, caplog
):
    # The store gives an engine of the caller's own the pool's checks the provider's has.
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url, **QUIET):
            pass  # migrated
        engine = create_async_engine(url, pool_size=1, max_overflow=0)
        store = PostgreSQLDPoPStore(engine)
        try:
            assert await store.add(os.urandom(32), time.time() + 60)
            await fault_with(loop, functools.partial(end_connections, pg_url, url), engine)
            # DEBUG and the pool's lines too: a failure's report tells how the connection was met.
            caplog.set_level(logging.DEBUG, logger="korva.providers.native")
            caplog.set_level(logging.INFO, logger="sqlalchemy.pool")
            assert await store.add(os.urandom(32), time.time() + 60)
        finally:
            await store.close()
            await engine.dispose()
    assert ran_again(caplog) == (0 if loop == "loop ran" else 1)
