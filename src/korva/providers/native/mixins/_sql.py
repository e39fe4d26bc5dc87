"""Small database helpers shared by the native stores, and the rule that keeps text a column
cannot hold away from the database.

Text with a NUL or a lone surrogate, or longer than its column, would otherwise reach the driver
and come back as an error whose text quotes the statement. Operations declare which of their
arguments are written (`refuse`: refused, naming the field) and which name a stored row
(`unknown`: answered as for a row that does not exist), and `checks_text` answers for them
before the operation runs.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable, Coroutine, Mapping
from typing import TYPE_CHECKING, Any, TypeVar, cast

from sqlalchemy import Select, func, select

from korva.core._unfit_text import holds_unfit_text
from korva.providers.native.utils import storable_text as _storable

if TYPE_CHECKING:
    from sqlalchemy.engine import CursorResult

F = TypeVar("F", bound=Callable[..., Coroutine[Any, Any, Any]])


def hold_row(model: Any, row_id: str) -> Select[Any]:
    """The row's id, locked until the transaction ends against its deletion (and a change of
    its key); no row when there is none. A deletion under way is waited for, and at read
    committed its outcome is what the statement sees."""
    return select(model.id).where(model.id == row_id).with_for_update(read=True, key_share=True)


def affected_rows(result: object) -> int:
    """Rows an UPDATE statement changed (the result of a DML statement carries the count)."""
    return cast("CursorResult[Any]", result).rowcount or 0


def storable_text(value: object) -> bool:
    """Whether `value` is text that a PostgreSQL text column could hold (None is not).

    No stored key or identifier holds NUL or a lone surrogate, so a lookup treats such input as
    unknown rather than letting it become a database or codec error.
    """
    return isinstance(value, str) and _storable(value)


# -- what a value is written into ------------------------------------------------------------


class _Kind:
    def __init__(self, name: str) -> None:
        self._name = name

    def __repr__(self) -> str:
        return self._name


# A list or mapping kept as JSON text (keys and nested values included): JSON escapes would let
# the column take any text, but a lone surrogate is no character (it has no UTF-8 form, so no
# record holding it could be sent or logged), and a NUL is refused as in every other column.
JSON = _Kind("JSON")
# Text kept without a width (unbounded, hashed or encrypted): it must have a UTF-8 form.
TEXT = _Kind("TEXT")

# A column (a model attribute or a table column), or one of the kinds above.
Target = Any
_UNSTORABLE = "contains characters that cannot be stored"


def _width(target: Target) -> int | None:
    column_type = getattr(target, "type", None)
    return getattr(column_type, "length", None)


def unfit_reason(value: object, target: Target) -> str | None:
    """Why ``target`` cannot hold ``value`` (in words, without the field's name), or None when
    it can. None and values that are not text pass; a list of texts is judged item by item."""
    if value is None:
        return None
    if target is JSON:
        return _UNSTORABLE if holds_unfit_text(value) else None
    if isinstance(value, list | tuple):
        for item in value:
            reason = unfit_reason(item, target)
            if reason is not None:
                return reason
        return None
    if not isinstance(value, str):
        return None
    if not _storable(value):
        return _UNSTORABLE
    width = _width(target)
    if width is not None and len(value) > width:
        return f"must be at most {width} characters"
    return None


def unfit_field(model: Any, values: Mapping[str, object]) -> tuple[str, str] | None:
    """The first of ``values`` (keyed by column name of ``model``'s table) that its column cannot
    hold, with the reason in words; None when every value fits."""
    columns = model.__table__.c
    for field, value in values.items():
        if isinstance(value, str):
            reason = unfit_reason(value, columns[field])
            if reason is not None:
                return field, f"{field} {reason}"
    return None


def refuse_unfit(model: Any, values: Mapping[str, object], names: Mapping[str, str] = {}) -> None:
    """Raise the store's ValidationError naming the first of ``values`` (keyed by column name,
    columns of other tables ignored) that its column cannot hold; ``names`` gives the caller's
    name of a column where the two differ."""
    columns = model.__table__.c
    unfit = unfit_field(model, {k: v for k, v in values.items() if k in columns})
    if unfit is None:
        return
    column, reason = unfit
    field = names.get(column, column)
    raise _validation_error(reason.replace(column, field, 1), field)


# The largest row count PostgreSQL takes for OFFSET and LIMIT (a bigint).
_MAX_PAGE_BOUND = 2**63 - 1


def check_paging(**bounds: object) -> None:
    """Refuse a page bound (``offset=...``, ``limit=...``) that is not a whole number from 0 to
    PostgreSQL's largest, naming the argument, before the database refuses it in its own
    words. None (no bound) passes."""
    for name, value in bounds.items():
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise _validation_error(f"{name} must be a non-negative integer", name)
        if value > _MAX_PAGE_BOUND:
            raise _validation_error(f"{name} must be at most {_MAX_PAGE_BOUND}", name)


def _validation_error(message: str, field: str) -> Exception:
    from korva.core.exceptions import ValidationError

    return ValidationError(message, details={"field": field})


def shown(value: object) -> object:
    """Text as a log or a message may show it: a NUL or a lone surrogate written as its escape,
    everything else unchanged."""
    if not isinstance(value, str) or _storable(value):
        return value
    escaped = value.encode("utf-8", "backslashreplace").decode("utf-8")
    return escaped.replace("\x00", "\\x00")


# -- the guard of an operation ---------------------------------------------------------------

# The answer for an argument that names no row: given the provider, the call's arguments (the
# keys' texts as `shown` gives them, for the answer's message) and the key's path; it returns
# the answer or raises it, and may be a coroutine.
Answer = Callable[[Any, Mapping[str, Any], str], Any]


def _at(arguments: object, path: str) -> Any:
    value: Any = arguments
    for step in path.split("."):
        if value is None:
            return None
        value = value.get(step) if isinstance(value, Mapping) else getattr(value, step, None)
    return value


def _field(path: str, target: Any) -> tuple[str, Target]:
    # A target may carry the caller's name of the field: (column, "user_id").
    if isinstance(target, tuple):
        return target[1], target[0]
    return path.rsplit(".", 1)[-1], target


def refusal(fields: Mapping[str, Target], arguments: object) -> tuple[str, str] | None:
    """The first of ``fields`` (paths such as "user_data.first_name" into the arguments, a
    mapping or a record, each with its target) whose value cannot be stored: the field's name
    and the message; None when all fit."""
    for path, target in fields.items():
        field, column = _field(path, target)
        reason = unfit_reason(_at(arguments, path), column)
        if reason is not None:
            return field, f"{field} {reason}"
    return None


def under(prefix: str, fields: Mapping[str, Target]) -> dict[str, Target]:
    """``fields`` (paths within one argument) as paths from the operation's arguments."""
    return {f"{prefix}.{path}": target for path, target in fields.items()}


def checks_text(
    *,
    refuse: Mapping[str, Target] = {},
    unknown: Mapping[str, Target] = {},
    answer: Answer | None = None,
    result: bool = False,
) -> Callable[[F], F]:
    """Answer for text an operation would hand to the database where its column cannot hold it.

    ``refuse`` names the arguments that are written (paths into the arguments, each with its
    column, `JSON` or `TEXT`): the first that does not fit is refused naming the field, as a
    ValidationError, or with ``result`` as a VALIDATION_ERROR result. ``unknown`` names the
    arguments that name a stored row (a list names several): one that no row can hold is
    answered by ``answer``, the operation's own answer for a row that does not exist. Refusals
    come first, then the answers in the order given.
    """

    if unknown and answer is None:
        raise TypeError("an operation that takes keys gives its answer for an unknown row")

    def decorate(operation: F) -> F:
        signature = inspect.signature(operation)
        keys = {path.split(".", 1)[0] for path in unknown}

        @functools.wraps(operation)
        async def run(*args: Any, **kwargs: Any) -> Any:
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            arguments = bound.arguments
            refused = refusal(refuse, arguments)
            if refused is not None:
                field, message = refused
                if result:
                    from korva.core.types.result import ErrorCode, Result

                    failed: Result[Any] = Result.err_from_code(
                        ErrorCode.VALIDATION_ERROR, message, details={"field": field}
                    )
                    return failed
                raise _validation_error(message, field)
            for path, target in unknown.items():
                if unfit_reason(_at(arguments, path), target) is None:
                    continue
                visible = {
                    name: shown(value) if name in keys else value
                    for name, value in arguments.items()
                }
                answered = cast(Answer, answer)(args[0], visible, path)
                if inspect.isawaitable(answered):
                    answered = await answered
                return answered
            return await operation(*args, **kwargs)

        return cast(F, run)

    return decorate


def unknown_for_unstorable(answer: Callable[[], Any]) -> Callable[[F], F]:
    """For a look-up keyed by outside input: text that no column can hold (a NUL, a lone
    surrogate) names nothing, so the look-up answers ``answer()``, its own "nothing found",
    without reaching the database. The decorated coroutine keeps its own type, so the class
    still matches its protocol for every type checker."""

    def decorate(lookup: F) -> F:
        @functools.wraps(lookup)
        async def run(*args: Any, **kwargs: Any) -> Any:
            for value in (*args[1:], *kwargs.values()):
                if isinstance(value, str) and not _storable(value):
                    return answer()
            return await lookup(*args, **kwargs)

        return cast(F, run)

    return decorate


def database_clock() -> Any:
    """The database's clock, as the naive UTC time the store keeps: the one clock that stamps
    when a membership began, when an agent was registered and when a delegation began, whatever
    the workers' own clocks. Read as the statement runs (not at its transaction's start), so it
    is never before a row the statement sees was committed."""
    return func.timezone("UTC", func.clock_timestamp())
