"""The close of the native provider's audit buffer: the flush loop stopped, the writes under way
and the enqueues writing inline waited for, what is left written; and, when the writes cannot
finish within `audit_close_timeout_seconds` or the close is cancelled, the writes given up (their
statements cancelled on the server too) and the events not stored counted in one line.

The audit buffer (`NativeAuditMixin`) builds on this part.
"""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Any

from sqlalchemy import text

from korva.providers.native._db_errors import failure_kind, sqlstate_of
from korva.providers.native.mixins._audit_in_doubt import (
    _CANCEL_CONFIRM_SECONDS,
    _COUNT_STORED,
    _IN_DOUBT_LOCK_TIMEOUT,
)
from korva.providers.native.mixins._audit_losses import AuditLossLog, _where_to_look, logger

if TYPE_CHECKING:
    from collections.abc import Sequence

    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from korva.providers.native.mixins._audit_rows import _Buffered


class AuditClose(AuditLossLog):
    """Closing the audit buffer, and the count of the events a close gives up on."""

    _session_factory: async_sessionmaker[AsyncSession]
    _audit_flush_task: asyncio.Task[None] | None
    # Every write of a taken batch while it runs, and the enqueues that met a full queue and
    # write batches inline: closing waits for them.
    _audit_writes: set[asyncio.Task[bool]]
    _audit_inline_writers: set[asyncio.Task[Any]]
    # While a close gives up on the writes still running: the events they did not store, and
    # those of them whose rows the server may have stored all the same.
    _audit_given_up: int | None
    _audit_in_doubt: list[_Buffered]
    # Those of them whose rows a write whose answer was lost may have stored. The close looks
    # both up, and counts them apart from the events lost when it cannot.
    _audit_answer_lost: list[_Buffered]
    # How many of the queued events a write whose answer was lost may have stored.
    _audit_queued_in_doubt: int

    if TYPE_CHECKING:

        async def _flush_audit_buffer(self) -> None: ...

        def _take_audit_batch(self) -> list[_Buffered]: ...

        def _put_back_audit_events(self, events: list[_Buffered]) -> int: ...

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
        lost, maybe = self._audit_queue_left()
        self._report_unwritten(lost, maybe)

    def _audit_queue_left(self) -> tuple[int, list[_Buffered]]:
        """The events left in the queue, which stay there: how many are surely not stored, and
        those that a write whose answer was lost may have stored."""
        if getattr(self, "_audit_queue", None) is None:
            return 0, []
        # Taken and put back in one go (nothing else runs in between): the queue stays as it
        # was, its events now with the ids of their rows.
        left = self._take_audit_batch()
        self._put_back_audit_events(left)
        maybe = [entry for entry in left if entry.in_doubt]
        return len(left) - len(maybe), maybe

    @staticmethod
    def _report_unwritten(lost: int, maybe: Sequence[_Buffered], why: str | None = None) -> None:
        """The close's lines of the events it could not write: those lost, and apart from them
        those that may be in the table though it cannot tell, with what finds their rows."""
        because = f" ({why})" if why else ""
        if lost:
            logger.error(
                "Audit events lost: %d audit events could not be written before the provider "
                "closed%s",
                lost,
                because,
            )
        if maybe:
            logger.error(
                "Audit events in doubt: %d audit events may have been stored before their "
                "write's answer was lost; the provider closed before it could tell%s; %s",
                len(maybe),
                because,
                _where_to_look(maybe),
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
            self._audit_answer_lost = []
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
                # Each once, whichever way it came to be in doubt.
                doubtful = list(
                    {e.id: e for e in (*self._audit_in_doubt, *self._audit_answer_lost)}.values()
                )
                stored: int | None = 0
                try:
                    stored = await self._count_stored(doubtful, settled_by)
                except asyncio.CancelledError:
                    cancelled = True
                given_up = self._audit_given_up or 0
                maybe: list[_Buffered] = []
                if stored is None:
                    # Not told: the rows of a cancelled write that the server may have finished
                    # as the cancel came, and of a write whose answer was lost, are counted
                    # apart from the events lost, with what finds them.
                    lost, maybe = given_up - len(doubtful), doubtful
                else:
                    lost = given_up - stored
                queued_lost, queued_maybe = self._audit_queue_left()
                lost += queued_lost
                maybe += queued_maybe
        finally:
            if counting:
                self._audit_given_up = None
                self._audit_in_doubt = []
                self._audit_answer_lost = []
        if counting:
            self._end_audit_outage()
            self._report_unwritten(lost, maybe, why)
        if cancelled:
            raise asyncio.CancelledError

    async def _count_stored(self, rows: list[_Buffered], deadline: float) -> int | None:
        """How many of the `rows` are in the table: rows of cancelled writes, whose statements
        the server has ended by now, one way or the other, and of writes whose answer was lost.
        None when that cannot be told by `deadline` (loop time): a server out of reach, or the
        table still locked."""
        if not rows:
            return 0
        ids = [row.id for row in rows]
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
            return None
        return int(found or 0)

    def _count_given_up(
        self,
        events: int,
        in_doubt: Sequence[_Buffered] = (),
        answer_lost: Sequence[_Buffered] = (),
    ) -> bool:
        """Count `events` not stored with those of the close giving up on its writes, the rows
        `in_doubt` (of a cancelled write) and `answer_lost` (of a write whose answer was lost)
        of them being ones the server may have stored all the same (the close looks them up);
        False when no close is giving up (the caller reports its loss itself)."""
        given_up = getattr(self, "_audit_given_up", None)
        if given_up is None:
            return False
        self._audit_given_up = given_up + events
        self._audit_in_doubt.extend(in_doubt)
        self._audit_answer_lost.extend(answer_lost)
        return True

    def _report_cut_write(self, events: int, in_doubt: Sequence[_Buffered] = ()) -> None:
        """A write cancelled before it stored its last `events` events; the server may have
        stored the rows `in_doubt` of them all the same (a close that gives up looks them up)."""
        if self._count_given_up(events, in_doubt):
            return
        if in_doubt:
            logger.error(
                "Audit events lost: write of %d audit events cancelled; the server may have "
                "stored them as the cancel came",
                events,
            )
            return
        logger.error("Audit events lost: write of %d audit events cancelled", events)
