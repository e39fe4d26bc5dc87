"""A connection lost around a statement the server may have committed: the answer lost after the
commit (a crash, a network cut, a backend ended while its commit waited), or the connection
closed before the statement reached the server (a restart not yet noticed). A record run again
after such a loss never takes its own first run for someone else's: a fresh DPoP proof is
answered 200, or 503 when the replay record cannot tell, never 401 as a replay; and the audit
trail holds each event once. A loss before the statement reached the server costs no request.

A proxy before the database (or before PgBouncer) loses what each case loses, once."""

from __future__ import annotations

import logging
import os
import time
import uuid
from collections.abc import Callable, Iterator
from typing import Any

import httpx
import psycopg2
import pytest
from fastapi import FastAPI
from sqlalchemy.ext.asyncio import create_async_engine
from support.fastapi_support import UNAVAILABLE, add_route
from support.native import native_provider
from support.pg_proxy import pg_proxy, proxied
from support.pooled import all_read, waiting
from support.waiting import HANG_SECONDS, until

from korva.client.dpop import DPoPClient
from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.api_key import KeyBindingMode
from korva.core.types.audit import AuditEvent
from korva.core.types.dpop import DPoPConfig
from korva.fastapi import add_exception_handlers
from korva.fastapi.dpop import get_api_key_identity_with_dpop
from korva.providers.dpop import StandaloneDPoPProvider
from korva.providers.native import NativeProvider
from korva.providers.native.dpop_store import PostgreSQLDPoPStore

NONCE_SECRET = "the nonce secret of the lost answer tests, 32+ bytes"
TARGET = "http://test/pop"
AUDIT_LOGGER = "korva.providers.native.mixins.audit"
ANSWER_LOST = "answer lost after the commit"
CLOSED_BEFORE = "connection closed before the statement"
GOODBYE = "server's goodbye read before its close"


# -- the DPoP replay record ----------------------------------------------------------------------


@pytest.mark.parametrize("through", ["PostgreSQL", "PgBouncer"])
@pytest.mark.parametrize("record", ["proof", "nonce"])
@pytest.mark.parametrize("lost", [ANSWER_LOST, CLOSED_BEFORE])
async def test_a_fresh_proof_is_never_taken_for_a_replay(pg_url, database, through, record, lost):
    nonces = record == "nonce"  # with nonces on, the nonce's record is the first one written
    holder = DPoPClient()
    with proxied(pg_url, database, through) as proxy:
        async with native_provider(
            NativeProvider, proxy.url, pool_size=1, max_overflow=0, enable_audit_log=False
        ) as provider:
            _, key = await provider.create_api_key(
                "bound",
                organization_id="default",
                binding_mode=KeyBindingMode.DPOP,
                bound_jkt=holder.jwk_thumbprint,
            )
            dpop = StandaloneDPoPProvider(
                DPoPConfig(nonce_enabled=nonces),
                store=PostgreSQLDPoPStore(provider),
                nonce_secret=NONCE_SECRET,
            )
            app = FastAPI()
            add_exception_handlers(app)
            add_route(app, "/pop", get_api_key_identity_with_dpop)
            app.state.iam_gateway = IAMGateway(api_key_provider=provider, dpop_provider=dpop)

            async def fresh_proof() -> httpx.Response:
                nonce = await dpop.generate_nonce() if nonces else None
                proof = holder.create_proof("GET", TARGET, access_token=key, nonce=nonce)
                transport = httpx.ASGITransport(app=app)
                async with httpx.AsyncClient(transport=transport, base_url="http://test") as c:
                    return await c.get("/pop", headers={"X-API-Key": key, "DPoP": proof})

            try:
                # The pool's one connection has served a request: the next one reuses it.
                assert (await fresh_proof()).status_code == 200
                if lost == ANSWER_LOST:
                    proxy.lose_answer("INSERT")
                else:
                    proxy.close_before("INSERT")
                answer = await fresh_proof()
                after = await fresh_proof()
            finally:
                await dpop.close()
    assert (proxy.lost_answers, proxy.closed_before) == ((1, 0) if lost == ANSWER_LOST else (0, 1))
    if lost == ANSWER_LOST:
        # Its own first run's row, or a replay's: it cannot be told, so it is not told.
        assert (answer.status_code, answer.json()) == (503, UNAVAILABLE)
        assert "www-authenticate" not in answer.headers
    else:
        # The statement never reached the server: run again, it records the proof.
        assert answer.status_code == 200, answer.text
    assert after.status_code == 200, after.text


@pytest.mark.parametrize("written_by", ["the driver", "SQLAlchemy"])
async def test_the_replay_store_tells_a_lost_answer_from_a_replay_or_says_it_cannot(
    database, written_by
):
    seen = os.urandom(32)
    with pg_proxy(database) as proxy:
        engine = create_async_engine(proxy.url, pool_size=1, max_overflow=0)
        store = PostgreSQLDPoPStore(engine)
        if written_by == "SQLAlchemy":
            store._driver_engine = None  # as on an engine of another driver
        try:
            assert await store.add(seen, time.time() + 60)
            proxy.lose_answer("INSERT")
            with pytest.raises(ProviderUnavailableError, match="DPoP replay store unavailable"):
                await store.add(os.urandom(32), time.time() + 60)
            proxy.close_before("INSERT")
            assert await store.add(os.urandom(32), time.time() + 60) is True
            # A replay is still one.
            assert await store.add(seen, time.time() + 60) is False
        finally:
            await store.close()
            await engine.dispose()
    assert (proxy.lost_answers, proxy.closed_before) == (1, 1)


