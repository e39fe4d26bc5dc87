"""Audit rows, the buffered writer with its flush loop (on a patched sleep), the database audit
handler and its factory."""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import re
import threading
import uuid
from collections.abc import AsyncIterator
from datetime import UTC, date, datetime, timedelta, timezone

import psycopg2
import pytest
from asyncpg.exceptions import UniqueViolationError
from sqlalchemy import func, select, text
from support.audit_lines import not_kept, unwritten
from support.audit_lock import audit_table_held
from support.native import native_provider
from support.outages import database_down
from support.pg_proxy import pg_proxy
from support.waiting import HANG_SECONDS, until, wait_until

from korva.core.gateway import IAMGateway
from korva.core.types.audit import AuditEvent
from korva.providers.native.audit_handler import DatabaseAuditHandler
from korva.providers.native.mixins import _audit_losses as audit_losses
from korva.providers.native.mixins import audit as audit_module
from korva.providers.native.mixins._audit_in_doubt import _note_answer_lost
from korva.providers.native.mixins._audit_rows import _Buffered, _row_ids, _with_row_ids
from korva.providers.native.mixins.audit import (
    NativeAuditMixin,
    PostgreSQLAuditMixin,
    _audit_event_to_model,
)
from korva.providers.native.models import AuditEventModel, generate_uuid

from .conftest import CoreProvider

AUDIT_LOGGER = "korva.providers.native.mixins.audit"
HANDLER_LOGGER = "korva.providers.native.audit_handler"
REAL_SLEEP = asyncio.sleep


def event(**fields) -> AuditEvent:
    fields.setdefault("event_type", "login_success")
    return AuditEvent(**fields)


def queued(item: AuditEvent | None = None, **fields) -> _Buffered:
    """An event as the writer holds it once taken, with the id of its row."""
    return _Buffered(generate_uuid(), item if item is not None else event(**fields))


async def stored(provider, **where) -> list[AuditEventModel]:
    async with provider._session_factory() as session:
        query = select(AuditEventModel).order_by(AuditEventModel.created_at)
        for name, value in where.items():
            query = query.where(getattr(AuditEventModel, name) == value)
        return list((await session.execute(query)).scalars())


async def count(provider) -> int:
    async with provider._session_factory() as session:
        return (await session.execute(select(func.count()).select_from(AuditEventModel))).scalar()


@pytest.fixture(autouse=True)
async def empty_audit_table(core_db_url) -> None:
    """Each test starts without audit rows (other tests' providers flush on close)."""
    from sqlalchemy import delete
    from sqlalchemy.ext.asyncio import create_async_engine

    engine = create_async_engine(
        core_db_url, execution_options={"schema_translate_map": {None: "korva"}}
    )
    try:
        async with engine.begin() as conn:
            await conn.execute(delete(AuditEventModel))
    finally:
        await engine.dispose()


# -- rows ---------------------------------------------------------------------------------------


def test_row_conversion():
    aware = datetime(2026, 5, 1, 10, 0, tzinfo=timezone(timedelta(hours=7)))
    row = _audit_event_to_model(
        event(
            timestamp=aware,
            user_agent="u" * 600,
            details={"reason": "ok", "city": "Zürich", "n": 1, "ok": True, "none": None},
            severity="warning",
        )
    )
    # Converted to UTC before the zone is dropped: the stored instant is the event's.
    assert row.timestamp == datetime(2026, 5, 1, 3, 0)
    assert row.user_agent == "u" * 512
    assert row.details_json == (
        '{"reason": "ok", "city": "Z\\u00fcrich", "n": 1, "ok": true, "none": null}'
    )
    assert (row.event_type, row.severity, len(row.id)) == ("login_success", "warning", 36)
    # The batch writer copies rows in this column order.
    assert tuple(audit_module._audit_event_to_row(event())) == audit_module._AUDIT_COLUMNS
    assert row.created_at is None

    plain = _audit_event_to_model(
        event(timestamp=datetime(2026, 5, 1, 10, 0, tzinfo=UTC), user_agent="")
    )
    assert plain.timestamp == datetime(2026, 5, 1, 10, 0)
    assert plain.user_agent is None and plain.details_json is None
    naive = _audit_event_to_model(event(timestamp=datetime(2026, 5, 1, 10, 0)))
    assert naive.timestamp == datetime(2026, 5, 1, 10, 0)
    assert _audit_event_to_model(plain_event := event()).id != _audit_event_to_model(plain_event).id
    with pytest.raises(TypeError):
        _audit_event_to_model(event(details={"when": date(2026, 1, 1)}))
    assert PostgreSQLAuditMixin is NativeAuditMixin


def test_row_ids_are_random_version_4_ids_given_once():
    ids = _row_ids(500)
    assert len(set(ids)) == 500 and _row_ids(0) == []
    for row_id in ids:
        parsed = uuid.UUID(row_id)
        assert (parsed.version, parsed.variant) == (4, uuid.RFC_4122)
        assert str(parsed) == row_id  # the text form of generate_uuid()
    # An event taken for the first time gets a new id; one put back keeps its own.
    fresh, kept = event(user_id="fresh"), queued(user_id="kept")
    entries = _with_row_ids([fresh, kept, fresh])
    assert [entry.event for entry in entries] == [fresh, kept.event, fresh]
    assert entries[1] is kept and len({entry.id for entry in entries}) == 3


async def test_writes(provider, monkeypatch):
    same = event(user_id="twice", details={"reason": "x"})
    await provider._write_audit_event(same)
    await provider._write_audit_events([queued(same)])
    rows = await stored(provider, user_id="twice")
    assert len(rows) == 2 and rows[0].id != rows[1].id
    assert rows[0].details_json == '{"reason": "x"}' and rows[0].created_at is not None

    # An organization key's denials name the key as actor: "api_key:" + its 36-character id.
    key_actor = "api_key:" + "0" * 36
    await provider._write_audit_event(event(event_type="permission_denied", user_id=key_actor))
    assert len(await stored(provider, user_id=key_actor)) == 1

    # A batch is written whole or not at all.
    poisoned = event(details={"when": date(2026, 1, 1)})
    with pytest.raises(TypeError):
        await provider._write_audit_events([queued(user_id="batch"), queued(poisoned), queued()])
    assert await stored(provider, user_id="batch") == []

    def no_session():
        raise AssertionError("no session for an empty batch")

    monkeypatch.setattr(provider, "_session_factory", no_session)
    await provider._write_audit_events([])


@pytest.mark.parametrize("written_by", ["the driver", "SQLAlchemy"])
async def test_an_event_keeps_its_row_id_and_is_never_stored_twice(
    provider, monkeypatch, written_by
):
    if written_by == "SQLAlchemy":
        through_sqlalchemy(provider, monkeypatch)
    kept, fresh = queued(user_id="kept"), queued(user_id="fresh")
    await provider._write_audit_events([kept])
    # Written again (one by one after a failed batch, the next try after an outage): the row
    # stored already is skipped, the others are stored.
    await provider._write_audit_events([kept, fresh], again=True)
    await provider._write_audit_events([kept], again=True)
    if written_by == "SQLAlchemy":
        await provider._write_audit_events([kept])  # every insert there skips stored rows
    else:
        # The driver's COPY (of events no write has tried yet) fails whole on a stored row.
        with pytest.raises(UniqueViolationError):
            await provider._write_audit_events([queued(user_id="other"), kept])
    rows = await stored(provider)
    assert sorted((row.user_id, row.id) for row in rows) == [
        ("fresh", fresh.id),
        ("kept", kept.id),
    ]


