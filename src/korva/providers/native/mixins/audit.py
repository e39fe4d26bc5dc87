"""Persistent audit trail of the native provider: rows of `audit_events`, written in batches by
one background flush task per provider instance.

The buffer and its writes live here; closing the buffer in `_audit_close`, what the log says of
failed writes and lost events in `_audit_losses`.
"""

from __future__ import annotations

import asyncio
import logging
from typing import TYPE_CHECKING

from korva.providers.native._db_errors import failure_kind, is_connectivity_error, sqlstate_of
from korva.providers.native._driver import driver_engine
from korva.providers.native._lost_connections import CommitWatch
from korva.providers.native.migrations import KORVA_SCHEMA
from korva.providers.native.mixins._audit_close import AuditClose
from korva.providers.native.mixins._audit_in_doubt import (
    _answer_lost,
    _CancellingSession,
    _CutWrite,
    _note_answer_lost,
    _rows_in_doubt,
)
from korva.providers.native.mixins._audit_losses import _in_doubt_apart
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
    from korva.core.types.audit import AuditEvent
    from korva.providers.native.audit_handler import DatabaseAuditHandler

logger = logging.getLogger(__name__)

_MAX_CONSECUTIVE_FAILURES = 10
_MAX_BACKOFF_SECONDS = 300.0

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


async def _nothing_stored() -> bool:
    return False


def _lost_on_the_way(exc: BaseException) -> bool:
    """Whether `exc` is a connection lost without the server's answer (no SQLSTATE, or the
    driver's own of a connection gone): what was sent before it may have been applied."""
    sqlstate = sqlstate_of(exc)
    return is_connectivity_error(exc) and (sqlstate is None or sqlstate.startswith("08"))


class NativeAuditMixin(AuditClose):
    """Bounded audit buffer with a background flush loop, and the database audit handler."""

    def _init_audit_buffer(self) -> None:
        # Events as they were emitted, and events put back after a failed write with the ids
        # their rows were given (see _take_audit_batch).
        self._audit_queue = asyncio.Queue(maxsize=self.config.audit_batch_size * 10)
        self._audit_flush_task = None
        # The write of a batch taken early (see _flush_audit_early), while it runs.
        self._audit_early_flush: asyncio.Task[bool] | None = None
        # Every write of a taken batch while it runs (_start_audit_write), and the enqueues that
        # met a full queue and write batches inline while they run: closing waits for them.
        self._audit_writes = set()
        self._audit_inline_writers = set()
        # See AuditClose and AuditLossLog.
        self._audit_given_up = None
        self._audit_in_doubt = []
        self._audit_answer_lost = []
        # How many of the queued events a write may have stored already (see _Buffered).
        self._audit_queued_in_doubt = 0
        self._audit_outage = None
        self._audit_loss = None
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
                # Each statement of the session commits by itself once sent.
                with CommitWatch() as sent:
                    async with db:
                        if again:
                            for row in rows:
                                await db.execute(_INSERT_ONE_ROW, row)
                        else:
                            # One COPY: stored whole or not at all, for a fraction of what
                            # inserting the rows through SQLAlchemy costs. A row already
                            # stored fails it whole.
                            await db.copy_rows(
                                KORVA_SCHEMA,
                                _AUDIT_TABLE,
                                _AUDIT_COLUMNS,
                                [tuple(r.values()) for r in rows],
                            )
            except asyncio.CancelledError as cut:
                if db.sent:
                    raise _CutWrite(events) from cut
                raise
            except Exception as exc:
                if sent.committed and _lost_on_the_way(exc):
                    _note_answer_lost(exc)
                raise
            return
        # One transaction, so a batch is stored whole or not at all; written as plain
        # multi-row inserts of a bounded chunk each, so a large batch never holds the event
        # loop for long (the loop serves requests between the chunks' round trips). Rows
        # already stored are skipped.
        try:
            with CommitWatch() as sent:
                async with self._session_factory() as session:
                    for start in range(0, len(rows), _INSERT_CHUNK_ROWS):
                        await session.execute(
                            _INSERT_AUDIT_ROW, rows[start : start + _INSERT_CHUNK_ROWS]
                        )
                    await session.commit()
        except asyncio.CancelledError as cut:
            raise _CutWrite(events) from cut
        except Exception as exc:
            # Only a COMMIT sent can have stored the rows of this transaction.
            if sent.committed and _lost_on_the_way(exc):
                _note_answer_lost(exc)
            raise

    def _take_audit_batch(self) -> list[_Buffered]:
        """Everything the queue holds, in queue order (taken without awaiting, so no event is
        taken twice), each event with the id of its row. An event taken for the first time gets
        its id here, before any write of it starts, and keeps it from then on (put back after
        a failed write, it is queued with it): no retry stores it twice."""
        queue = self._audit_queue
        taken: list[AuditEvent | _Buffered] = []
        while not queue.empty():
            try:
                entry = queue.get_nowait()
            except asyncio.QueueEmpty:
                break
            taken.append(entry)
            if isinstance(entry, _Buffered) and entry.in_doubt:
                self._audit_queued_in_doubt -= 1
        return _with_row_ids(taken)

    async def _store_audit_batch(self, events: list[_Buffered]) -> bool:
        """Write a taken batch; after a failed write, event by event, putting back at the
        queue's tail what an outage kept out. Whether nothing had to be put back."""
        if not events:
            return True
        batch_lost: BaseException | None = None
        try:
            await self._write_audit_events(events)
        except asyncio.CancelledError as cut:
            # Cancelled by a close that gave up waiting, or as every task is when its event loop
            # ends without the provider closed: a write cut short stores nothing of its batch,
            # unless the server finished it as the cancel came.
            self._report_cut_write(len(events), _rows_in_doubt(cut))
            raise
        except Exception as exc:
            batch_lost = exc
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
        # What the batch's write, or the first single write that failed, may have stored is
        # not settled: those events are put back as in doubt.
        doubtful = _answer_lost(batch_lost)
        unwritten = [
            entry._replace(
                in_doubt=entry.in_doubt or doubtful or (index == 0 and _answer_lost(failure))
            )
            for index, entry in enumerate(unwritten)
        ]
        kept = self._put_back_audit_events(unwritten)
        self._note_audit_outage(failure, kept)
        dropped = unwritten[kept:]
        maybe = [entry for entry in dropped if entry.in_doubt]
        if dropped and not self._count_given_up(len(dropped), answer_lost=maybe):
            self._note_audit_loss(len(dropped) - len(maybe), maybe)
        return False

    def _put_back_audit_events(self, events: list[_Buffered]) -> int:
        """Put events an outage kept out back at the queue's tail: how many it took (the
        others are lost, or may have been stored by a write whose answer was lost)."""
        queue = self._audit_queue
        for kept, entry in enumerate(events):
            try:
                queue.put_nowait(entry)
            except asyncio.QueueFull:
                return kept
            if entry.in_doubt:
                self._audit_queued_in_doubt += 1
        return len(events)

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

    def _drain_audit_queue(self) -> tuple[int, int]:
        """Empty the queue: how many events it held, and how many of those a write whose
        answer was lost may have stored."""
        taken = self._take_audit_batch()
        return len(taken), sum(entry.in_doubt for entry in taken)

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
                    dropped, maybe = self._drain_audit_queue()
                    logger.critical(
                        "Audit flush loop stopped after %d consecutive failures. Dropped %d "
                        "buffered events that could not be persisted%s. ConsoleAuditHandler "
                        "continues to capture events.",
                        max_consecutive_failures,
                        dropped - maybe,
                        _in_doubt_apart(maybe),
                    )
                    return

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
