"""Small database helpers shared by the native stores."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, cast

if TYPE_CHECKING:
    from sqlalchemy.engine import CursorResult


def affected_rows(result: object) -> int:
    """Rows an UPDATE statement changed (the result of a DML statement carries the count)."""
    return cast("CursorResult[Any]", result).rowcount or 0


def storable_text(value: object) -> bool:
    """Whether `value` is text that a PostgreSQL text column could hold.

    PostgreSQL text cannot hold NUL and lone surrogates have no UTF-8 form: no stored key or
    identifier is like that, so a lookup treats such input as unknown rather than letting it
    become a database or codec error.
    """
    if not isinstance(value, str) or "\x00" in value:
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True