# -- buffer and flush loop --------------------------------------------------------------------


class Clock:
    """Stands in for asyncio.sleep: records each wait and holds the sleeper until released."""

    def __init__(self) -> None:
        self.loop = asyncio.get_running_loop()
        self.delays: list[float] = []
        self.elsewhere: list[asyncio.AbstractEventLoop] = []  # loops of flush loops let through
        self._sleepers: asyncio.Queue[asyncio.Future[None]] = asyncio.Queue()

    async def sleep(self, delay: float, result=None):
        # asyncio.sleep is patched for the whole process: only the waits of the flush loops on
        # this test's own event loop are held and recorded. Everything else keeps real time,
        # another provider's flush loop on another thread's loop included: one left running by
        # an earlier test (on the Django integration's background loop, say) wakes whenever its
        # interval is up, which on a slow run falls within this test.
        task = asyncio.current_task()
        coro = task.get_coro() if task is not None else None
        loop = asyncio.get_running_loop()
        flush_loop = getattr(coro, "__qualname__", "").rpartition(".")[2] == "_audit_flush_loop"
        if flush_loop and loop is not self.loop:
            self.elsewhere.append(loop)
        if delay <= 0 or loop is not self.loop or not flush_loop:
            return await REAL_SLEEP(delay, result)
        self.delays.append(delay)
        waiter = asyncio.get_running_loop().create_future()
        await self._sleepers.put(waiter)
        await waiter
        return result

    async def sleeping(self) -> asyncio.Future[None]:
        """The next sleeper (waits until the loop sleeps)."""
        return await asyncio.wait_for(self._sleepers.get(), timeout=HANG_SECONDS)

    async def tick(self) -> None:
        """Wake the sleeping loop once and wait until it sleeps again (one full cycle)."""
        waiter = await self.sleeping()
        waiter.set_result(None)


@pytest.fixture
async def clock(monkeypatch) -> Clock:
    fake = Clock()
    monkeypatch.setattr(audit_module.asyncio, "sleep", fake.sleep)
    return fake


@pytest.fixture
async def buffered(core_db_url) -> AsyncIterator[CoreProvider]:
    # A full queue is reported once an interval: a long one, which no slow run outlasts.
    async with native_provider(
        CoreProvider, core_db_url, audit_batch_size=1, audit_flush_interval_seconds=HANG_SECONDS
    ) as provider:
        yield provider


async def test_first_event_is_written_one_interval_later(provider, clock):
    assert not hasattr(provider, "_audit_queue")
    await provider._close_audit_buffer()  # nothing to close yet

    await provider._enqueue_audit_event(event(user_id="later"))
    waiter = await clock.sleeping()
    assert clock.delays == [5.0]
    assert await stored(provider, user_id="later") == []
    waiter.set_result(None)
    await clock.sleeping()  # the loop flushed and sleeps again
    assert len(await stored(provider, user_id="later")) == 1
    assert clock.delays == [5.0, 5.0]


async def test_audit_switch_does_not_stop_direct_enqueue(config_for, clock):
    async with native_provider(CoreProvider, config_for(enable_audit_log=False)) as provider:
        assert provider.create_audit_handler() is None
        await provider._enqueue_audit_event(event(user_id="direct"))
        await clock.tick()
        await clock.sleeping()
        assert len(await stored(provider, user_id="direct")) == 1


async def test_close_while_sleeping_flushes_and_a_new_event_restarts(provider, clock, caplog):
    await provider._enqueue_audit_event(event(user_id="on-close"))
    await clock.sleeping()
    task = provider._audit_flush_task
    caplog.set_level(logging.DEBUG, logger=AUDIT_LOGGER)
    await provider._close_audit_buffer()
    assert task.cancelled()
    assert caplog.messages == ["Flushed 1 audit events to database"]
    assert len(await stored(provider, user_id="on-close")) == 1

    await provider._enqueue_audit_event(event(user_id="after"))
    assert provider._audit_flush_task is not task and not provider._audit_flush_task.done()
    await provider._close_audit_buffer()
    assert len(await stored(provider, user_id="after")) == 1


async def test_ten_failing_cycles_stop_the_loop(provider, clock, caplog, monkeypatch):
    async def broken_flush():
        raise RuntimeError("cycle failed")

    await provider._enqueue_audit_event(event())
    await provider._enqueue_audit_event(event())
    monkeypatch.setattr(provider, "_flush_audit_buffer", broken_flush)
    task = provider._audit_flush_task
    caplog.set_level(logging.ERROR, logger=AUDIT_LOGGER)
    for _ in range(10):
        (await clock.sleeping()).set_result(None)
    await asyncio.wait_for(task, timeout=HANG_SECONDS)
    assert clock.delays == [5.0, 10.0, 20.0, 40.0, 80.0, 160.0, 300.0, 300.0, 300.0, 300.0]
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [
        f"Error in audit flush loop (failure {n}/10)" for n in range(1, 11)
    ]
    critical = [r for r in caplog.records if r.levelno == logging.CRITICAL]
    assert [r.getMessage() for r in critical] == [
        "Audit flush loop stopped after 10 consecutive failures. Dropped 2 buffered events that "
        "could not be persisted. ConsoleAuditHandler continues to capture events."
    ]
    assert provider._audit_queue.empty() and task.done() and not task.cancelled()

    monkeypatch.undo()
    monkeypatch.setattr(audit_module.asyncio, "sleep", clock.sleep)
    clock.delays.clear()
    await provider._enqueue_audit_event(event(user_id="restart"))
    await clock.tick()
    await clock.sleeping()
    assert clock.delays == [5.0, 5.0]
    assert len(await stored(provider, user_id="restart")) == 1


async def test_backoff_kept_while_queue_empty_and_capped(config_for, clock, monkeypatch):
    async with native_provider(
        CoreProvider, config_for(audit_flush_interval_seconds=600.0)
    ) as provider:
        calls = []
        real_flush = provider._flush_audit_buffer

        async def flush_once_broken():
            calls.append(1)
            if len(calls) > 1:
                return await real_flush()
            provider._audit_queue.get_nowait()
            raise RuntimeError("once")

        monkeypatch.setattr(provider, "_flush_audit_buffer", flush_once_broken)
        await provider._enqueue_audit_event(event())
        await clock.tick()  # 600: fails
        await clock.tick()  # backed off (capped at 300), queue empty: the count stays
        await clock.sleeping()
        assert clock.delays == [600.0, 300.0, 300.0]
        assert calls == [1]


