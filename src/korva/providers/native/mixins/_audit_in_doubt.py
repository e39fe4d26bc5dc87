"""The writes of the audit trail that a close cancels: their statements end on the server before
their connections go, and the rows the server may have stored all the same are looked up, so a
close counts only the events that are not in the table."""

from __future__ import annotations

import asyncio
import contextlib
from collections.abc import Sequence
from typing import TYPE_CHECKING

from sqlalchemy import String, any_, bindparam, func, select
from sqlalchemy.dialects.postgresql import ARRAY

from korva.providers.native._driver import DriverSession
from korva.providers.native.models import AuditEventModel

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncEngine

    from korva.providers.native.mixins._audit_rows import _Buffered

# How long a write cancelled by a close waits for the server to confirm that its statement was
# cancelled, before its connection is dropped all the same; the close's count of the events not
# stored is settled within the same time.
_CANCEL_CONFIRM_SECONDS = 2.0
# How long that count waits for a lock on the table (one held now, as the writes waited for):
# then it cannot tell, and counts the rows it could not look up apart from the events lost, as
# ones that may be stored (a cancelled write's statement may have finished as the cancel came).
_IN_DOUBT_LOCK_TIMEOUT = "250ms"


class _CutWrite(asyncio.CancelledError):
    """A write cancelled after its rows may have reached the server. A batch is one
    self-committing statement, which the server may finish just as the cancel comes: the ids of
    its rows (`rows`, the events as the writer took them) let the close that cancelled it count
    only what is not in the table."""

    def __init__(self, rows: Sequence[_Buffered]) -> None:
        super().__init__()
        self.rows = rows


def _rows_in_doubt(cut: BaseException) -> Sequence[_Buffered]:
    return cut.rows if isinstance(cut, _CutWrite) else ()


# Set on the error of a write whose statements reached the server before its connection was
# lost: the server may have stored its rows, and the answer never came.
_ANSWER_LOST = "korva_audit_answer_lost"


def _note_answer_lost(exc: BaseException) -> None:
    with contextlib.suppress(AttributeError, TypeError):
        setattr(exc, _ANSWER_LOST, True)


def _answer_lost(exc: BaseException | None) -> bool:
    """Whether the write that failed with `exc` may have stored its rows all the same."""
    return exc is not None and getattr(exc, _ANSWER_LOST, False) is True


# How many of the given rows are in the table.
_COUNT_STORED = (
    select(func.count())
    .select_from(AuditEventModel)
    .where(AuditEventModel.id == any_(bindparam("ids", type_=ARRAY(String))))
)


class _CancellingSession(DriverSession):
    """A driver session whose statement, when the task running it is cancelled, ends on the
    server before the connection goes: the driver sends the server a cancel request at once, and
    closing the connection waits for the server to confirm it. A connection merely dropped would
    leave the statement running on the server: waiting for a lock, then storing rows that the
    close has reported lost. `sent` tells, once the session has ended, whether it had a
    connection, so that a statement may have reached the server."""

    __slots__ = ("sent",)

    def __init__(self, engine: AsyncEngine) -> None:
        super().__init__(engine)
        self.sent = False

    async def __aexit__(self, exc_type: object, exc: BaseException | None, tb: object) -> None:
        driver = self._driver
        self.sent = self._pooled is not None
        try:
            if driver is not None and exc is not None and not isinstance(exc, Exception):
                # A close that fails or runs out of time aborts the connection itself.
                with contextlib.suppress(Exception):
                    await driver.close(timeout=_CANCEL_CONFIRM_SECONDS)
        finally:
            await super().__aexit__(exc_type, exc, tb)
