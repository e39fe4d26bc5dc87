"""Persistent audit trail of the native provider: rows of `audit_events`, written in batches by
one background flush task per provider instance."""

from __future__ import annotations

import asyncio
import logging
import time
from typing import TYPE_CHECKING, Any

from sqlalchemy import text
from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

from korva.providers.native._db_errors import failure_kind, is_connectivity_error, sqlstate_of
from korva.providers.native._driver import driver_engine
from korva.providers.native.migrations import KORVA_SCHEMA
from korva.providers.native.mixins._audit_in_doubt import (
    _CANCEL_CONFIRM_SECONDS,
    _COUNT_STORED,
    _IN_DOUBT_LOCK_TIMEOUT,
    _CancellingSession,
    _CutWrite,
    _rows_in_doubt,
)
from korva.providers.native.mixins._audit_rows import (
    _AUDIT_COLUMNS,
    _AUDIT_TABLE,
    _INSERT_AUDIT_ROW,
    _INSERT_CHUNK_ROWS,
    _INSERT_ONE_ROW,
    _audit_event_to_model,
    _audit_event_to_row,
    _Buffered,
    _with_row_ids,
)

if TYPE_CHECKING:
    from collections.abc import Sequence

    from korva.core.types.audit import AuditEvent
    from korva.providers.native.audit_handler import DatabaseAuditHandler
    from korva.providers.native.config import NativeConfig

logger = logging.getLogger(__name__)

_MAX_CONSECUTIVE_FAILURES = 10
_MAX_BACKOFF_SECONDS = 300.0

# The failed flushes of one outage after its first are summed up in one line at most this often
# (and when writes succeed again, or the provider closes).
_OUTAGE_SUMMARY_SECONDS = 60.0

# SQLSTATE classes of a row the database refuses for its content (data exception, integrity
# constraint violation, a limit of the server exceeded): retrying such a row can never succeed.
_REFUSED_ROW_CLASSES = ("22", "23", "54")


def _outage(exc: BaseException) -> bool:
    """Whether a failed write means that the database takes no writes at the moment (out of
    reach, refusing or losing connections, or failing every write whatever the row: a missing
    table, a read-only server, a full disk), so the event waits for it. Anything else is the
    event's own failure: the database refused its content, or the client could not send it."""
    sqlstate = sqlstate_of(exc)
    if sqlstate is not None:
        return sqlstate[:2] not in _REFUSED_ROW_CLASSES
    return is_connectivity_error(exc)


class _Tally:
    """A run of failures for the log (failed flushes, or events lost while writes fail and the
    queue is full): the first is logged at once, those after it counted and summed up in one
    line at most every `_OUTAGE_SUMMARY_SECONDS`, and when the run ends."""

    __slots__ = ("reported", "since", "total", "unreported")

    def __init__(self, now: float, first: int) -> None:
        self.since = self.reported = now
        self.total = first
        self.unreported = 0

    def add(self, count: int, now: float) -> bool:
        """Count `count` more: whether a summary of those not yet reported is due."""
        self.total += count
        self.unreported += count
        return now - self.reported >= _OUTAGE_SUMMARY_SECONDS

    def summed_up(self, now: float) -> tuple[int, float]:
        """How many the summary reports and over how long; the next one counts from here."""
        counted, elapsed = self.unreported, now - self.reported
        self.unreported, self.reported = 0, now
        return counted, elapsed


async def _nothing_stored() -> bool:
    return False


class _AuditOutage(_Tally):
    """The failed flushes of one outage of the audit trail (`total`), with what the last one
    met and kept, for its log lines."""

    __slots__ = ("kept", "kind", "sqlstate")

    def __init__(self, now: float, kind: str, sqlstate: str | None, kept: int) -> None:
        super().__init__(now, 1)
        self.kind, self.sqlstate, self.kept = kind, sqlstate, kept