def fill(provider, prefix: str) -> None:
    """The queue full (as it is when writes fall behind), without the early flush of an
    enqueue."""
    provider._ensure_audit_buffer()
    queue = provider._audit_queue
    for n in range(queue.maxsize - queue.qsize()):
        queue.put_nowait(queued(user_id=f"{prefix}-{n}"))


async def test_full_queue_flushes_inline(buffered, clock, caplog):
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    fill(buffered, "fill")
    await buffered._enqueue_audit_event(event(user_id="overflow"))
    assert caplog.messages == ["Audit queue full, flushing immediately"]
    assert await count(buffered) == 10
    assert buffered._audit_queue.qsize() == 1
    # Full again within the interval: flushed again, the line is not repeated.
    fill(buffered, "again")
    await buffered._enqueue_audit_event(event(user_id="overflow-2"))
    assert caplog.messages == ["Audit queue full, flushing immediately"]
    assert await count(buffered) == 20


async def test_close_waits_for_an_inline_write_in_flight(buffered, clock, monkeypatch):
    # An enqueue that met a full queue has taken the batch out of it and is writing it when the
    # provider closes: the close must not end (and the engine go) before that batch is stored.
    fill(buffered, "held")
    release = asyncio.Event()
    write = buffered._write_audit_events

    async def slow_write(events, **options):
        await release.wait()
        await write(events, **options)

    monkeypatch.setattr(buffered, "_write_audit_events", slow_write)
    overflow = asyncio.create_task(buffered._enqueue_audit_event(event(user_id="overflow")))
    await until(lambda: not buffered._audit_queue.qsize(), "the enqueue taking the batch")
    running = buffered._audit_tasks_running
    waited_for: list[asyncio.Task] = []

    def tasks_running() -> list[asyncio.Task]:
        found = running()
        waited_for.extend(found)
        return found

    monkeypatch.setattr(buffered, "_audit_tasks_running", tasks_running)
    closing = asyncio.create_task(buffered._close_audit_buffer())
    # Until the close waits for the enqueue, or ends without it.
    await until(lambda: overflow in waited_for or closing.done(), "the close waiting or done")
    assert not closing.done()
    release.set()
    await asyncio.gather(overflow, closing)
    assert await count(buffered) == buffered._audit_queue.maxsize + 1


async def test_close_lets_the_loops_slow_write_finish(core_db_url, caplog):
    # The flush loop has taken the queued events and its write waits for the table when the
    # provider closes: cancelling the loop must not cut that write short.
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    async with native_provider(
        CoreProvider,
        core_db_url,
        audit_flush_interval_seconds=0.05,
        audit_close_timeout_seconds=HANG_SECONDS,  # not what this test is about
    ) as provider:
        handler = provider.create_audit_handler()
        async with audit_table_held(core_db_url) as held:
            for n in range(10):
                handler.handle(event(user_id=f"closing-{n}"))
            await held.writer_waiting()
            closing = asyncio.create_task(provider.close())
            # The table is freed once the close has cancelled the flush loop (the loop hears of it
            # before the write can have an answer).
            loop_task = provider._audit_flush_task
            await held.release(when=lambda: loop_task.cancelling() > 0)
            await asyncio.wait_for(closing, timeout=HANG_SECONDS)
        assert provider._audit_queue.empty()
        assert len(await stored(provider)) == 10
    assert caplog.messages == []


GAVE_UP = re.compile(
    r"Audit events lost: (\d+) audit events could not be written before the provider closed "
    r"\((.+)\)"
)


@pytest.mark.parametrize(
    ("ended_by", "written_by"),
    [
        ("its bound", "the driver"),
        ("a cancel from outside", "the driver"),
        ("its bound", "SQLAlchemy"),
    ],
)
async def test_a_close_gives_up_the_writes_that_cannot_finish(
    core_db_url, caplog, monkeypatch, ended_by, written_by
):
    # The table stays locked through the close: the flush loop's write, an early one and those
    # of enqueues that met a full queue all wait for it. The close cancels them (on the server
    # too: nothing waits for the table once it has returned) and counts in one line every event
    # emitted that is not a row.
    if written_by == "SQLAlchemy":  # as for a provider whose session factory was replaced
        monkeypatch.setattr(audit_module, "driver_engine", lambda provider: None)
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    bound = 1 if ended_by == "its bound" else 3600
    async with native_provider(
        CoreProvider,
        core_db_url,
        audit_flush_interval_seconds=0.05,
        audit_batch_size=2,
        audit_close_timeout_seconds=bound,
    ) as provider:
        handler = provider.create_audit_handler()
        for n in range(3):
            handler.handle(event(user_id=f"before-{n}"))
        await until(lambda: _count_is(provider, 3), "the first events stored")
        async with audit_table_held(core_db_url) as held:
            # The flush loop's write waits first, and takes nothing from the queue until it
            # ends: nothing but the writes below empties the queue.
            for n in range(2):
                handler.handle(event(user_id=f"held-{n}"))
            await held.writer_waiting()
            # More than the queue holds (20) besides: half of it goes to an early write, which
            # waits too, and the enqueues that then meet it full write inline.
            for n in range(2, 45):
                handler.handle(event(user_id=f"held-{n}"))
            # Before the close takes the queue: an enqueue has met it full.
            await until(lambda: bool(provider._audit_inline_writers), "an enqueue writing inline")
            pool = provider.engine.pool
            if ended_by == "its bound":
                await asyncio.wait_for(provider.close(), timeout=HANG_SECONDS)
            else:
                closing = asyncio.create_task(provider.close())
                # Until the close has stopped the flush loop and waits for the writes.
                await until(lambda: provider._audit_flush_task.cancelling(), "the close started")
                closing.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await asyncio.wait_for(closing, timeout=HANG_SECONDS)
            assert await held.waiting() == 0
            assert provider.engine.pool is not pool  # disposed all the same
        rows = await stored(provider)
    assert {row.user_id for row in rows} == {f"before-{n}" for n in range(3)}

    # Every event emitted that is not a row: counted lost, or apart as in doubt, for the rows
    # that the writes cut short may have stored (the table stays locked, so the close cannot
    # look them up); none of those it names is in the table.
    lost, doubt = unwritten(caplog.messages)
    assert lost + (doubt.count if doubt else 0) == 45
    assert doubt is None or not set(doubt.ids) & {row.id for row in rows}
    why = (
        "the writes did not finish within audit_close_timeout_seconds=1"
        if ended_by == "its bound"
        else "the close was cancelled"
    )
    # No other line: the writes cancelled count their events in the close's lines.
    closing = [m for m in caplog.messages if m.startswith(("Audit events lost", "Audit events in"))]
    assert closing and all(f"({why})" in line for line in closing), closing
    assert "Audit queue full, flushing immediately" in caplog.messages


async def _count_is(provider, expected: int) -> bool:
    return await count(provider) == expected


