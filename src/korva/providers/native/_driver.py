"""The request path's statements on the driver: prepared once per connection and run on asyncpg
directly, on a connection taken from the provider's own pool.

On the request path (a session check, an API key look-up and its use stamp) SQLAlchemy's
statement execution costs several times the round trip itself: its compiled-cache look-up, the
greenlet hop of each statement, the result machinery. These few statements run here instead:

- each is a SQLAlchemy construct compiled once per dialect into SQL text with positional
  parameters; asyncpg prepares it once per connection (its statement cache) and reuses the
  prepared statement from then on;
- the connection is checked out of the engine's pool and returned to it, so the pool's size,
  timeout, recycling and disposal hold as for every other statement of the provider;
- a statement that fails because the connection was lost raises SQLAlchemy's ``DBAPIError``
  flagged ``connection_invalidated``, as the same failure does on SQLAlchemy's own path (the
  outage handling reads that flag); the connection is invalidated (it never goes back to the
  pool) and, as on SQLAlchemy's path, the pool replaces the connections it opened before that
  one. A checkout abandoned in the middle of a statement (a cancelled request) is invalidated
  too, since the driver may still be waiting for that statement's answer;
- the first statement on a connection that waited in the pool, when it fails because the server
  had closed that connection meanwhile (a restart, an idle timeout), runs once more on a new
  connection. Most often nothing of it reached the database; but a connection lost just after
  the server committed the statement (a crash, a network cut) fails the same way, so each of
  these statements must be one whose second run cannot mistake its own first run's effect for
  someone else's: a read, a use stamp, or a record that reads ``ran_again`` (a replay record
  meeting its digest after a second run cannot tell whose row it is: the DPoP store answers
  that it does not know). ``copy_rows`` is never run twice: its rows would be stored twice if
  the first run had been committed after all.

Statements run outside any transaction (asyncpg's implicit one per statement), so returning a
connection costs no ROLLBACK. They are built on `schema_table` copies of the table models, which
name the native schema themselves: the driver knows nothing of the engine's schema translation
map (and on SQLAlchemy's path the map leaves a named schema alone).

    engine = driver_engine(provider)        # None: this provider keeps SQLAlchemy's path
    async with DriverSession(engine) as db:
        rows = await db.fetch(STATEMENT, {"name": value})
        await db.release()                  # before slow work: the pool gets it back
        await db.execute(OTHER, {...})      # checks a connection out again
"""

from __future__ import annotations

import asyncio
import functools
import logging
from collections.abc import Awaitable, Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Self, cast

from sqlalchemy import MetaData, Table
from sqlalchemy import exc as sa_exc
from sqlalchemy.pool import QueuePool
from sqlalchemy.util import greenlet_spawn

from korva.providers.native._lost_connections import drop_older, note_commit, reused
from korva.providers.native.migrations import KORVA_SCHEMA

if TYPE_CHECKING:
    from sqlalchemy.engine import Dialect
    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.pool import PoolProxiedConnection
    from sqlalchemy.sql import ClauseElement, Executable
    from sqlalchemy.sql.compiler import SQLCompiler

__all__ = ["DriverSession", "DriverStatement", "driver_engine", "on_driver", "schema_table"]

logger = logging.getLogger(__name__)

_DRIVER = "asyncpg"
# Marks a parameter that the caller gives by name.
_GIVEN = object()

# SQLSTATEs after which the server has closed (or is closing) the connection: connection
# exceptions (class 08) and the server shutting down or refusing new work (57P01-57P03).
_LOST_CLASS = "08"
_LOST_SQLSTATES = frozenset({"57P01", "57P02", "57P03"})


_QUALIFIED = MetaData()


def schema_table(table: Table) -> Table:
    """A copy of ``table`` qualified with the native schema (one copy per table)."""
    key = f"{KORVA_SCHEMA}.{table.name}"
    existing = _QUALIFIED.tables.get(key)
    if existing is not None:
        return existing
    return table.to_metadata(_QUALIFIED, schema=KORVA_SCHEMA)