# -- the audit trail -----------------------------------------------------------------------------


@pytest.fixture
def stored(database: str) -> Iterator[Callable[[str], list[str]]]:
    """The user ids of the stored audit rows marked with a user agent (each as often as it is
    stored), read on a connection of the test's own, straight to the database."""
    reader = psycopg2.connect(database.replace("postgresql+asyncpg://", "postgresql://", 1))
    reader.autocommit = True

    def read(marker: str) -> list[str]:
        with reader.cursor() as cur:
            cur.execute("SELECT user_id FROM korva.audit_events WHERE user_agent = %s", (marker,))
            return sorted(user_id for (user_id,) in cur.fetchall())

    try:
        yield read
    finally:
        reader.close()


def _audit_lines(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == AUDIT_LOGGER]


def _queued(provider: NativeProvider) -> int:
    queue = getattr(provider, "_audit_queue", None)
    return 0 if queue is None else queue.qsize()


def audit_on_one_connection(url: str) -> Any:
    """A provider on one pooled connection whose audit events are written when the fifth one is
    emitted (a queue of 10 with batches of 1), never by the timer."""
    return native_provider(
        NativeProvider,
        url,
        pool_size=1,
        max_overflow=0,
        audit_batch_size=1,
        audit_flush_interval_seconds=HANG_SECONDS,
    )


@pytest.mark.parametrize("through", ["PostgreSQL", "PgBouncer"])
@pytest.mark.parametrize("lost", [ANSWER_LOST, CLOSED_BEFORE, GOODBYE])
async def test_a_batch_is_stored_once_and_its_copy_never_run_again(
    pg_url, database, stored, through, lost, caplog
):
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    marker = f"lost-{uuid.uuid4().hex}"
    first, events = ([f"{batch}-{n}" for n in range(5)] for batch in ("first", "event"))
    with proxied(pg_url, database, through) as proxy:
        async with audit_on_one_connection(proxy.url) as provider:
            handler = provider.create_audit_handler()

            def emit(user_ids: list[str]) -> None:
                for user_id in user_ids:
                    event = AuditEvent(event_type="logout", user_id=user_id, user_agent=marker)
                    handler.handle(event)

            # A first batch on the pool's one connection, which the next one reuses.
            emit(first)
            await until(lambda: len(stored(marker)) == 5, "the first batch stored")
            # Its write over, so that the next batch's starts as it is emitted, before the event
            # loop reads anything more from the server (rows are seen before their write ends).
            await until(lambda: bool(waiting(provider.engine)), "the first batch's connection back")
            if lost == ANSWER_LOST:
                proxy.lose_answer("COPY")
            elif lost == CLOSED_BEFORE:
                proxy.close_before("COPY")
            else:
                # The server's goodbye, read, then its close, not read yet when the batch's
                # write starts: the driver refuses every statement on that connection from the
                # goodbye on, before sending it, so the connection must not serve the next try.
                proxy.say_goodbye("57P01")
                await until(lambda: all_read(provider.engine), "the driver reading it")
                proxy.close_connections()
            emit(events)
        # Closed: the batch's write is over.
    assert (proxy.lost_answers, proxy.closed_before) == {
        ANSWER_LOST: (1, 0),
        CLOSED_BEFORE: (0, 1),
        GOODBYE: (0, 0),
    }[lost]
    assert stored(marker) == sorted(first + events)
    # A COPY is never run again: only the one whose answer was lost reached the server.
    assert proxy.executed("COPY") == 1 + (lost == ANSWER_LOST)
    # An event found stored is no event refused or lost.
    assert _audit_lines(caplog) == []


async def test_events_kept_through_an_outage_after_a_lost_answer_are_stored_once(
    database, stored, caplog
):
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    # The batch's answer is lost and the database is out of reach from that moment: the events,
    # stored already, are kept for the next try, which meets their rows and stores none twice.
    marker = f"outage-{uuid.uuid4().hex}"
    events = [f"event-{n}" for n in range(5)]
    with pg_proxy(database) as proxy:
        async with audit_on_one_connection(proxy.url) as provider:
            handler = provider.create_audit_handler()
            proxy.lose_answer("COPY", then_down=True)
            for user_id in events:
                handler.handle(AuditEvent(event_type="logout", user_id=user_id, user_agent=marker))
            await until(lambda: proxy.turned_away > 0, "a retry meeting the outage")
            proxy.up()
        # The close wrote the kept events: their COPY fails on the stored rows, and each one
        # written on its own is skipped.
    assert proxy.lost_answers == 1
    assert stored(marker) == events
    assert [line for line in _audit_lines(caplog) if "dropped" in line or "lost" in line] == []