async def test_events_a_close_cannot_store_are_reported(provider, clock, caplog, monkeypatch):
    async def outage(events, **_options):
        raise ConnectionRefusedError("database down")

    for n in range(3):
        await provider._enqueue_audit_event(event(user_id=f"kept-{n}"))
    await clock.sleeping()
    monkeypatch.setattr(provider, "_write_audit_events", outage)
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    await provider._close_audit_buffer()
    # The loop's last flush and the close's own both met the outage: the second is reported
    # as the provider closes.
    assert [re.sub(r"in \d+ s", "in N s", m) for m in caplog.messages] == [
        "Failed to flush audit events to database (kind=ConnectionRefusedError, sqlstate=None): "
        "3 audit events kept for the next try",
        "Failed to flush audit events to database 1 more times in N s "
        "(kind=ConnectionRefusedError, sqlstate=None): 3 audit events kept for the next try",
        "Audit events lost: 3 audit events could not be written before the provider closed",
    ]


class WritesHeld:
    """A lock on the audit table that reads pass and writes wait for (SHARE mode), held on a
    connection of its own and driven synchronously. A batch's COPY then waits on the server with
    its rows already sent, and is stored as soon as the lock goes, whatever its client does; a
    release from inside the event loop leaves the writes' answers unread until the loop runs
    again."""

    def __init__(self, url: str) -> None:
        self._conn = psycopg2.connect(url.replace("postgresql+asyncpg://", "postgresql://", 1))
        with self._conn.cursor() as cur:
            cur.execute("LOCK TABLE korva.audit_events IN SHARE MODE")

    def _scalar(self, sql: str, *args) -> int:
        with self._conn.cursor() as cur:
            cur.execute(sql, args)
            return cur.fetchone()[0]

    def waiting(self) -> int:
        return self._scalar(
            "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
            "JOIN pg_database d ON d.oid = l.database "
            "WHERE d.datname = current_database() AND c.relname = 'audit_events' "
            "AND NOT l.granted"
        )

    def release_until_stored(self, rows: int) -> None:
        """Release the lock and wait, without letting the event loop run, until `rows` rows
        are in the table (fails a broken run only)."""
        self._conn.commit()

        def stored() -> bool:
            self._conn.rollback()  # each read sees the table as it is now
            return self._scalar("SELECT count(*) FROM korva.audit_events") == rows

        wait_until(stored, f"{rows} rows stored")

    def hold_reads(self) -> None:
        """After a release: lock the table against reads too, until `close`, so that a look-up
        of its rows waits."""
        with self._conn.cursor() as cur:
            cur.execute("LOCK TABLE korva.audit_events IN ACCESS EXCLUSIVE MODE")

    def close(self) -> None:
        self._conn.close()


@pytest.mark.parametrize("look_up", ["answers", "cannot finish"])
@pytest.mark.parametrize("ended_by", ["its bound", "a cancel from outside"])
async def test_a_close_giving_up_as_the_writes_finish_counts_only_the_events_not_stored(
    core_db_url, caplog, monkeypatch, ended_by, look_up
):
    # Each batch is one self-committing COPY: the server may finish it just as the close gives
    # up and cancels its write, whose answer then never arrives. Here that happens every time:
    # the table is freed exactly when the close gives up, and the event loop reads no answer
    # before the close has cancelled the writes. The close looks up which of their rows are
    # stored; when that look-up cannot finish (the table locked again), it counts them apart
    # from the events lost, naming what finds them.
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    bound = 1 if ended_by == "its bound" else 3600
    async with native_provider(
        CoreProvider,
        core_db_url,
        audit_flush_interval_seconds=0.05,
        audit_batch_size=10,
        audit_close_timeout_seconds=bound,
    ) as provider:
        handler = provider.create_audit_handler()
        held = WritesHeld(core_db_url)
        try:
            for n in range(3):
                handler.handle(event(user_id=f"loop-{n}"))
            await until(lambda: held.waiting() == 1, "the flush loop's write waits")
            for n in range(4):
                handler.handle(event(user_id=f"queued-{n}"))  # the close's last flush writes these
            give_up = provider._give_up_audit_writes

            async def as_the_writes_finish(loop_task, why):
                await until(lambda: held.waiting() == 2, "the close's last flush waits")
                for n in range(2):
                    handler.handle(event(user_id=f"late-{n}"))  # queued, never written
                held.release_until_stored(7)
                if look_up == "cannot finish":
                    held.hold_reads()
                await give_up(loop_task, why)

            monkeypatch.setattr(provider, "_give_up_audit_writes", as_the_writes_finish)
            if ended_by == "its bound":
                await asyncio.wait_for(provider.close(), timeout=HANG_SECONDS)
            else:
                closing = asyncio.create_task(provider.close())
                await until(lambda: held.waiting() == 2, "the close's last flush waits")
                closing.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await asyncio.wait_for(closing, timeout=HANG_SECONDS)
        finally:
            held.close()
        rows = await stored(provider)

    assert len(rows) == 7
    (line,) = [match for match in map(GAVE_UP.fullmatch, caplog.messages) if match]
    # Only the two events queued after the writes were given up, never written.
    assert int(line[1]) == 3 + 4 + 2 - len(rows)
    assert [m for m in caplog.messages if m.startswith("Audit events lost")] == [line[0]]
    _, doubt = unwritten(caplog.messages)
    if look_up == "answers":
        assert doubt is None
    else:
        # Those of the writes given up, all stored: none is counted lost.
        assert doubt.names(rows) and doubt.why == line[2]


@pytest.mark.parametrize(("stuck_at", "lost"), [("batch", 3), ("second single", 2)])
async def test_a_write_cancelled_midway_is_reported(
    provider, clock, caplog, monkeypatch, stuck_at, lost
):
    # The write task itself cancelled, as every task is when an event loop ends without the
    # provider closed: what it had not stored is reported.
    calls: list[int] = []
    started = asyncio.Event()

    async def write(events, **_options):
        calls.append(len(events))
        if stuck_at == "second single" and len(events) > 1:
            raise ValueError("refused")
        if stuck_at == "batch" or len(calls) == 3:
            started.set()
            await asyncio.Event().wait()

    monkeypatch.setattr(provider, "_write_audit_events", write)
    provider._ensure_audit_buffer()
    for n in range(3):
        provider._audit_queue.put_nowait(queued(user_id=f"cut-{n}"))
    caplog.set_level(logging.ERROR, logger=AUDIT_LOGGER)
    flushing = asyncio.create_task(provider._flush_audit_buffer())
    await asyncio.wait_for(started.wait(), timeout=HANG_SECONDS)
    (writing,) = provider._audit_writes
    writing.cancel()
    await asyncio.gather(flushing, return_exceptions=True)
    assert caplog.messages[-1] == f"Audit events lost: write of {lost} audit events cancelled"