def driver_engine(provider: object) -> AsyncEngine | None:
    """The provider's engine when its request path may run on the driver: the engine uses
    asyncpg and the provider's session factory is bound to it (a replaced factory must see
    every statement). None otherwise."""
    engine = getattr(provider, "_engine", None)
    factory = getattr(provider, "_session_factory", None)
    if engine is None or getattr(factory, "kw", {}).get("bind") is not engine:
        return None
    found = cast("AsyncEngine", engine)
    return found if on_driver(found) else None


def on_driver(engine: AsyncEngine) -> bool:
    """Whether `engine` connects through asyncpg, whose connections this module drives."""
    return getattr(engine.dialect, "driver", None) == _DRIVER


@functools.cache
def _protocol_broken() -> type[BaseException]:
    from asyncpg.exceptions import InternalClientError

    return cast("type[BaseException]", InternalClientError)


@functools.cache
def _row_class() -> type:
    import asyncpg

    class Row(asyncpg.Record):  # type: ignore[misc]
        """A result row whose columns read as attributes too, as SQLAlchemy's rows and the
        table models do (the hooks and mappers that judge rows read attributes)."""

        __slots__ = ()

        def __getattr__(self, name: str) -> Any:
            try:
                return self[name]
            except KeyError:
                raise AttributeError(name) from None

    return Row


class DriverStatement:
    """A statement of the request path, compiled once per dialect for the driver.

    The construct names its parameters with ``bindparam``; values fixed in the construct (such
    as ``values(column=None)``) are bound as they stand.
    """

    __slots__ = ("_compiled", "statement")

    def __init__(self, statement: Executable) -> None:
        self.statement = statement
        self._compiled: dict[tuple[str, str, str], tuple[str, tuple[tuple[str, Any], ...]]] = {}

    def _render(self, dialect: Dialect) -> tuple[str, tuple[tuple[str, Any], ...]]:
        key = (dialect.name, str(dialect.driver), str(dialect.paramstyle))
        found = self._compiled.get(key)
        if found is None:
            compiled = cast(
                "SQLCompiler", cast("ClauseElement", self.statement).compile(dialect=dialect)
            )
            binds = compiled.binds
            positions = tuple(
                (name, _GIVEN if binds[name].required else binds[name].value)
                for name in compiled.positiontup or ()
            )
            found = (compiled.string, positions)
            self._compiled[key] = found
        return found

    def bind(self, dialect: Dialect, params: Mapping[str, Any]) -> tuple[str, list[Any]]:
        """The SQL text for `dialect` and its positional arguments, taken from `params` by
        name."""
        sql, positions = self._render(dialect)
        return sql, [params[name] if fixed is _GIVEN else fixed for name, fixed in positions]


def _connection_lost(exc: BaseException, driver: Any) -> bool:
    if driver.is_closed() or isinstance(exc, OSError | TimeoutError):
        return True
    if isinstance(exc, _protocol_broken()):
        # The driver read the server's goodbye (an error it sends before it closes) but not yet
        # the close: its protocol state is broken, and it refuses the statement before sending
        # it, as it refuses every later one on that connection.
        return True
    sqlstate = getattr(exc, "sqlstate", None)
    return isinstance(sqlstate, str) and (
        sqlstate.startswith(_LOST_CLASS) or sqlstate in _LOST_SQLSTATES
    )


