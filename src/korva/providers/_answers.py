"""How the providers over an outside service (Keycloak, Stack Auth) read the records it answers.

A record korva cannot read (a field of the wrong type or shape, a value out of range, a record
without the id that names it) is the service's fault, not the caller's: it is answered as an
outage, `ProviderUnavailableError` with a fixed message that names the service and what it
answered, and logged once at ERROR with the kind of fault. Neither carries a value of the
record, which may hold anything the service was given. Fields that are missing keep the
defaults their readers give them.

Each provider names what it reads in a module of its own (`_answers`), whose readers are the one
way its records reach the mappers.
"""

from __future__ import annotations

import functools
import logging
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from datetime import UTC, datetime
from typing import Any

from pydantic import ValidationError

from korva.core.exceptions import ProviderUnavailableError

# What reading a record may raise. A body too deeply nested is a RecursionError of the decoder.
_FAULTS = (
    TypeError,
    ValueError,
    LookupError,
    AttributeError,
    ArithmeticError,
    OSError,
    RecursionError,
)

# What decoding a body that is no JSON (or no JSON the decoder can hold) raises.
UNDECODABLE = (ValueError, RecursionError)


def error_code(header: str | None, body: Callable[[], Any], key: str, form: re.Pattern[str]) -> str:
    """The service's code of an error answer, for its log line: the `header` given, else the
    JSON body's `key`, when it has the code's `form`; else "no error code". The body itself is
    never logged: its description may echo what the request sent (a name, a token, a key)."""
    code: Any = header
    if code is None:
        try:
            answer = body()
        except UNDECODABLE:
            answer = None
        code = answer.get(key) if isinstance(answer, dict) else None
    return code if isinstance(code, str) and form.fullmatch(code) else "no error code"


class Unreadable(ValueError):
    """A record a reader refuses; `kind` says what was wrong, never with a value."""

    def __init__(self, kind: str) -> None:
        super().__init__(kind)
        self.kind = kind


@dataclass(frozen=True)
class Kind:
    """What a field must hold: `name` for the log, `test` of a value that is not null."""

    name: str
    test: Callable[[Any], bool]


def _is_number(value: Any) -> bool:
    return isinstance(value, int | float) and not isinstance(value, bool)


def _is_time(value: Any, scale: float, tz: Any) -> bool:
    if not _is_number(value):
        return False
    try:
        datetime.fromtimestamp(value / scale, tz)
    except (OverflowError, OSError, ValueError):
        return False
    return True


TEXT = Kind("text", lambda value: isinstance(value, str))
FLAG = Kind("a boolean", lambda value: isinstance(value, bool))
OBJECT = Kind("an object", lambda value: isinstance(value, Mapping))
LIST = Kind("a list", lambda value: isinstance(value, list))
TEXTS = Kind(
    "a list of texts",
    lambda value: isinstance(value, list) and all(isinstance(item, str) for item in value),
)
OBJECTS = Kind(
    "a list of objects",
    lambda value: isinstance(value, list) and all(isinstance(item, Mapping) for item in value),
)
# The times are read as their mappers read them: milliseconds in local time, seconds in UTC.
MILLIS = Kind("a time in milliseconds", lambda value: _is_time(value, 1000.0, None))
SECONDS = Kind("a time in seconds", lambda value: _is_time(value, 1.0, UTC))


def expect(value: Any, kind: Kind, field: str) -> None:
    """Refuse `value` of `field` unless it is null (missing) or `kind`."""
    if value is not None and not kind.test(value):
        raise Unreadable(f"{field} is not {kind.name}")


def require(value: Any, kind: Kind, field: str) -> None:
    """Refuse `value` of `field` unless it is a `kind` that is not empty."""
    if value is None or value == "":
        raise Unreadable(f"{field} is missing")
    expect(value, kind, field)


def _kind(exc: BaseException) -> str:
    if isinstance(exc, Unreadable):
        return exc.kind
    if isinstance(exc, ValidationError):
        # The record's own field names and error types: nothing of the input.
        refused = sorted(
            {
                f"{error['loc'][0] if error['loc'] else '-'} ({error['type']})"
                for error in exc.errors()
            }
        )
        return f"{exc.title} refused " + ", ".join(refused)
    return type(exc).__name__


def reads[**P, R](
    logger: logging.Logger,
    service: str,
    what: str,
    faults: tuple[type[BaseException], ...] = _FAULTS,
) -> Callable[[Callable[P, R]], Callable[P, R]]:
    """A reader of `what` that `service` answered: any of its `faults` (by default any fault of
    reading it) is logged once and raised as ProviderUnavailableError("{service} answered
    {what} that could not be read"); any other exception leaves as it is."""
    message = f"{service} answered {what} that could not be read"

    def decorate(read: Callable[P, R]) -> Callable[P, R]:
        @functools.wraps(read)
        def reader(*args: P.args, **kwargs: P.kwargs) -> R:
            try:
                return read(*args, **kwargs)
            except faults as exc:
                logger.error("%s: %s", message, _kind(exc))
                # No cause: its text may quote the record.
                raise ProviderUnavailableError(message) from None

        return reader

    return decorate