async def test_bursts_flush_early_without_a_warning_each_and_lose_nothing(buffered, clock, caplog):
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    await buffered._enqueue_audit_event(event(user_id="first"))
    await clock.sleeping()  # the loop waits out its interval throughout
    for burst in range(5):
        # One task per event, as the database audit handler schedules them.
        await asyncio.gather(
            *(buffered._enqueue_audit_event(event(user_id=f"b{burst}-{n}")) for n in range(40))
        )
    # Written while the loop still waits: at most a queue's worth is left for the close.
    assert await count(buffered) >= 201 - 2 * buffered._audit_queue.maxsize
    assert clock.delays == [HANG_SECONDS]
    await buffered._close_audit_buffer()
    assert await count(buffered) == 201
    assert caplog.messages.count("Audit queue full, flushing immediately") <= 1
    assert not [m for m in caplog.messages if "lost" in m]


async def test_a_flush_loop_on_another_loop_is_not_the_one_under_test(provider, clock, core_db_url):
    # The Django integration keeps a provider's flush loop on its background loop for as long
    # as the process runs; that loop's waits are not this test's (nor held by its clock).
    await provider._enqueue_audit_event(event(user_id="here"))
    await clock.sleeping()
    started, stop = threading.Event(), threading.Event()

    loops: list[asyncio.AbstractEventLoop] = []

    async def elsewhere() -> None:
        async with native_provider(CoreProvider, core_db_url) as other:
            await other._enqueue_audit_event(event(user_id="elsewhere"))
            loops.append(asyncio.get_running_loop())
            started.set()
            await asyncio.to_thread(stop.wait, HANG_SECONDS)

    thread = threading.Thread(target=asyncio.run, args=(elsewhere(),))
    thread.start()
    try:
        assert await asyncio.to_thread(started.wait, HANG_SECONDS)
        await until(lambda: loops[0] in clock.elsewhere, "the other flush loop in its wait")
        assert clock.delays == [5.0]
    finally:
        stop.set()
        await asyncio.to_thread(thread.join, HANG_SECONDS)
    assert not thread.is_alive()


async def test_the_queue_is_written_once_half_full(buffered, clock):
    await buffered._enqueue_audit_event(event(user_id="start"))
    await clock.sleeping()
    for n in range(3):
        await buffered._enqueue_audit_event(event(user_id=f"q-{n}"))
    assert buffered._audit_queue.qsize() == 4 and buffered._audit_early_flush is None
    await buffered._enqueue_audit_event(event(user_id="half"))  # 5 of 10
    assert buffered._audit_queue.empty()
    await buffered._audit_early_flush
    assert await count(buffered) == 5


async def test_outage_puts_the_batch_back(buffered, clock, caplog, monkeypatch):
    attempts = []

    async def outage(events, **_options):
        attempts.append(len(events))
        raise ConnectionRefusedError("database down")

    fill(buffered, "kept")
    monkeypatch.setattr(buffered, "_write_audit_events", outage)
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    await buffered._enqueue_audit_event(event(event_type="logout", user_id="lost"))
    assert [r.getMessage() for r in caplog.records] == [
        "Audit queue full, flushing immediately",
        "Failed to flush audit events to database (kind=ConnectionRefusedError, sqlstate=None): "
        "10 audit events kept for the next try",
        "Audit events lost: 1 audit events could not be kept while the database takes no "
        "writes (the audit queue is full: 10 events, 10 times audit_batch_size)",
    ]
    assert caplog.records[1].exc_info is None
    assert attempts == [10, 1]  # the batch, then the first single retry meets the outage
    kept = [buffered._audit_queue.get_nowait().event for _ in range(10)]
    assert [e.user_id for e in kept] == [f"kept-{n}" for n in range(10)]


@contextlib.asynccontextmanager
async def stored_behind_a_proxy(core_db_url, monkeypatch, written_by):
    """A provider behind a proxy that can lose an answer, its audit queue full (10 events, its
    capacity), written by `written_by`. The provider is closed before the proxy."""
    with pg_proxy(core_db_url) as proxy:
        async with native_provider(
            CoreProvider,
            proxy.url,
            audit_batch_size=1,
            audit_flush_interval_seconds=HANG_SECONDS,
        ) as provider:
            if written_by == "SQLAlchemy":
                through_sqlalchemy(provider, monkeypatch)
            fill(provider, "stored")
            yield proxy, provider


@pytest.mark.parametrize("written_by", ["the driver", "SQLAlchemy"])
async def test_events_a_lost_answer_may_have_stored_are_counted_apart(
    core_db_url, clock, caplog, monkeypatch, written_by
):
    # A batch is stored, its answer is lost with its connection, and the database then stays
    # out: its events are counted apart from those surely lost, as those the table may hold.
    async with stored_behind_a_proxy(core_db_url, monkeypatch, written_by) as (proxy, provider):
        caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
        proxy.lose_answer("COPY" if written_by == "the driver" else "COMMIT", then_down=True)
        await provider._flush_audit_buffer()
        assert proxy.lost_answers == 1
        # The queue is full of them: each of these events meets it so and is lost.
        for n in range(5):
            await provider._enqueue_audit_event(event(user_id=f"lost-{n}"))
    # The provider is closed, the database still out of its reach.
    async with native_provider(CoreProvider, core_db_url) as reader:
        rows = await stored(reader)
    assert len(rows) == 10
    lines = [m for m in caplog.messages if m.startswith("Audit events")]
    assert LOST.fullmatch(lines[0])[1] == "1"
    assert LOST_MORE.fullmatch(lines[1]).groups() == ("4", "5")
    assert len(lines) == 3
    _, doubt = unwritten(lines)
    assert doubt.names(rows) and doubt.why is None


LOST = re.compile(
    r"Audit events lost: (\d+) audit events could not be kept while the database takes no "
    r"writes \(the audit queue is full: 10 events, 10 times audit_batch_size\)"
)
LOST_MORE = re.compile(
    r"Audit events lost: (\d+) more audit events in \d+ s could not be kept while the database "
    r"takes no writes \(the audit queue is full\); (\d+) lost in all"
)


async def test_events_a_full_queue_loses_are_summed_up_as_failed_flushes_are(
    buffered, clock, caplog, monkeypatch
):
    write = buffered._write_audit_events

    async def outage(events, **_options):
        raise ConnectionRefusedError("database down")

    fill(buffered, "kept")
    monkeypatch.setattr(buffered, "_write_audit_events", outage)
    caplog.set_level(logging.ERROR, logger=AUDIT_LOGGER)
    # Each enqueue meets a full queue and loses its event; the third comes as if the summary's
    # interval were up, the others not, however slow the run.
    for n, due in enumerate([False, False, True, False, False]):
        monkeypatch.setattr(audit_losses, "_OUTAGE_SUMMARY_SECONDS", 0.0 if due else HANG_SECONDS)
        await buffered._enqueue_audit_event(event(user_id=f"lost-{n}"))
    monkeypatch.setattr(buffered, "_write_audit_events", write)
    await buffered._flush_audit_buffer()  # writes succeed again: the rest is summed up
    assert await count(buffered) == 10
    first, *more = caplog.messages
    assert LOST.fullmatch(first)[1] == "1"
    assert [LOST_MORE.fullmatch(line).groups() for line in more] == [("2", "3"), ("2", "5")]


