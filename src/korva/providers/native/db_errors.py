"""What the database driver says about a failed statement: its SQLSTATE and constraint name.

Read from the driver's own error behind SQLAlchemy's (``orig``, its cause, its diagnostics),
never from the message text, which can hold user data.
"""

from __future__ import annotations

from collections.abc import Iterator

__all__ = ["constraint_name_of", "sqlstate_of"]


def _driver_errors(exc: BaseException) -> Iterator[object]:
    seen: set[int] = set()
    pending: list[object | None] = [exc]
    while pending:
        current = pending.pop(0)
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        yield current
        pending.append(getattr(current, "orig", None))
        pending.append(getattr(current, "__cause__", None))


def sqlstate_of(exc: BaseException) -> str | None:
    """The five-character SQLSTATE of the driver error behind `exc`, or None."""
    for error in _driver_errors(exc):
        for attribute in ("sqlstate", "pgcode"):
            value = getattr(error, attribute, None)
            if isinstance(value, str) and value:
                return value
        diag = getattr(error, "diag", None)
        value = getattr(diag, "sqlstate", None)
        if isinstance(value, str) and value:
            return value
    return None


def constraint_name_of(exc: BaseException) -> str | None:
    """The name of the constraint that the driver error behind `exc` reports, or None."""
    for error in _driver_errors(exc):
        value = getattr(error, "constraint_name", None)
        if isinstance(value, str) and value:
            return value
        diag = getattr(error, "diag", None)
        value = getattr(diag, "constraint_name", None)
        if isinstance(value, str) and value:
            return value
    return None