class NativeAuditMixin:
    """Bounded audit buffer with a background flush loop, and the database audit handler."""

    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    def _init_audit_buffer(self) -> None:
        # Events as they were emitted, and events put back after a failed write with the ids
        # their rows were given (see _take_audit_batch).
        self._audit_queue: asyncio.Queue[AuditEvent | _Buffered] = asyncio.Queue(
            maxsize=self.config.audit_batch_size * 10
        )
        self._audit_flush_task: asyncio.Task[None] | None = None
        # The write of a batch taken early (see _flush_audit_early), while it runs.
        self._audit_early_flush: asyncio.Task[bool] | None = None
        # Every write of a taken batch while it runs (_start_audit_write): closing waits for them.
        self._audit_writes: set[asyncio.Task[bool]] = set()
        # Enqueues that met a full queue and write batches inline, while they run.
        self._audit_inline_writers: set[asyncio.Task[Any]] = set()
        # While a close gives up on the writes still running: the events they did not store,
        # and the ids of those rows that the server may have stored all the same.
        self._audit_given_up: int | None = None
        self._audit_in_doubt: list[str] = []
        # While flushes fail for an outage: what the log has said of them, and of the events
        # lost meanwhile.
        self._audit_outage: _AuditOutage | None = None
        self._audit_loss: _Tally | None = None
        self._audit_initialized = True

    def _ensure_audit_buffer(self) -> None:
        if not getattr(self, "_audit_initialized", False):
            self._init_audit_buffer()
        task = self._audit_flush_task
        if task is None or task.done():
            self._audit_flush_task = asyncio.create_task(self._audit_flush_loop())

    async def _enqueue_audit_event(self, event: AuditEvent) -> None:
        self._ensure_audit_buffer()
        queue = self._audit_queue
        try:
            queue.put_nowait(event)
        except asyncio.QueueFull:
            pass
        else:
            self._flush_audit_early()
            return
        self._note_audit_queue_full()
        # Writing inline, this task holds batches taken from the queue: closing waits for it.
        writer = asyncio.current_task()
        if writer is not None:
            self._audit_inline_writers.add(writer)
        try:
            while True:
                batch = self._take_audit_batch()
                stored = await self._await_audit_write(batch)
                try:
                    queue.put_nowait(event)
                    return
                except asyncio.QueueFull:
                    if not stored:
                        break
                    # Other events filled the queue while this batch was written: the database
                    # takes writes, so write again rather than lose this one.
        finally:
            self._audit_inline_writers.discard(writer)  # type: ignore[arg-type]
        if not self._count_given_up(1):
            self._note_audit_loss(1)

    async def _await_audit_write(self, batch: list[_Buffered]) -> bool:
        """Write a taken batch for an enqueue that met a full queue: whether it was stored (an
        empty batch counts as stored). A write that a close gave up on (cancelled it) stored
        nothing more, and the close counts its events."""
        if not batch:
            return True
        write = self._start_audit_write(batch)
        try:
            return await asyncio.shield(write)
        except asyncio.CancelledError:
            current = asyncio.current_task()
            if not write.cancelled() or (current is not None and current.cancelling()):
                raise
            return False

    def _offer_audit_event(self, event: AuditEvent) -> bool:
        """Queue `event` now, on this thread's running event loop, when the buffer has room,
        sparing the handler a task per event; the buffer and its flush loop are started here
        when none runs, so a close that follows at once finds the event. False when the enqueue
        has to run as a task: no running loop, a flush loop on another loop, or a full queue.
        The request pays for nothing more: the writer gives the event its row's id."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return False
        task = self._audit_flush_task if getattr(self, "_audit_initialized", False) else None
        if task is None or task.done():
            self._ensure_audit_buffer()
        elif task.get_loop() is not loop:
            return False
        try:
            self._audit_queue.put_nowait(event)
        except asyncio.QueueFull:
            return False
        self._flush_audit_early()
        return True

    def _flush_audit_early(self) -> None:
        """Under load, write the queue once it holds half its capacity instead of waiting for
        the interval, so bursts do not fill it. One early write at a time: while it runs, the
        queue may fill, and a full queue is flushed inline by the enqueue that finds it so."""
        queue = self._audit_queue
        if queue.maxsize <= 0 or queue.qsize() < queue.maxsize // 2:
            return
        running = self._audit_early_flush
        if running is not None and not running.done():
            return
        self._audit_early_flush = self._start_audit_write(self._take_audit_batch())

    def _start_audit_write(self, events: list[_Buffered]) -> asyncio.Task[bool]:
        """Write a taken batch in a task of its own. Its events are in no queue meanwhile: the
        write must not die with the task that took them (the flush loop cancelled by a close),
        so callers await it shielded, and closing waits for every write still running."""
        if events and self._count_given_up(len(events)):
            # A close has given up writing: the batch is counted with what it could not store.
            return asyncio.create_task(_nothing_stored())
        write = asyncio.create_task(self._store_audit_batch(events))
        self._audit_writes.add(write)
        write.add_done_callback(self._audit_writes.discard)
        return write

    def _count_given_up(self, events: int) -> bool:
        """Count `events` not stored with those of the close giving up on its writes; False
        when no close is giving up (the caller reports its loss itself)."""
        given_up = getattr(self, "_audit_given_up", None)
        if given_up is None:
            return False
        self._audit_given_up = given_up + events
        return True

    def _report_cut_write(self, events: int, in_doubt: Sequence[str] = ()) -> None:
        """A write cancelled before it stored its last `events` events; the server may have
        stored the rows `in_doubt` of them all the same (a close that gives up looks them up)."""
        if self._count_given_up(events):
            self._audit_in_doubt.extend(in_doubt)
            return
        logger.error("Audit events lost: write of %d audit events cancelled", events)

    def _note_audit_queue_full(self) -> None:
        # One line per flush interval at most (and at most one a second), however many
        # events meet a full queue in between.
        now = time.monotonic()
        last = getattr(self, "_audit_full_logged_at", None)
        if last is not None and now - last < max(self.config.audit_flush_interval_seconds, 1.0):
            return
        self._audit_full_logged_at = now
        logger.warning("Audit queue full, flushing immediately")

    async def _write_audit_event(self, event: AuditEvent) -> None:
        row = _audit_event_to_model(event)
        async with self._session_factory() as session:
            session.add(row)
            await session.commit()

    async def _write_audit_events(self, events: list[_Buffered], *, again: bool = False) -> None:
        """Store the buffered events, each as the row of its id, all or none; with `again`, for
        events that an earlier write may have stored (its answer lost with its connection), each
        on its own, skipped when its row is there. Cancelled once its rows may have reached the
        server, it raises `_CutWrite` naming them."""
        if not events:
            return
        rows = [_audit_event_to_row(entry.event, entry.id) for entry in events]
        engine = driver_engine(self)
        if engine is not None:
            db = _CancellingSession(engine)
            try:
                async with db:
                    if again:
                        for row in rows:
                            await db.execute(_INSERT_ONE_ROW, row)
                    else:
                        # One COPY: stored whole or not at all, for a fraction of what
                        # inserting the rows through SQLAlchemy costs. A row already stored
                        # fails it whole.
                        await db.copy_rows(
                            KORVA_SCHEMA,
                            _AUDIT_TABLE,
                            _AUDIT_COLUMNS,
                            [tuple(r.values()) for r in rows],
                        )
            except asyncio.CancelledError as cut:
                if db.sent:
                    raise _CutWrite([row["id"] for row in rows]) from cut
                raise
            return
        # One transaction, so a batch is stored whole or not at all; written as plain
        # multi-row inserts of a bounded chunk each, so a large batch never holds the event
        # loop for long (the loop serves requests between the chunks' round trips). Rows
        # already stored are skipped.
        try:
            async with self._session_factory() as session:
                for start in range(0, len(rows), _INSERT_CHUNK_ROWS):
                    await session.execute(
                        _INSERT_AUDIT_ROW, rows[start : start + _INSERT_CHUNK_ROWS]
                    )
                await session.commit()
        except asyncio.CancelledError as cut:
            raise _CutWrite([row["id"] for row in rows]) from cut

    def _take_audit_batch(self) -> list[_Buffered]:
        """Everything the queue holds, in queue order (taken without awaiting, so no event is
        taken twice), each event with the id of its row. An event taken for the first time gets
        its id here, before any write of it starts, and keeps it from then on (put back after
        a failed write, it is queued with it): no retry stores it twice."""
        queue = self._audit_queue
        taken: list[AuditEvent | _Buffered] = []
        while not queue.empty():
            try:
                taken.append(queue.get_nowait())
            except asyncio.QueueEmpty:
                break
        return _with_row_ids(taken)

    async def _store_audit_batch(self, events: list[_Buffered]) -> bool:
        """Write a taken batch; after a failed write, event by event, putting back at the
        queue's tail what an outage kept out. Whether nothing had to be put back."""
        if not events:
            return True
        try:
            await self._write_audit_events(events)
        except asyncio.CancelledError as cut:
            # Cancelled by a close that gave up waiting, or as every task is when its event loop
            # ends without the provider closed: a write cut short stores nothing of its batch,
            # unless the server finished it as the cancel came.
            self._report_cut_write(len(events), _rows_in_doubt(cut))
            raise
        except Exception as exc:
            # Written one by one below, which tells an outage from events the database refuses,
            # and logs what it finds.
            logger.debug(
                "Failed to flush %d audit events to database in one write (kind=%s, sqlstate=%s)",
                len(events),
                failure_kind(exc),
                sqlstate_of(exc),
            )
        else:
            logger.debug("Flushed %d audit events to database", len(events))
            self._note_audit_writes_resumed()
            return True

        unwritten, failure = await self._write_audit_events_singly(events)
        if failure is None:
            self._note_audit_writes_resumed()
            return True
        kept = self._put_back_audit_events(unwritten)
        self._note_audit_outage(failure, kept)
        if kept < len(unwritten) and not self._count_given_up(len(unwritten) - kept):
            self._note_audit_loss(len(unwritten) - kept)
        return False

    def _put_back_audit_events(self, events: list[_Buffered]) -> int:
        """Put events an outage kept out back at the queue's tail: how many it took (the
        others are lost)."""
        queue = self._audit_queue
        for kept, entry in enumerate(events):
            try:
                queue.put_nowait(entry)
            except asyncio.QueueFull:
                return kept
        return len(events)

    def _note_audit_outage(self, failure: BaseException, kept: int) -> None:
        """Log a flush that an outage failed, `kept` events put back for the next try: the
        first of an outage at once; the ones after it counted, and summed up in one line at most
        every `_OUTAGE_SUMMARY_SECONDS`, when writes succeed again, and when the provider
        closes."""
        now = time.monotonic()
        kind, sqlstate = failure_kind(failure), sqlstate_of(failure)
        outage = getattr(self, "_audit_outage", None)
        if outage is None:
            self._audit_outage = _AuditOutage(now, kind, sqlstate, kept)
            logger.warning(
                "Failed to flush audit events to database (kind=%s, sqlstate=%s): %d audit "
                "events kept for the next try",
                kind,
                sqlstate,
                kept,
            )
            return
        outage.kind, outage.sqlstate, outage.kept = kind, sqlstate, kept
        if outage.add(1, now):
            self._report_audit_outage(outage, now)

    @staticmethod
    def _report_audit_outage(outage: _AuditOutage, now: float) -> None:
        logger.warning(
            "Failed to flush audit events to database %d more times in %.0f s (kind=%s, "
            "sqlstate=%s): %d audit events kept for the next try",
            *outage.summed_up(now),
            outage.kind,
            outage.sqlstate,
            outage.kept,
        )

    def _note_audit_loss(self, events: int) -> None:
        """Count `events` lost because the queue was full while writes failed: the first loss
        of an outage is logged at once; the ones after it are summed up as its failed flushes
        are, so that the lines' counts add up to every event lost."""
        now = time.monotonic()
        loss = getattr(self, "_audit_loss", None)
        if loss is None:
            self._audit_loss = _Tally(now, events)
            logger.error(
                "Audit events lost: %d audit events could not be kept while the database takes "
                "no writes (the audit queue is full: %d events, 10 times audit_batch_size)",
                events,
                self._audit_queue.maxsize,
            )
            return
        if loss.add(events, now):
            self._report_audit_loss(loss, now)

    @staticmethod
    def _report_audit_loss(loss: _Tally, now: float) -> None:
        logger.error(
            "Audit events lost: %d more audit events in %.0f s could not be kept while the "
            "database takes no writes (the audit queue is full); %d lost in all",
            *loss.summed_up(now),
            loss.total,
        )

    def _end_audit_loss(self) -> None:
        """The losses of an outage not yet reported, as it ends."""
        loss = getattr(self, "_audit_loss", None)
        if loss is None:
            return
        self._audit_loss = None
        if loss.unreported:
            self._report_audit_loss(loss, time.monotonic())

    def _note_audit_writes_resumed(self) -> None:
        """A write succeeded: an outage that failed flushes before it is over."""
        self._end_audit_loss()
        outage = getattr(self, "_audit_outage", None)
        if outage is None:
            return
        self._audit_outage = None
        logger.warning(
            "Audit events written to database again after %d failed flushes in %.0f s; the "
            "last kept %d audit events for the next try",
            outage.total,
            time.monotonic() - outage.since,
            outage.kept,
        )

    def _end_audit_outage(self) -> None:
        """The provider closes during an outage: the failed flushes and the losses not yet
        reported."""
        self._end_audit_loss()
        outage = getattr(self, "_audit_outage", None)
        if outage is None:
            return
        self._audit_outage = None
        if outage.unreported:
            self._report_audit_outage(outage, time.monotonic())

    async def _flush_audit_buffer(self) -> None:
        events = self._take_audit_batch()
        if events:
            await asyncio.shield(self._start_audit_write(events))

    async def _write_audit_events_singly(
        self, events: list[_Buffered]
    ) -> tuple[list[_Buffered], BaseException | None]:
        """After a failed batch: write event by event, dropping only the events that can never
        be stored, so one poisoned event does not block the trail. The batch may have been
        stored all the same (its answer lost with its connection): an event whose row is there
        is not written again. Returns the events still to be written (from the first one that
        met an outage on), for the put-back, with the outage's error. The log line of a dropped
        event names its type and the kind of failure, never the failure's text (which may quote
        the event)."""
        for index, entry in enumerate(events):
            event = entry.event
            try:
                _audit_event_to_row(event)
            except Exception as exc:
                logger.error(
                    "Audit event dropped: it cannot be converted to a row "
                    "(event_type=%s, error=%s)",
                    event.event_type,
                    type(exc).__name__,
                )
                continue
            try:
                await self._write_audit_events([entry], again=True)
            except asyncio.CancelledError as cut:
                self._report_cut_write(len(events) - index, _rows_in_doubt(cut))
                raise
            except Exception as exc:
                if _outage(exc):
                    return events[index:], exc
                sqlstate = sqlstate_of(exc)
                if sqlstate is not None:
                    logger.error(
                        "Audit event dropped: the database refused it (event_type=%s, sqlstate=%s)",
                        event.event_type,
                        sqlstate,
                    )
                else:
                    logger.error(
                        "Audit event dropped: it could not be written (event_type=%s, error=%s)",
                        event.event_type,
                        type(exc).__name__,
                    )
        return [], None

    def _drain_audit_queue(self) -> int:
        dropped = 0
        queue = self._audit_queue
        while not queue.empty():
            try:
                queue.get_nowait()
            except asyncio.QueueEmpty:
                break
            dropped += 1
        return dropped

    async def _audit_flush_loop(self) -> None:
        consecutive_failures = 0
        max_consecutive_failures = _MAX_CONSECUTIVE_FAILURES
        base_interval = self.config.audit_flush_interval_seconds
        while True:
            try:
                if consecutive_failures > 0:
                    backoff = min(base_interval * 2**consecutive_failures, _MAX_BACKOFF_SECONDS)
                    await asyncio.sleep(backoff)
                else:
                    await asyncio.sleep(base_interval)
                if not self._audit_queue.empty():
                    await self._flush_audit_buffer()
                    consecutive_failures = 0
            except asyncio.CancelledError:
                await self._flush_audit_buffer()
                raise
            except Exception:
                consecutive_failures += 1
                logger.exception(
                    "Error in audit flush loop (failure %d/%d)",
                    consecutive_failures,
                    max_consecutive_failures,
                )
                if consecutive_failures >= max_consecutive_failures:
                    dropped = self._drain_audit_queue()
                    logger.critical(
                        "Audit flush loop stopped after %d consecutive failures. Dropped %d "
                        "buffered events that could not be persisted. ConsoleAuditHandler "
                        "continues to capture events.",
                        max_consecutive_failures,
                        dropped,
                    )
                    return

    async def _close_audit_buffer(self) -> None:
        """Stop the flush loop and write what is buffered. The writes get
        `audit_close_timeout_seconds` in all: a write still waiting then (a locked table, a
        stuck server) is cancelled, on the server too, and the events not stored are logged in
        one line with their count. A close cancelled from outside gives up the same way."""
        task = getattr(self, "_audit_flush_task", None)
        if task is None and not hasattr(self, "_audit_queue"):
            return
        timeout = self.config.audit_close_timeout_seconds
        bound = asyncio.timeout(timeout)
        try:
            async with bound:
                await self._settle_audit_buffer(task)
        except TimeoutError:
            if not bound.expired():
                raise
            await self._give_up_audit_writes(
                task, f"the writes did not finish within audit_close_timeout_seconds={timeout:g}"
            )
            return
        except asyncio.CancelledError:
            await self._give_up_audit_writes(task, "the close was cancelled")
            raise
        self._end_audit_outage()
        queue = getattr(self, "_audit_queue", None)
        left = queue.qsize() if queue is not None else 0
        if left:
            logger.error(
                "Audit events lost: %d audit events could not be written before the provider "
                "closed",
                left,
            )

    async def _settle_audit_buffer(self, loop_task: asyncio.Task[None] | None) -> None:
        if loop_task is not None:
            loop_task.cancel()
            await asyncio.wait([loop_task])
        if not hasattr(self, "_audit_queue"):
            return
        # Batches taken out of the queue (by the loop's flush cut short above, an early write,
        # an inline one) are written, or put back, before the last flush; enqueues already
        # scheduled get to run first, and a write may start another while it runs, so wait
        # until none is left. (Waiting, not gathering: a close that runs out of time must not
        # cancel the enqueues with it.)
        await asyncio.sleep(0)
        while running := self._audit_tasks_running():
            await asyncio.wait(running)
        await self._flush_audit_buffer()

    def _audit_tasks_running(self) -> list[asyncio.Task[Any]]:
        """The writes and the inline-writing enqueues still running (but the caller)."""
        return [
            task
            for task in (
                *getattr(self, "_audit_writes", ()),
                *getattr(self, "_audit_inline_writers", ()),
            )
            if not task.done() and task is not asyncio.current_task()
        ]

    async def _give_up_audit_writes(self, loop_task: asyncio.Task[None] | None, why: str) -> None:
        """Cancel the writes still running and wait for them, the enqueues writing inline and
        the flush loop to end (each write's cancel is bounded: see `_CancellingSession`), then
        log how many events were not stored: those of the cancelled writes (counted by the
        writes themselves, as far as each got, less the rows the server stored as the cancel
        came) and those left in the queue."""
        # A second close giving up at the same time leaves the count to the first.
        counting = getattr(self, "_audit_given_up", None) is None
        if counting:
            self._audit_given_up = 0
            self._audit_in_doubt = []
        settled_by = asyncio.get_running_loop().time() + _CANCEL_CONFIRM_SECONDS
        cancelled = False
        try:
            while True:
                try:
                    # Writes started before the give-up take their first step: a task
                    # cancelled before it starts would never count its events.
                    await asyncio.sleep(0)
                except asyncio.CancelledError:
                    cancelled = True
                running = self._audit_tasks_running()
                if loop_task is not None and not loop_task.done():
                    running.append(loop_task)
                if not running:
                    break
                for write in tuple(getattr(self, "_audit_writes", ())):
                    # Once only: a second cancel would cut short the wait for the server.
                    if not write.cancelling():
                        write.cancel()
                try:
                    await asyncio.wait(running)
                except asyncio.CancelledError:
                    cancelled = True
            if counting:
                stored = 0
                try:
                    stored = await self._count_stored(self._audit_in_doubt, settled_by)
                except asyncio.CancelledError:
                    cancelled = True
                queue = getattr(self, "_audit_queue", None)
                lost = (
                    (self._audit_given_up or 0)
                    - stored
                    + (queue.qsize() if queue is not None else 0)
                )
        finally:
            if counting:
                self._audit_given_up = None
                self._audit_in_doubt = []
        if counting:
            self._end_audit_outage()
        if counting and lost:
            logger.error(
                "Audit events lost: %d audit events could not be written before the provider "
                "closed (%s)",
                lost,
                why,
            )
        if cancelled:
            raise asyncio.CancelledError

    async def _count_stored(self, ids: list[str], deadline: float) -> int:
        """How many of the rows `ids` are in the table: rows of cancelled writes, whose
        statements the server has ended by now, one way or the other. 0 when that cannot be
        told by `deadline` (loop time): a server out of reach, or the table still locked."""
        if not ids:
            return 0
        try:
            async with asyncio.timeout_at(deadline), self._session_factory() as session:
                await session.execute(text(f"SET LOCAL lock_timeout = '{_IN_DOUBT_LOCK_TIMEOUT}'"))
                found = await session.scalar(_COUNT_STORED, {"ids": ids})
        except Exception as exc:
            logger.debug(
                "Could not tell which audit events a cancelled write stored (kind=%s, sqlstate=%s)",
                failure_kind(exc),
                sqlstate_of(exc),
            )
            return 0
        return int(found or 0)

    def create_audit_handler(self) -> DatabaseAuditHandler | None:
        """A new database audit handler for this provider, or None when the audit log is off."""
        if not self.config.enable_audit_log:
            return None
        if not self.config.auto_create_tables and not getattr(
            self, "_audit_hazard_warning_emitted", False
        ):
            logger.warning(
                "enable_audit_log=True with auto_create_tables=False: the audit_events table "
                "must be provisioned externally (run korva migration v009_audit_events_table). "
                "Missing table causes silent audit event loss after 10 failed flushes. Set "
                "auto_create_tables=True, run the migration, or set enable_audit_log=False to "
                "silence this warning."
            )
            self._audit_hazard_warning_emitted = True
        from korva.providers.native.audit_handler import DatabaseAuditHandler

        return DatabaseAuditHandler(self)


# Deprecated name of the same class.
PostgreSQLAuditMixin = NativeAuditMixin