async def test_events_arriving_during_a_failed_write_come_first(
    buffered, clock, caplog, monkeypatch
):
    async def slow_outage(events, **_options):
        if len(events) > 1:
            for n in range(8):
                buffered._audit_queue.put_nowait(queued(user_id=f"new-{n}"))
        raise ConnectionRefusedError("database down")

    buffered._ensure_audit_buffer()
    for n in range(5):
        buffered._audit_queue.put_nowait(queued(user_id=f"old-{n}"))
    monkeypatch.setattr(buffered, "_write_audit_events", slow_outage)
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    await buffered._flush_audit_buffer()
    assert caplog.messages == [
        "Failed to flush audit events to database (kind=ConnectionRefusedError, sqlstate=None): "
        "2 audit events kept for the next try",
        "Audit events lost: 3 audit events could not be kept while the database takes no "
        "writes (the audit queue is full: 10 events, 10 times audit_batch_size)",
    ]
    kept = [buffered._audit_queue.get_nowait().event.user_id for _ in range(10)]
    assert kept == [f"new-{n}" for n in range(8)] + ["old-0", "old-1"]


def _row(entry: _Buffered) -> AuditEventModel:
    """The row a write of `entry` stores."""
    return AuditEventModel(**audit_module._audit_event_to_row(entry.event, entry.id))


async def test_events_a_lost_answer_may_have_stored_are_lost_apart_from_the_others(
    buffered, clock, caplog, monkeypatch
):
    # The batch's answer is lost (its rows may be stored), then the database is out; events
    # arriving meanwhile leave room for two of the batch's.
    async def answer_lost_then_outage(events, **_options):
        if len(events) > 1:
            for n in range(8):
                buffered._audit_queue.put_nowait(queued(user_id=f"new-{n}"))
            lost = ConnectionResetError("connection lost")
            _note_answer_lost(lost)
            raise lost
        raise ConnectionRefusedError("database down")

    buffered._ensure_audit_buffer()
    old = [queued(user_id=f"old-{n}") for n in range(5)]
    for entry in old:
        buffered._audit_queue.put_nowait(entry)
    monkeypatch.setattr(buffered, "_write_audit_events", answer_lost_then_outage)
    caplog.set_level(logging.ERROR, logger=AUDIT_LOGGER)
    await buffered._flush_audit_buffer()
    [line] = caplog.messages
    lost, doubt = not_kept(line)
    # Named as the close names its own: their ids and time range.
    assert lost == 0 and doubt.names([_row(entry) for entry in old[2:]])
    # Those put back are still in doubt, until a write settles them.
    assert buffered._audit_queued_in_doubt == 2
    kept = buffered._take_audit_batch()
    assert [(e.event.user_id, e.in_doubt) for e in kept] == [
        *((f"new-{n}", False) for n in range(8)),
        ("old-0", True),
        ("old-1", True),
    ]
    assert buffered._audit_queued_in_doubt == 0
    # Their next write meets the same: its loss, summed up at once, names those it drops.
    buffered._put_back_audit_events(kept)
    caplog.clear()
    monkeypatch.setattr(audit_losses, "_OUTAGE_SUMMARY_SECONDS", 0.0)
    await buffered._flush_audit_buffer()
    [line] = caplog.messages
    assert line.startswith("Audit events lost: 0 more audit events in ")
    lost, doubt = not_kept(line)
    assert lost == 0 and doubt.names([_row(entry) for entry in kept[2:]])


@pytest.mark.parametrize("written_by", ["the driver", "SQLAlchemy"])
async def test_events_a_full_queue_cannot_keep_after_a_lost_answer_are_named(
    core_db_url, clock, caplog, monkeypatch, written_by
):
    # A batch is stored, its answer is lost with its connection, and the database then stays
    # out; events emitted meanwhile leave room for two of the batch's. The line of the others
    # names them, as the close's line names those it cannot tell about.
    async with stored_behind_a_proxy(core_db_url, monkeypatch, written_by) as (proxy, provider):
        singly = provider._write_audit_events_singly

        async def emitted_meanwhile(events):
            # Once: the close's write of what is left meets the outage alone.
            monkeypatch.setattr(provider, "_write_audit_events_singly", singly)
            for n in range(8):
                provider._audit_queue.put_nowait(event(user_id=f"new-{n}"))
            return await singly(events)

        monkeypatch.setattr(provider, "_write_audit_events_singly", emitted_meanwhile)
        caplog.set_level(logging.ERROR, logger=AUDIT_LOGGER)
        proxy.lose_answer("COPY" if written_by == "the driver" else "COMMIT", then_down=True)
        await provider._flush_audit_buffer()
        assert proxy.lost_answers == 1
    # The provider is closed, the database still out of its reach.
    async with native_provider(CoreProvider, core_db_url) as reader:
        rows = {row.user_id: row for row in await stored(reader)}
    assert sorted(rows) == sorted(f"stored-{n}" for n in range(10))
    full_queue, *closed = [m for m in caplog.messages if m.startswith("Audit events")]
    lost, doubt = not_kept(full_queue)
    assert lost == 0 and doubt.names([rows[f"stored-{n}"] for n in range(2, 10)])
    # The two the queue kept are named by the close, with the new events counted lost.
    lost, doubt = unwritten(closed)
    assert lost == 8 and doubt.names([rows["stored-0"], rows["stored-1"]])


OUTAGE_LINE = re.compile(
    r"Failed to flush audit events to database (?:(\d+) more times in \d+ s )?"
    r"\(kind=(\w+), sqlstate=(\w+)\): (\d+) audit events kept for the next try"
)
RESUMED = re.compile(
    r"Audit events written to database again after (\d+) failed flushes in \d+ s; the last "
    r"kept (\d+) audit events for the next try"
)


@pytest.mark.parametrize("written_by", ["the driver", "SQLAlchemy"])
async def test_an_outage_is_logged_at_its_first_failure_and_summed_up(
    provider, pg_url, core_db_url, caplog, monkeypatch, written_by
):
    if written_by == "SQLAlchemy":
        through_sqlalchemy(provider, monkeypatch)
    provider._init_audit_buffer()  # the buffer without its loop: this test flushes
    caplog.set_level(logging.DEBUG, logger="korva")
    with database_down(pg_url, core_db_url):
        for flush in range(6):
            # The fifth failure comes as if the summary's interval were up; for the others it is
            # not, however slow the run.
            monkeypatch.setattr(
                audit_losses, "_OUTAGE_SUMMARY_SECONDS", 0.0 if flush == 4 else HANG_SECONDS
            )
            for n in range(2):
                provider._audit_queue.put_nowait(queued(user_id=f"outage-{flush}-{n}"))
            await provider._flush_audit_buffer()
    await provider._flush_audit_buffer()

    lines = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(lines) == 3, lines
    first, summary = OUTAGE_LINE.fullmatch(lines[0]), OUTAGE_LINE.fullmatch(lines[1])
    assert first and first[1] is None and first[4] == "2"
    assert summary and (summary[1], summary[4]) == ("4", "10")
    assert (summary[2], summary[3]) == (first[2], first[3])  # the outage's kind and SQLSTATE
    assert RESUMED.fullmatch(lines[2]).groups() == ("6", "12")
    for record in caplog.records:
        assert record.exc_info is None
        assert "SQL:" not in record.getMessage() and "COPY" not in record.getMessage()
    assert provider._audit_queue.empty()
    assert len(await stored(provider)) == 12


