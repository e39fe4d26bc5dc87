"""What the log of the native provider's audit trail says of writes that fail and of events it
loses: the first failed flush of an outage and the first loss at once, those after them summed
up at most once a minute and when the run ends, so that the lines' counts add up; a full queue
once per flush interval at most.

The close of the audit buffer (`AuditClose`) builds on this part, and the buffer itself
(`NativeAuditMixin`) on that.
"""

from __future__ import annotations

import logging
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING

from korva.providers.native._db_errors import failure_kind, sqlstate_of
from korva.providers.native.migrations import KORVA_SCHEMA
from korva.providers.native.mixins._audit_rows import _AUDIT_TABLE, _row_timestamp

if TYPE_CHECKING:
    import asyncio

    from korva.core.types.audit import AuditEvent
    from korva.providers.native.config import NativeConfig
    from korva.providers.native.mixins._audit_rows import _Buffered

# Every part of the audit trail logs under the name of the audit mixin's module, which is the
# name applications configure.
logger = logging.getLogger("korva.providers.native.mixins.audit")

# The failed flushes of one outage after its first are summed up in one line at most this often
# (and when writes succeed again, or the provider closes).
_OUTAGE_SUMMARY_SECONDS = 60.0


def _in_doubt_apart(maybe: int) -> str:
    """The words a loss line adds for the events counted apart from those lost: those that a
    write whose answer was lost may have stored."""
    if not maybe:
        return ""
    return f", and {maybe} more that may have been stored before their write's answer was lost"


def _where_to_look(rows: Sequence[_Buffered]) -> str:
    """What finds the `rows` in the table, for an operator to tell which were stored: their
    time range (the `timestamp` column, UTC), which other events may share, and their ids."""
    times = [_row_timestamp(row.event) for row in rows]
    return (
        f'look them up in {KORVA_SCHEMA}.{_AUDIT_TABLE} by "timestamp" (UTC) from {min(times)} '
        f"to {max(times)}, ids {', '.join(row.id for row in rows)}"
    )


def _looked_up(rows: Sequence[_Buffered]) -> str:
    """`_where_to_look` as the clause that ends a loss line ("" without rows)."""
    return f"; {_where_to_look(rows)}" if rows else ""


class _Tally:
    """A run of failures for the log (failed flushes, or events lost while writes fail and the
    queue is full): the first is logged at once, those after it counted and summed up in one
    line at most every `_OUTAGE_SUMMARY_SECONDS`, and when the run ends."""

    __slots__ = ("doubtful", "maybe", "reported", "since", "total", "unreported")

    def __init__(self, now: float, first: int, maybe: int = 0) -> None:
        self.since = self.reported = now
        self.total = first
        self.unreported = 0
        # Counted apart: events that a write whose answer was lost may have stored; and those
        # of them not reported yet.
        self.maybe = maybe
        self.doubtful: list[_Buffered] = []

    def add(self, count: int, now: float, maybe: Sequence[_Buffered] = ()) -> bool:
        """Count `count` more (and the rows `maybe` apart): whether a summary of those not yet
        reported is due."""
        self.total += count
        self.unreported += count
        self.maybe += len(maybe)
        self.doubtful.extend(maybe)
        return now - self.reported >= _OUTAGE_SUMMARY_SECONDS

    def summed_up(self, now: float) -> tuple[int, float]:
        """How many the summary reports and over how long; the next one counts from here."""
        counted, elapsed = self.unreported, now - self.reported
        self.unreported, self.doubtful, self.reported = 0, [], now
        return counted, elapsed

    @property
    def pending(self) -> bool:
        return bool(self.unreported or self.doubtful)


class _AuditOutage(_Tally):
    """The failed flushes of one outage of the audit trail (`total`), with what the last one
    met and kept, for its log lines."""

    __slots__ = ("kept", "kind", "sqlstate")

    def __init__(self, now: float, kind: str, sqlstate: str | None, kept: int) -> None:
        super().__init__(now, 1)
        self.kind, self.sqlstate, self.kept = kind, sqlstate, kept


class AuditLossLog:
    """The log lines of an audit trail's failed flushes, lost events and full queue."""

    config: NativeConfig
    _audit_queue: asyncio.Queue[AuditEvent | _Buffered]
    # While flushes fail for an outage: what the log has said of them, and of the events lost
    # meanwhile.
    _audit_outage: _AuditOutage | None
    _audit_loss: _Tally | None

    def _note_audit_queue_full(self) -> None:
        # One line per flush interval at most (and at most one a second), however many
        # events meet a full queue in between.
        now = time.monotonic()
        last = getattr(self, "_audit_full_logged_at", None)
        if last is not None and now - last < max(self.config.audit_flush_interval_seconds, 1.0):
            return
        self._audit_full_logged_at = now
        logger.warning("Audit queue full, flushing immediately")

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

    def _note_audit_loss(self, events: int, maybe: Sequence[_Buffered] = ()) -> None:
        """Count `events` lost because the queue was full while writes failed, and apart from
        them the rows `maybe` that a write whose answer was lost may have stored (named, with
        what finds them, as the close names its own): the first loss of an outage is logged at
        once; the ones after it are summed up as its failed flushes are, so that the lines'
        counts add up to every event lost."""
        now = time.monotonic()
        loss = getattr(self, "_audit_loss", None)
        if loss is None:
            self._audit_loss = _Tally(now, events, len(maybe))
            logger.error(
                "Audit events lost: %d audit events could not be kept while the database takes "
                "no writes (the audit queue is full: %d events, 10 times audit_batch_size)%s%s",
                events,
                self._audit_queue.maxsize,
                _in_doubt_apart(len(maybe)),
                _looked_up(maybe),
            )
            return
        if loss.add(events, now, maybe):
            self._report_audit_loss(loss, now)

    @staticmethod
    def _report_audit_loss(loss: _Tally, now: float) -> None:
        doubtful = loss.doubtful
        logger.error(
            "Audit events lost: %d more audit events in %.0f s could not be kept while the "
            "database takes no writes (the audit queue is full)%s%s; %d lost in all%s",
            *loss.summed_up(now),
            _in_doubt_apart(len(doubtful)),
            _looked_up(doubtful),
            loss.total,
            f", {loss.maybe} more may have been stored" if loss.maybe else "",
        )

    def _end_audit_loss(self) -> None:
        """The losses of an outage not yet reported, as it ends."""
        loss = getattr(self, "_audit_loss", None)
        if loss is None:
            return
        self._audit_loss = None
        if loss.pending:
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