class DriverSession:
    """Statements on a pooled driver connection, checked out at the first statement and held
    until ``release`` or the end of the ``async with`` block."""

    __slots__ = ("_dialect", "_driver", "_engine", "_pooled", "_untried", "ran_again")

    def __init__(self, engine: AsyncEngine) -> None:
        self._engine = engine
        self._dialect = engine.dialect
        self._pooled: PoolProxiedConnection | None = None
        self._driver: Any = None
        # No statement has run on the checked-out connection yet.
        self._untried = False
        # A statement of this session ran once more after its connection was lost: its first
        # run may have been committed all the same (its answer lost), and a second run of a
        # record meets the first run's row.
        self.ran_again = False

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: object, exc: BaseException | None, tb: object) -> None:
        if self._pooled is None:
            return
        if exc is not None and not isinstance(exc, Exception):
            # Abandoned mid-statement (cancelled): the driver may still expect an answer.
            self._invalidate(exc)
            return
        await self.release()

    async def _connection(self) -> Any:
        if self._driver is None:
            dbapi_error = self._dialect.loaded_dbapi.Error
            try:
                pooled = await self._engine.raw_connection()
            except dbapi_error as exc:
                # Reported as SQLAlchemy's own connections report a failed checkout (a refused
                # connection is an OperationalError), which the outage handling reads.
                raise sa_exc.DBAPIError.instance(
                    None,
                    None,
                    exc,
                    dbapi_error,
                    hide_parameters=True,
                    connection_invalidated=self._dialect.is_disconnect(exc, None, None),
                    dialect=self._dialect,
                ) from exc
            self._pooled = pooled
            self._driver = pooled.driver_connection
            self._untried = True
        return self._driver

    async def release(self) -> None:
        """Give the connection back to the pool (the next statement checks one out again)."""
        pooled, self._pooled, self._driver = self._pooled, None, None
        if pooled is None:
            return
        pool = self._engine.pool
        if isinstance(pool, QueuePool) and pool.checkedin() < pool.size():
            # Back into a queue with room, with nothing to roll back (no statement here opens a
            # transaction): the return does no I/O and needs no greenlet.
            pooled.close()
        else:
            # An overflow connection is closed on its return, which awaits the driver: shielded,
            # so a cancelled request still finishes the close it started.
            await asyncio.shield(greenlet_spawn(pooled.close))

    def _invalidate(self, exc: BaseException, *, lost: bool = False) -> None:
        pooled, self._pooled, self._driver = self._pooled, None, None
        if pooled is None:
            return
        # Outside a greenlet the driver connection is terminated at once, without a round trip;
        # the pool forgets it and opens a new one when needed.
        if lost:
            # The server closed it: those opened before it are most likely gone as well.
            drop_older(self._engine, pooled, exc)
        else:
            pooled.invalidate(exc)

    async def _call(
        self, what: str, call: Callable[[Any], Awaitable[Any]], *, repeatable: bool = True
    ) -> Any:
        while True:
            driver = await self._connection()
            untried, self._untried = self._untried, False
            # Each statement here commits by itself.
            note_commit()
            try:
                return await call(driver)
            except Exception as exc:
                if not _connection_lost(exc, driver):
                    raise
                # Closed, not merely slow: a statement that ran out of time may have run.
                closed = not isinstance(exc, TimeoutError)
                # Only a connection that had waited in the pool can have been closed meanwhile;
                # asked here, not at each checkout, since the request path checks out at each
                # statement and a failure is rare.
                pooled = self._pooled
                waited = untried and pooled is not None and reused(pooled)
                self._invalidate(exc, lost=closed)
                if not (repeatable and waited and closed):
                    if untried and not waited:
                        logger.debug(
                            "A connection opened for this statement was lost on it; the "
                            "statement is not run again"
                        )
                    raise sa_exc.DBAPIError(
                        what, None, exc, hide_parameters=True, connection_invalidated=True
                    ) from exc
            self.ran_again = True
            logger.info(
                "A pooled connection had been closed by the server (a restart or an idle "
                "timeout); the statement runs again on a new connection"
            )

    async def fetch(self, statement: DriverStatement, params: Mapping[str, Any]) -> list[Any]:
        """The rows of ``statement``; their columns read as items and as attributes."""
        sql, args = statement.bind(self._dialect, params)
        return await self._call(  # type: ignore[no-any-return]
            sql, lambda driver: driver.fetch(sql, *args, record_class=_row_class())
        )

    async def execute(self, statement: DriverStatement, params: Mapping[str, Any]) -> str:
        """Run ``statement``; returns the server's status text (for example "UPDATE 1")."""
        sql, args = statement.bind(self._dialect, params)
        return await self._call(sql, lambda driver: driver.execute(sql, *args))  # type: ignore[no-any-return]

    async def copy_rows(
        self, schema: str, table: str, columns: Sequence[str], rows: Iterable[Sequence[Any]]
    ) -> None:
        """Insert `rows` (values in the order of `columns`) in one COPY: all or none."""
        what = f"COPY {schema}.{table} FROM STDIN"
        await self._call(
            what,
            lambda driver: driver.copy_records_to_table(
                table, schema_name=schema, columns=list(columns), records=rows
            ),
            repeatable=False,
        )