async def test_poisoned_events_do_not_block_the_trail(provider, clock, caplog):
    good = [event(user_id=f"good-{n}") for n in range(3)]
    batch = [
        good[0],
        event(event_type="logout", details={"when": date(2026, 1, 1)}),
        good[1],
        event(event_type="token_refreshed"),
        good[2],
    ]
    provider._ensure_audit_buffer()
    for item in batch:
        provider._audit_queue.put_nowait(queued(item))
    caplog.set_level(logging.ERROR, logger=AUDIT_LOGGER)
    # A rule of the database's own that one row breaks: the database refuses that row.
    async with provider._session_factory() as session:
        await session.execute(
            text(
                "ALTER TABLE korva.audit_events ADD CONSTRAINT no_refresh_rows "
                "CHECK (event_type <> 'token_refreshed')"
            )
        )
        await session.commit()
    try:
        await provider._flush_audit_buffer()
    finally:
        async with provider._session_factory() as session:
            await session.execute(
                text("ALTER TABLE korva.audit_events DROP CONSTRAINT no_refresh_rows")
            )
            await session.commit()
    assert {row.user_id for row in await stored(provider)} == {"good-0", "good-1", "good-2"}
    assert provider._audit_queue.empty()
    # One line for each event dropped, none for the batch (no outage: nothing kept).
    assert caplog.messages == [
        "Audit event dropped: it cannot be converted to a row (event_type=logout, error=TypeError)",
        "Audit event dropped: the database refused it (event_type=token_refreshed, sqlstate=23514)",
    ]
    # The trail goes on: the next flush writes normally.
    await provider._enqueue_audit_event(event(user_id="next"))
    await provider._flush_audit_buffer()
    assert len(await stored(provider, user_id="next")) == 1


# -- text no column can hold ---------------------------------------------------------------

TEXT_COLUMNS = [
    "event_type",
    "severity",
    "user_id",
    "organization_id",
    "provider_type",
    "provider_id",
    "ip_address",
    "user_agent",
    "resource_id",
    "error_code",
    "message",
    "trace_id",
    "span_id",
]
# A character no text column can hold, and how the stored row shows it.
UNSTORABLE = [("\x00", "\\u0000"), ("\ud800", "\\ud800"), ("\udfff", "\\udfff")]
UNSTORABLE_IDS = ["nul", "high-surrogate", "low-surrogate"]


def through_sqlalchemy(provider, monkeypatch) -> None:
    """Batches written through SQLAlchemy instead of the driver: the driver path only serves a
    session factory it recognises as bound to the provider's engine."""
    factory = provider._session_factory
    monkeypatch.setattr(provider, "_session_factory", lambda: factory())


@pytest.mark.parametrize(("char", "shown"), UNSTORABLE, ids=UNSTORABLE_IDS)
@pytest.mark.parametrize("column", TEXT_COLUMNS)
async def test_text_no_column_can_hold_is_stored_escaped(
    provider, monkeypatch, column, char, shown
):
    poisoned = event()
    setattr(poisoned, column, f"a{char}b")  # assigned as a handler may, without validation
    await provider._write_audit_events([queued(poisoned)])  # one COPY on the driver
    await provider._write_audit_event(poisoned)  # the ORM
    through_sqlalchemy(provider, monkeypatch)
    await provider._write_audit_events([queued(poisoned)])  # SQLAlchemy's batch insert
    assert [getattr(row, column) for row in await stored(provider)] == [f"a{shown}b"] * 3


@pytest.mark.parametrize(("char", "shown"), UNSTORABLE, ids=UNSTORABLE_IDS)
async def test_such_text_in_details_is_stored_as_json_escapes(provider, char, shown):
    details = {f"k{char}": [f"v{char}", {"metadata": {f"n{char}": char}}]}
    await provider._write_audit_events([queued(details=details)])
    (row,) = await stored(provider)
    assert row.details_json == (
        f'{{"k{shown}": ["v{shown}", {{"metadata": {{"n{shown}": "{shown}"}}}}]}}'
    )
    assert json.loads(row.details_json) == details


async def test_text_longer_than_its_column_is_cut_to_fit(provider):
    escaped = event(resource_id="r" * 254 + "\ud800", user_agent="u" * 600 + "\x00")
    too_long = event(
        event_type="logout",
        organization_id="o" * 80,
        ip_address="1" * 100,
        resource_id="r" * 256 + "\ud800",
        trace_id="t" * 60,
    )
    assert _audit_event_to_model(escaped).resource_id == "r" * 254 + "\\"
    assert _audit_event_to_model(escaped).user_agent == "u" * 512
    provider._init_audit_buffer()
    for item in (escaped, too_long):
        provider._audit_queue.put_nowait(queued(item))
    await provider._flush_audit_buffer()
    rows = {row.event_type: row for row in await stored(provider)}
    assert rows["login_success"].resource_id == "r" * 254 + "\\"
    cut = rows["logout"]
    assert (cut.organization_id, cut.ip_address) == ("o" * 36, "1" * 45)
    assert (cut.resource_id, cut.trace_id) == ("r" * 255, "t" * 32)


async def test_a_poisoned_event_is_written_with_its_batch(provider, clock, caplog):
    batch = [
        event(user_id="good-0"),
        event(
            event_type="logout", user_id="evil\ud800", message="task t1\x00", resource_id="\udc80"
        ),
        event(user_id="good-1"),
    ]
    provider._ensure_audit_buffer()
    for item in batch:
        provider._audit_queue.put_nowait(queued(item))
    caplog.set_level(logging.DEBUG, logger=AUDIT_LOGGER)
    await provider._flush_audit_buffer()
    assert caplog.messages == ["Flushed 3 audit events to database"]  # in one write
    assert provider._audit_queue.empty()
    rows = {row.user_id: row for row in await stored(provider)}
    assert set(rows) == {"good-0", "evil\\ud800", "good-1"}
    poisoned = rows["evil\\ud800"]
    assert (poisoned.message, poisoned.resource_id) == ("task t1\\u0000", "\\udc80")


async def test_an_event_the_driver_cannot_send_is_dropped_alone(provider, clock, caplog):
    odd = event(event_type="logout")
    odd.user_id = 12345  # not text: the driver refuses it before the database sees it
    provider._ensure_audit_buffer()
    for item in (event(user_id="good-0"), odd, event(user_id="good-1")):
        provider._audit_queue.put_nowait(queued(item))
    caplog.set_level(logging.ERROR, logger=AUDIT_LOGGER)
    await provider._flush_audit_buffer()
    assert {row.user_id for row in await stored(provider)} == {"good-0", "good-1"}
    assert provider._audit_queue.empty()
    # The batch's COPY fails on it without a SQLSTATE, its own insert with the driver's
    # data exception.
    assert caplog.messages == [
        "Audit event dropped: the database refused it (event_type=logout, sqlstate=22000)",
    ]
    # The next flush writes normally.
    await provider._enqueue_audit_event(event(user_id="next"))
    await provider._flush_audit_buffer()
    assert len(await stored(provider, user_id="next")) == 1


