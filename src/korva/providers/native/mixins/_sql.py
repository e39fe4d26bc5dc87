"""Small database helpers shared by the native stores."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, cast

from korva.providers.native.utils import storable_text as _storable

if TYPE_CHECKING:
    from sqlalchemy.engine import CursorResult


def affected_rows(result: object) -> int:
    """Rows an UPDATE statement changed (the result of a DML statement carries the count)."""
    return cast("CursorResult[Any]", result).rowcount or 0


def storable_text(value: object) -> bool:
    """Whether `value` is text that a PostgreSQL text column could hold (None is not).

    No stored key or identifier holds NUL or a lone surrogate, so a lookup treats such input as
    unknown rather than letting it become a database or codec error.
    """
    return isinstance(value, str) and _storable(value)
