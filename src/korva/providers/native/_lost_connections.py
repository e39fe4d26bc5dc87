"""Connections that the server closed while they waited in the pool (a restart, an idle timeout,
an administrator ending sessions) cost no request.

- At checkout, a connection that the driver already knows closed (asyncpg's ``is_closed()``,
  which does no I/O) is replaced by a new one, and every other connection the pool opened before
  it is replaced at its next checkout: after a restart none of them is alive. SQLAlchemy does the
  same once a statement has failed on a lost connection; here no request fails first. A liveness
  ping at each checkout (``pool_pre_ping``) would find them too, at a round trip per request.
- The driver knows only once the event loop has read the server's goodbye, so a connection can
  still leave the pool closed. Its first statement then fails: on a connection that served an
  earlier checkout, before any statement of this checkout completed, nothing of the transaction
  reached the database. On SQLAlchemy's path such a failure is marked (`closed_before_use`) and
  the operation runs once more on a new connection (`_db_errors.run_retrying`), unless a COMMIT
  of its run was sent (`note_commit`, `CommitWatch`); the driver's own statements do the same
  statement by statement (`_driver.DriverSession`). A connection lost after the server committed
  a statement that commits by itself, but before its answer arrived, fails the same way: a
  record run again then meets its first run's row, and must not take it for another's (the DPoP
  store answers that it cannot tell; the audit trail's rows keep their ids and are skipped).

    guard_pool(engine)            # once per engine; idempotent
    reused(pooled)                # the checked-out connection served an earlier checkout
    drop_older(engine, pooled, exc)
"""

from __future__ import annotations

import logging
from contextvars import ContextVar
from typing import TYPE_CHECKING, Any

from sqlalchemy import Engine, event
from sqlalchemy import exc as sa_exc

if TYPE_CHECKING:
    from sqlalchemy.engine import ExceptionContext
    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.pool import ConnectionPoolEntry, PoolProxiedConnection

__all__ = [
    "CommitWatch",
    "closed_before_use",
    "drop_older",
    "guard_pool",
    "note_commit",
    "reused",
]

logger = logging.getLogger(__name__)

# In a pooled connection's info (cleared when the pool opens a new connection in its place): how
# often it was checked out, and whether a statement completed since the last checkout.
_CHECKOUTS = "korva_checkouts"
_RAN = "korva_ran"
# Set on SQLAlchemy's error for a statement that failed as described above.
_CLOSED_BEFORE_USE = "korva_closed_before_use"


def guard_pool(engine: AsyncEngine | Engine) -> None:
    """Install the checks of this module on `engine` (and its pool, also after a dispose)."""
    sync = getattr(engine, "sync_engine", engine)
    if not isinstance(sync, Engine):
        return
    # Asked of the listener lists that run, not of SQLAlchemy's registry (`event.contains`): the
    # registry keys a listener by the engine's id(), which a new engine takes over once an old
    # one is freed while its dialect lives on, and would then answer for an engine without them.
    installed: dict[str, Any] = {
        "checkout": sync.pool.dispatch.checkout,
        "after_cursor_execute": sync.dispatch.after_cursor_execute,
        "commit": sync.dispatch.commit,
        "handle_error": sync.dialect.dispatch.handle_error,
    }
    for name, listener in _LISTENERS:
        if listener not in installed[name]:
            event.listen(sync, name, listener)


def _on_checkout(
    dbapi_connection: Any, record: ConnectionPoolEntry, _proxy: PoolProxiedConnection
) -> None:
    info = record.info
    checkouts = info[_CHECKOUTS] = info.get(_CHECKOUTS, 0) + 1
    info[_RAN] = False
    if checkouts == 1:  # opened for this checkout
        return
    is_closed = getattr(getattr(dbapi_connection, "driver_connection", None), "is_closed", None)
    if is_closed is not None and is_closed():
        logger.debug("A pooled connection was closed by the server; the pool's older ones go too")
        # The pool opens a new connection in its place and recycles those opened before it.
        raise sa_exc.InvalidatePoolError("connection closed by the server while pooled")


def _on_statement(connection: Any, *_args: Any) -> None:
    connection.info[_RAN] = True


def _on_commit(_connection: Any) -> None:
    note_commit()


def _on_error(context: ExceptionContext) -> None:
    connection = context.connection
    failed = context.sqlalchemy_exception
    if not context.is_disconnect or connection is None or failed is None:
        return
    if context.execution_context is None:  # a COMMIT or ROLLBACK, never run again
        return
    try:
        info = connection.info
    except sa_exc.SQLAlchemyError:
        return
    if info.get(_CHECKOUTS, 0) > 1 and not info.get(_RAN, True):
        setattr(failed, _CLOSED_BEFORE_USE, True)


_LISTENERS = (
    ("checkout", _on_checkout),
    ("after_cursor_execute", _on_statement),
    ("commit", _on_commit),
    ("handle_error", _on_error),
)


def closed_before_use(exc: BaseException) -> bool:
    """Whether `exc` is SQLAlchemy's error for a statement that failed because its connection
    had been closed while it waited in the pool (see the module's text). Only the error itself
    counts, not one it caused."""
    return getattr(exc, _CLOSED_BEFORE_USE, False) is True


def reused(pooled: PoolProxiedConnection) -> bool:
    """Whether the checked-out `pooled` connection had served an earlier checkout (false for one
    that the pool opened for this checkout, or a pool without `guard_pool`)."""
    return int(pooled.info.get(_CHECKOUTS, 0)) > 1


def drop_older(engine: AsyncEngine, pooled: PoolProxiedConnection, exc: BaseException) -> None:
    """Invalidate the lost `pooled` connection, and have the pool replace every connection it
    opened before that one at its next checkout, as SQLAlchemy does after a disconnect."""
    # Pool._invalidate is the pool's own step for that (its Connection calls it): the time it
    # records makes older connections recycle at checkout.
    engine.pool._invalidate(pooled, exc)


class CommitWatch:
    """What a run of an operation has sent: ``committed`` once a COMMIT (or a statement that
    commits by itself) went out during the run or a run inside it.

        with CommitWatch() as watch:
            await operation()
        watch.committed
    """

    __slots__ = ("_outer", "_token", "committed")

    def __init__(self) -> None:
        self.committed = False
        self._outer: CommitWatch | None = None
        self._token: Any = None

    def __enter__(self) -> CommitWatch:
        self._outer = _WATCH.get()
        self._token = _WATCH.set(self)
        return self

    def __exit__(self, *_exc: object) -> None:
        _WATCH.reset(self._token)


_WATCH: ContextVar[CommitWatch | None] = ContextVar("korva_commit_watch", default=None)


def note_commit() -> None:
    """Record, for the runs in progress in this context, that a COMMIT is being sent."""
    watch = _WATCH.get()
    while watch is not None:
        watch.committed = True
        watch = watch._outer