async def test_empty_flush_and_drain(provider):
    provider._ensure_audit_buffer()
    await provider._flush_audit_buffer()
    assert provider._drain_audit_queue() == (0, 0)
    provider._audit_queue.put_nowait(queued())
    provider._audit_queue.put_nowait(queued())
    assert provider._drain_audit_queue() == (2, 0)
    provider._audit_flush_task.cancel()


async def test_unbounded_queue(config_for, clock, caplog):
    async with native_provider(CoreProvider, config_for(audit_batch_size=0)) as provider:
        caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
        for _ in range(20):
            await provider._enqueue_audit_event(event())
        assert provider._audit_queue.qsize() == 20 and caplog.messages == []


# -- handler and factory ----------------------------------------------------------------------


async def test_handler_schedules_enqueue(provider, clock, caplog):
    caplog.set_level(logging.WARNING)
    first, second = provider.create_audit_handler(), provider.create_audit_handler()
    assert isinstance(first, DatabaseAuditHandler) and first is not second
    assert first.handle(event(user_id="h1")) is None
    second.handle_batch([event(user_id="h2"), event(user_id="h3")])
    await REAL_SLEEP(0)
    assert [e.user_id for e in list(provider._audit_queue._queue)] == ["h1", "h2", "h3"]
    first.close()  # returns before the buffer is closed
    assert provider._audit_queue.qsize() == 3
    await until(
        lambda: provider._audit_flush_task.done() and provider._audit_queue.empty(),
        "the scheduled closing done",
    )
    assert provider._audit_flush_task.cancelled()
    assert {r.user_id for r in await stored(provider)} == {"h1", "h2", "h3"}
    assert caplog.records == []


@pytest.mark.parametrize("closed_by", ["the provider", "the gateway"])
@pytest.mark.parametrize("events", [1, 5, 45])
async def test_every_event_a_fresh_handler_takes_before_the_close_is_stored(
    core_db_url, caplog, events, closed_by
):
    # The provider has buffered nothing yet: the events, handed over just before its close, are
    # stored by it, more than the queue holds (20) included.
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    async with native_provider(
        CoreProvider, core_db_url, audit_batch_size=2, audit_flush_interval_seconds=HANG_SECONDS
    ) as provider:
        if closed_by == "the provider":
            handler = provider.create_audit_handler()
            for n in range(events):
                handler.handle(event(user_id=f"last-{n}"))
            await provider.close()
        else:
            # The gateway's own handler, wired from the provider.
            gateway = IAMGateway(auth_provider=provider, session_provider=provider)
            for n in range(events):
                gateway._emit_audit_event(event(user_id=f"last-{n}"))
            await gateway.close()
        assert sorted(row.user_id for row in await stored(provider)) == sorted(
            f"last-{n}" for n in range(events)
        )
    assert [m for m in caplog.messages if "lost" in m] == []


async def test_the_request_queues_the_event_and_the_writer_gives_its_row_id(
    provider, clock, monkeypatch
):
    handler = provider.create_audit_handler()
    emitted = [event(user_id=f"emitted-{n}") for n in range(3)]
    for item in emitted:
        handler.handle(item)
    # The request spends nothing on the row: the queue holds the events themselves.
    assert [id(entry) for entry in provider._audit_queue._queue] == [id(e) for e in emitted]
    write, down, tried = provider._write_audit_events, True, []

    async def first_flush_fails(events, **options):
        tried.append([entry.id for entry in events])
        if down:
            raise ConnectionRefusedError("database down")
        await write(events, **options)

    monkeypatch.setattr(provider, "_write_audit_events", first_flush_fails)
    await provider._flush_audit_buffer()  # the batch, then its first event alone: kept
    down = False
    await provider._flush_audit_buffer()
    # Each id was given as the writer took the events, before their first write, and named by
    # every write after it.
    first = tried[0]
    assert tried == [first, first[:1], first]
    rows = {row.user_id: row.id for row in await stored(provider)}
    assert rows == {item.user_id: row_id for item, row_id in zip(emitted, first, strict=True)}


def test_handler_without_a_running_loop(caplog):
    class Target:
        async def _enqueue_audit_event(self, event):  # pragma: no cover - never scheduled
            raise AssertionError

        async def _close_audit_buffer(self):  # pragma: no cover - never scheduled
            raise AssertionError

    handler = DatabaseAuditHandler(Target())  # type: ignore[arg-type]
    caplog.set_level(logging.DEBUG, logger=HANDLER_LOGGER)
    handler.handle_batch([event(event_type="logout"), event(), event()])
    assert caplog.messages[0] == (
        "No running event loop -- audit event logout will not be written to database. "
        "Use ConsoleAuditHandler as fallback."
    )
    assert len(caplog.messages) == 3
    caplog.clear()
    handler.close()
    assert caplog.messages == []


async def test_task_outcomes_are_logged_once(caplog):
    class Target:
        async def _enqueue_audit_event(self, event):
            raise ValueError("enqueue broke")

    caplog.set_level(logging.DEBUG, logger=HANDLER_LOGGER)
    DatabaseAuditHandler(Target()).handle(event())  # type: ignore[arg-type]
    for _ in range(3):
        await REAL_SLEEP(0)
    assert caplog.messages == ["Audit task failed: enqueue broke"]

    async def ok():
        return None

    async def forever():
        await asyncio.Event().wait()

    done = asyncio.create_task(ok())
    await done
    cancelled = asyncio.create_task(forever())
    await REAL_SLEEP(0)
    cancelled.cancel()
    await asyncio.gather(cancelled, return_exceptions=True)
    caplog.clear()
    DatabaseAuditHandler._handle_task_exception(done)
    DatabaseAuditHandler._handle_task_exception(cancelled)
    assert caplog.messages == []


async def test_factory_warning_once(config_for, caplog):
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    off = CoreProvider(config_for(enable_audit_log=False, auto_create_tables=False))
    assert off.create_audit_handler() is None
    assert caplog.messages == []
    hazard = CoreProvider(config_for(auto_create_tables=False))
    handlers = [hazard.create_audit_handler(), hazard.create_audit_handler()]
    assert handlers[0] is not handlers[1]
    assert len(caplog.messages) == 1
    assert caplog.messages[0].startswith(
        "enable_audit_log=True with auto_create_tables=False: the audit_events table must be "
        "provisioned externally (run korva migration v009_audit_events_table)."
    )
    await off.close()
    await hazard.close()


def test_details_json_matches_the_standard_encoder():
    details = {"a": [1, 2.5, float("inf")], "t": (1, 2), "e": "\U0001f600"}
    assert _audit_event_to_model(event(details=details)).details_json == json.dumps(details)
