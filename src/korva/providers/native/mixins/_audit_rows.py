"""The rows of the audit trail's table: an event's column values, its text made storable, and the
id its row keeps from the moment the writer takes the event."""

from __future__ import annotations

import json
import os
import re
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any, NamedTuple, cast

from sqlalchemy import Table, bindparam
from sqlalchemy.dialects.postgresql import insert

from korva.core._unfit_text import UNFIT_TEXT
from korva.providers.native._driver import DriverStatement, schema_table
from korva.providers.native.models import AuditEventModel, generate_uuid

if TYPE_CHECKING:
    from korva.core.types.audit import AuditEvent


class _Buffered(NamedTuple):
    """An event taken by the audit writer, with the id of its row. The id is given once, before
    the event's first write: a write whose answer was lost may have stored the row all the same,
    and every later write of the event (one by one after a failed batch, the next try after an
    outage, for which it is put back into the queue as it is) names the same id, which is not
    stored twice."""

    id: str
    event: AuditEvent
    # A write of it may have stored its row, its answer lost with its connection: until a
    # later write settles it, the event is not counted as lost but as one that may be stored.
    in_doubt: bool = False


# The variant bits of a version 4 id set on its seventeenth hex digit (RFC 9562: 10xx).
_VARIANT = {digit: "89ab"[int(digit, 16) & 3] for digit in "0123456789abcdef"}


def _row_ids(count: int) -> list[str]:
    """`count` new random ids in the text form of `generate_uuid` (version 4), from one read of
    the system's random source: a third of what as many `uuid.uuid4()` cost."""
    digits = os.urandom(16 * count).hex()
    return [
        f"{digits[i : i + 8]}-{digits[i + 8 : i + 12]}-4{digits[i + 13 : i + 16]}-"
        f"{_VARIANT[digits[i + 16]]}{digits[i + 17 : i + 20]}-{digits[i + 20 : i + 32]}"
        for i in range(0, 32 * count, 32)
    ]


def _with_row_ids(taken: list[AuditEvent | _Buffered]) -> list[_Buffered]:
    """The entries taken from the audit queue, each with the id of its row: a new one for an
    event taken for the first time (the request that emitted it spent nothing on it), its own
    for one put back after a failed write."""
    fresh = iter(_row_ids(sum(1 for entry in taken if not isinstance(entry, _Buffered))))
    return [
        entry if isinstance(entry, _Buffered) else _Buffered(next(fresh), entry) for entry in taken
    ]


_TABLE = cast(Table, AuditEventModel.__table__)
# Rows per insert statement of a batch write.
_INSERT_CHUNK_ROWS = 50
# Every insert skips a row whose id is stored already. The driver's COPY of a batch cannot: it
# fails whole on one, and its events are then written one by one.
_INSERT_AUDIT_ROW = insert(_TABLE).on_conflict_do_nothing(index_elements=[_TABLE.c.id])
_AUDIT_TABLE = AuditEventModel.__tablename__

# The widths of the text columns of a row.
_WIDTHS: dict[str, int | None] = {
    column.name: getattr(column.type, "length", None)
    for column in cast(Table, AuditEventModel.__table__).columns
}


def _escape(match: re.Match[str]) -> str:
    return f"\\u{ord(match.group()):04x}"


def _storable_text(value: str, width: int | None) -> str:
    escaped = UNFIT_TEXT.sub(_escape, value)
    return escaped if width is None else escaped[:width]


def _make_storable(row: dict[str, Any]) -> dict[str, Any]:
    """The row with its text made storable, in place.

    A NUL or a lone surrogate is written as the JSON escape of its code point ("\\u0000",
    "\\udc80"), as `details_json` already shows such characters, so a row reads the same in
    every column; text longer than its column (an identifier a caller made up, say) is cut to
    the column's width. Whatever text an event carries, the event is stored, and never holds up
    the events written with it. Rows of ordinary text (all but a hostile few) are only scanned.
    """
    for column, value in row.items():
        if not isinstance(value, str):
            continue
        width = _WIDTHS[column]
        too_wide = width is not None and len(value) > width
        if too_wide or UNFIT_TEXT.search(value):
            row[column] = _storable_text(value, width)
    return row


def _row_timestamp(event: AuditEvent) -> datetime:
    """The event's time as its row's `timestamp` column holds it: naive UTC."""
    timestamp = event.timestamp
    if timestamp.tzinfo is not None:
        # Convert first: dropping the zone of a non-UTC time would store the wrong instant.
        timestamp = timestamp.astimezone(UTC).replace(tzinfo=None)
    return timestamp


def _audit_event_to_row(event: AuditEvent, row_id: str | None = None) -> dict[str, Any]:
    """The column values of the row of `audit_events` for the event, its text made storable
    (`_make_storable`): the row `row_id`, or a new one."""
    return _make_storable(
        {
            "id": row_id or generate_uuid(),
            "event_type": event.event_type,
            "severity": event.severity,
            "timestamp": _row_timestamp(event),
            "user_id": event.user_id,
            "organization_id": event.organization_id,
            "provider_type": event.provider_type,
            "provider_id": event.provider_id,
            "ip_address": event.ip_address,
            "user_agent": event.user_agent or None,
            "resource_id": event.resource_id,
            # ASCII JSON: every character beyond ASCII, NUL included, is written as an escape.
            "details_json": json.dumps(event.details) if event.details else None,
            "error_code": event.error_code,
            "message": event.message,
            "trace_id": event.trace_id,
            "span_id": event.span_id,
        }
    )


# The columns of a row, in the order _audit_event_to_row gives them.
_AUDIT_COLUMNS = (
    "id",
    "event_type",
    "severity",
    "timestamp",
    "user_id",
    "organization_id",
    "provider_type",
    "provider_id",
    "ip_address",
    "user_agent",
    "resource_id",
    "details_json",
    "error_code",
    "message",
    "trace_id",
    "span_id",
)

# One row on the driver, skipped when its id is stored already.
_INSERT_ONE_ROW = DriverStatement(
    insert(schema_table(_TABLE))
    .values({column: bindparam(column) for column in _AUDIT_COLUMNS})
    .on_conflict_do_nothing(index_elements=["id"])
)


def _audit_event_to_model(event: AuditEvent) -> AuditEventModel:
    """One unsaved row of `audit_events` for the event."""
    return AuditEventModel(**_audit_event_to_row(event))
