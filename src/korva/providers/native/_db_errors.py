"""Classify database constraint failures by SQLSTATE and constraint name.

SQLAlchemy wraps the driver's error: ``IntegrityError.orig`` is the DB-API error, and behind it
(its ``driver_exception`` or ``__cause__``) sits the driver's own exception. The SQLSTATE and the
constraint name are read from whichever of them carries them, never from the message text, which
quotes user data:

- asyncpg: ``sqlstate`` and ``constraint_name`` on the driver exception;
- SQLAlchemy's asyncpg adapter: ``sqlstate`` / ``pgcode`` on ``orig``;
- psycopg2: ``pgcode`` and ``diag.constraint_name``; psycopg 3: ``sqlstate`` and ``diag``.

API (stable):

- ``constraint_violation(exc) -> ConstraintViolation | None``: for an error of SQLSTATE class 23
  (integrity constraint violation), the pair ``(sqlstate, constraint_name)``; the name is None when
  the driver did not report one (a NOT NULL violation names none). None for anything else.
- ``is_violation(exc, sqlstate, *constraint_names) -> bool``: whether ``exc`` is a violation of
  that SQLSTATE and, when names are given, of one of those constraints.
- ``sqlstate_of(exc) -> str | None``: the SQLSTATE of any database error behind ``exc``.
- ``is_connectivity_error(exc) -> bool``: whether ``exc`` says the database could not be reached
  (a lost or refused connection, the pool's checkout timeout), as opposed to a statement or data
  fault.
- ``@unavailable_on_outage(message)``: a coroutine function whose connectivity errors reach its
  caller as ``ProviderUnavailableError(message)`` (the driver's error as its cause); every other
  error passes unchanged.
- The SQLSTATE constants below.
"""

from __future__ import annotations

import functools
from collections.abc import Awaitable, Callable
from typing import NamedTuple

from korva.core.exceptions import ProviderUnavailableError

__all__ = [
    "CHECK_VIOLATION",
    "EXCLUSION_VIOLATION",
    "FOREIGN_KEY_VIOLATION",
    "NOT_NULL_VIOLATION",
    "UNIQUE_VIOLATION",
    "ConstraintViolation",
    "constraint_violation",
    "is_connectivity_error",
    "is_violation",
    "sqlstate_of",
    "unavailable_on_outage",
]

NOT_NULL_VIOLATION = "23502"
FOREIGN_KEY_VIOLATION = "23503"
UNIQUE_VIOLATION = "23505"
CHECK_VIOLATION = "23514"
EXCLUSION_VIOLATION = "23P01"

_INTEGRITY_CLASS = "23"
# Bounds the walk along orig / driver_exception / __cause__ links.
_MAX_LINKS = 8


class ConstraintViolation(NamedTuple):
    sqlstate: str
    constraint_name: str | None


def _text_attr(obj: object, name: str) -> str | None:
    value = getattr(obj, name, None)
    return value if isinstance(value, str) and value else None


def _candidates(exc: BaseException) -> list[object]:
    seen: list[object] = []
    pending: list[object] = [exc]
    while pending and len(seen) < _MAX_LINKS:
        current = pending.pop(0)
        if current is None or any(current is s for s in seen):
            continue
        seen.append(current)
        for attr in ("orig", "driver_exception", "__cause__"):
            try:
                linked = getattr(current, attr, None)
            except Exception:  # noqa: BLE001 - SQLAlchemy's driver_exception raises without orig
                continue
            if isinstance(linked, BaseException):
                pending.append(linked)
    return seen


def sqlstate_of(exc: BaseException) -> str | None:
    """The five-character SQLSTATE of the database error behind ``exc``, or None."""
    for candidate in _candidates(exc):
        found = _text_attr(candidate, "sqlstate") or _text_attr(candidate, "pgcode")
        if found is None:
            found = _text_attr(getattr(candidate, "diag", None), "sqlstate")
        if found is not None:
            return found
    return None


def constraint_violation(exc: BaseException) -> ConstraintViolation | None:
    """The SQLSTATE and constraint name of an integrity violation, or None."""
    sqlstate: str | None = None
    constraint: str | None = None
    for candidate in _candidates(exc):
        if sqlstate is None:
            sqlstate = _text_attr(candidate, "sqlstate") or _text_attr(candidate, "pgcode")
            if sqlstate is None:
                sqlstate = _text_attr(getattr(candidate, "diag", None), "sqlstate")
        if constraint is None:
            constraint = _text_attr(candidate, "constraint_name")
            if constraint is None:
                constraint = _text_attr(getattr(candidate, "diag", None), "constraint_name")
    if sqlstate is None or not sqlstate.startswith(_INTEGRITY_CLASS):
        return None
    return ConstraintViolation(sqlstate, constraint)


def is_violation(exc: BaseException, sqlstate: str, *constraint_names: str) -> bool:
    """Whether ``exc`` is a violation of ``sqlstate`` (and of one of the named constraints)."""
    found = constraint_violation(exc)
    if found is None or found.sqlstate != sqlstate:
        return False
    return not constraint_names or found.constraint_name in constraint_names


def is_connectivity_error(exc: BaseException) -> bool:
    """Whether ``exc`` means the database was out of reach rather than that a statement failed.

    SQLAlchemy's OperationalError and InterfaceError, any DB-API error raised on a connection
    that SQLAlchemy then invalidated, the pool's checkout timeout, and the socket level errors
    (refused or reset connections, timeouts) raised while connecting.
    """
    from sqlalchemy import exc as sa_exc

    if isinstance(exc, sa_exc.DBAPIError):
        return exc.connection_invalidated or isinstance(
            exc, sa_exc.OperationalError | sa_exc.InterfaceError
        )
    # asyncio.TimeoutError is TimeoutError, and ConnectionError an OSError.
    return isinstance(exc, sa_exc.TimeoutError | OSError)


def unavailable_on_outage[**P, R](
    message: str,
) -> Callable[[Callable[P, Awaitable[R]]], Callable[P, Awaitable[R]]]:
    """Report an outage met by the decorated coroutine function as ``ProviderUnavailableError``.

    A check on the request path must not answer "no such credential" (or let the driver's own
    error out) when it could not ask the database at all.
    """

    def decorate(operation: Callable[P, Awaitable[R]]) -> Callable[P, Awaitable[R]]:
        @functools.wraps(operation)
        async def run(*args: P.args, **kwargs: P.kwargs) -> R:
            try:
                return await operation(*args, **kwargs)
            except Exception as exc:
                if is_connectivity_error(exc):
                    raise ProviderUnavailableError(message) from exc
                raise

        return run

    return decorate
