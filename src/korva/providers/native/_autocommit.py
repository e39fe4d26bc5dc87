"""The provider's engine in autocommit mode, for single statements run through SQLAlchemy (the
request path's own statements run on the driver, see `_driver`).

A statement run through it costs one round trip: no BEGIN before it and no ROLLBACK when the
connection goes back to the pool. It shares the provider's pool, its error handling and the
invalidation of broken connections.

Statements for it are built on `schema_table` copies, which name the schema themselves: the
engine's schema translation map would otherwise rewrite the SQL text at every execution.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, cast

from sqlalchemy import MetaData, Table

from korva.providers.native.migrations import KORVA_SCHEMA

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncEngine

__all__ = ["autocommit_engine", "schema_table"]

_QUALIFIED = MetaData()


def schema_table(table: Table) -> Table:
    """A copy of ``table`` qualified with the native schema (one copy per table)."""
    key = f"{KORVA_SCHEMA}.{table.name}"
    existing = _QUALIFIED.tables.get(key)
    if existing is not None:
        return existing
    return table.to_metadata(_QUALIFIED, schema=KORVA_SCHEMA)


def autocommit_engine(provider: object) -> AsyncEngine | None:
    """The autocommit view of ``provider``'s engine, or None when its session factory is not
    bound to that engine (a replaced factory must see every statement)."""
    found = getattr(provider, "_engine", None)
    factory = getattr(provider, "_session_factory", None)
    if found is None or getattr(factory, "kw", {}).get("bind") is not found:
        return None
    engine = cast("AsyncEngine", found)
    cached: tuple[AsyncEngine, AsyncEngine] | None = getattr(
        provider, "_autocommit_engine_cache", None
    )
    if cached is not None and cached[0] is engine:
        return cached[1]
    view = engine.execution_options(isolation_level="AUTOCOMMIT", schema_translate_map=None)
    provider._autocommit_engine_cache = (engine, view)  # type: ignore[attr-defined]
    return view
