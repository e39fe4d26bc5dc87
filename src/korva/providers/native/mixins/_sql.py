"""Small database helpers shared by the native stores."""

from __future__ import annotations

import functools
from collections.abc import Callable, Coroutine, Mapping
from typing import TYPE_CHECKING, Any, TypeVar, cast

from korva.providers.native.utils import storable_text as _storable

if TYPE_CHECKING:
    from sqlalchemy.engine import CursorResult

F = TypeVar("F", bound=Callable[..., Coroutine[Any, Any, Any]])


def affected_rows(result: object) -> int:
    """Rows an UPDATE statement changed (the result of a DML statement carries the count)."""
    return cast("CursorResult[Any]", result).rowcount or 0


def storable_text(value: object) -> bool:
    """Whether `value` is text that a PostgreSQL text column could hold (None is not).

    No stored key or identifier holds NUL or a lone surrogate, so a lookup treats such input as
    unknown rather than letting it become a database or codec error.
    """
    return isinstance(value, str) and _storable(value)


def unfit_field(model: Any, values: Mapping[str, object]) -> tuple[str, str] | None:
    """The first of ``values`` (keyed by column name of ``model``'s table) that its column cannot
    hold, with the reason in words; None when every value fits.

    Text longer than the column's width, or holding a NUL or a lone surrogate, would otherwise
    surface as a driver error instead of an answer that names the field.
    """
    columns = model.__table__.c
    for field, value in values.items():
        if not isinstance(value, str):
            continue
        if not _storable(value):
            return field, f"{field} contains characters that cannot be stored"
        width = getattr(columns[field].type, "length", None)
        if width is not None and len(value) > width:
            return field, f"{field} must be at most {width} characters"
    return None


def refuse_unfit(model: Any, values: Mapping[str, object], names: Mapping[str, str] = {}) -> None:
    """Raise the store's ValidationError naming the first of ``values`` (keyed by column name,
    columns of other tables ignored) that its column cannot hold; ``names`` gives the caller's
    name of a column where the two differ."""
    from korva.core.exceptions import ValidationError

    columns = model.__table__.c
    unfit = unfit_field(model, {k: v for k, v in values.items() if k in columns})
    if unfit is None:
        return
    column, reason = unfit
    field = names.get(column, column)
    raise ValidationError(reason.replace(column, field, 1), details={"field": field})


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
