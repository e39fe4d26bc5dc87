"""The advisory locks a migration run holds.

The migration lock (exclusive, for the whole run) lets one run at a time change the schema. The
work lock is held shared by every connection that applies or reverts a version: a later run,
taking it exclusively, knows that nothing a stopped run started is still at work.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from typing import TYPE_CHECKING

from korva.providers.native._db_errors import failure_kind, sqlstate_of
from korva.providers.native.migrations._stops import MigrationError

if TYPE_CHECKING:
    from sqlalchemy import Connection, Engine

# The run logs under one name, whichever of its parts speaks.
logger = logging.getLogger(__package__ + ".runner")

KORVA_MIGRATION_LOCK_ID = 1263489622
# Held shared by every connection that applies or reverts a version, for as long as it lives. The
# server keeps a connection's locks until its backend ends, which for a run killed from outside is
# only once the statement it was running (an index build, say) has ended: holding this key
# exclusively, a later run knows that nothing a stopped run started is still at work.
KORVA_MIGRATION_WORK_LOCK_ID = 1263489623
# Server-side check for a client gone in the middle of a statement (PostgreSQL 14 and later):
# the statement of a killed run, and the locks it holds on a table, end within this time instead
# of when the statement would have finished.
_CLIENT_CHECK_INTERVAL_MS = 1000
# A run that waits for one of these locks says who holds it after this many seconds, and again
# after every further period of the second length: several instances starting at once wait for
# the one that migrates, and an index build of a large table may take minutes.
_LOCK_REPORT_AFTER_S = 5
_LOCK_REPORT_EVERY_S = 30
_LOCK_NOT_AVAILABLE = "55P03"

# The holders of an advisory lock of a bigint key (below 2**31: classid 0) in this database.
_LOCK_HOLDERS = """
SELECT l.pid, a.application_name, host(a.client_addr)
FROM pg_catalog.pg_locks l LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid
WHERE l.locktype = 'advisory' AND l.granted AND l.classid = 0 AND l.objid = :key
  AND l.objsubid = 1
  AND l.database = (SELECT oid FROM pg_catalog.pg_database WHERE datname = current_database())
ORDER BY l.pid
"""

POOLER_REFUSED = (
    "Schema migrations cannot run through a connection pooler: this connection is not the "
    "server's own (the server's process id differs from the one the connection was given), so "
    "the migration lock could be neither kept for the run nor released with it. Run `korva db "
    "upgrade` (or `korva db rollback`) straight against the PostgreSQL server."
)


@contextmanager
def migration_lock(
    engine: Engine,
    taking: AbstractContextManager[None],
    take: Callable[[Connection], None] | None = None,
    give_back: Callable[[Connection], None] | None = None,
) -> Iterator[None]:
    """Holds the migration lock of `engine`'s database for the block; what stops taking it is
    told by `taking` (the run's refusals for that step). `take` and `give_back` take and release
    the lock itself on the lock's connection (`lock` and `unlock` unless given)."""
    take = take or lock
    give_back = give_back or unlock
    # A session lock on a connection outside any transaction: idle between its two
    # statements, it is not "idle in transaction", so idle_in_transaction_session_timeout
    # cannot end it (nor, switched off for this connection, idle_session_timeout).
    with taking:
        conn = engine.connect().execution_options(isolation_level="AUTOCOMMIT")
        try:
            refuse_a_pooler(conn)
            _hold_while_idle(conn)
            logger.debug("Acquiring migration lock (id=%d)", KORVA_MIGRATION_LOCK_ID)
            take(conn)
            _wait_for_stopped_work(conn)
        except BaseException:
            _discard(conn)
            raise
    try:
        yield
    finally:
        try:
            give_back(conn)
            conn.commit()
        except Exception as exc:
            # The server may still hold the lock for this connection: it is closed, never
            # handed out again, which ends its session and the lock with it. What the run
            # did, or the error that ended it, stands.
            logger.warning(
                "Could not release the migration lock: database error %s (sqlstate=%s); "
                "its connection was closed, which releases it",
                failure_kind(exc),
                sqlstate_of(exc),
            )
            _discard(conn)
        except BaseException:
            _discard(conn)
            raise
        else:
            logger.debug("Released migration lock")
            conn.close()


def refuse_a_pooler(conn: Connection) -> None:
    """Raises MigrationError before any lock is taken when `conn` is a pooler's: the process
    id the connection was given at its start (the key a cancel request names) is then the
    pooler's own, not the server's. A pooler in transaction mode hands each transaction to
    any of its server connections, where a session lock stays behind when the run ends; one
    in session mode cannot be told from it, and is refused alike."""
    from sqlalchemy import text

    given = conn.connection.dbapi_connection.info.backend_pid  # type: ignore[union-attr]
    actual = conn.execute(text("SELECT pg_backend_pid()")).scalar()
    if given != actual:
        raise MigrationError(POOLER_REFUSED)


def _hold_while_idle(conn: Connection) -> None:
    from sqlalchemy import text

    if (conn.dialect.server_version_info or (0,)) >= (14,):
        conn.execute(text("SET idle_session_timeout = 0"))


def lock(conn: Connection) -> None:
    """Takes the migration lock on `conn` (outside any transaction), waiting as long as it
    is held."""
    _wait_for_lock(conn, KORVA_MIGRATION_LOCK_ID, "the migration lock")


def _wait_for_stopped_work(conn: Connection) -> None:
    """Under the migration lock no other run is at work, but a run whose process was killed
    may still have a statement running on the server (the lock it held ended with its
    connection at once): wait until that statement, and the connection, have ended, so that
    what it built (or not) is seen before anything is done again or undone."""
    from sqlalchemy import text

    key = KORVA_MIGRATION_WORK_LOCK_ID
    if not conn.execute(text(f"SELECT pg_try_advisory_lock({key})")).scalar():
        logger.info("Waiting for the schema work of a stopped run to end")
        _wait_for_lock(conn, key, "the schema work of a stopped run")
    conn.execute(text(f"SELECT pg_advisory_unlock({key})"))


def unlock(conn: Connection) -> None:
    from sqlalchemy import text

    conn.execute(text(f"SELECT pg_advisory_unlock({KORVA_MIGRATION_LOCK_ID})"))


def _discard(conn: Connection) -> None:
    try:
        conn.invalidate()
    finally:
        conn.close()


def start_work(conn: Connection) -> None:
    """Takes the work lock shared on `conn`, and has the server watch for the client going
    away while a statement runs."""
    from sqlalchemy import text
    from sqlalchemy.exc import DBAPIError

    conn.execute(text(f"SELECT pg_advisory_lock_shared({KORVA_MIGRATION_WORK_LOCK_ID})"))
    conn.commit()
    if (conn.dialect.server_version_info or (0,)) < (14,):
        return
    try:
        conn.execute(text(f"SET client_connection_check_interval = {_CLIENT_CHECK_INTERVAL_MS}"))
        conn.commit()
    except DBAPIError:
        # A server that cannot watch its clients' sockets (on Windows) refuses any value but
        # 0: a killed run's statement then ends when it would have ended anyway.
        conn.rollback()


def end_work(conn: Connection, *, quiet: bool) -> None:
    """Gives the work lock back; a connection on which that fails may still hold it and is
    never handed out again. `quiet`: such a failure is not raised (another error is)."""
    from sqlalchemy import text

    try:
        conn.rollback()
        if (conn.dialect.server_version_info or (0,)) >= (14,):
            conn.execute(text("RESET client_connection_check_interval"))
        conn.execute(text(f"SELECT pg_advisory_unlock_shared({KORVA_MIGRATION_WORK_LOCK_ID})"))
        conn.commit()
    except Exception:
        conn.invalidate()
        if not quiet:
            raise


def _wait_for_lock(conn: Connection, key: int, what: str) -> None:
    """Takes the advisory lock `key` on `conn` (outside any transaction), saying after a while,
    and again periodically, who holds it: a wait is never silent, and lasts as long as the lock
    is held, whatever `statement_timeout` the database or the role sets."""
    from sqlalchemy import text
    from sqlalchemy.exc import DBAPIError

    conn.execute(text("SET statement_timeout = 0"))
    wait = _LOCK_REPORT_AFTER_S
    while True:
        conn.execute(text(f"SET lock_timeout = '{wait}s'"))
        try:
            conn.execute(text(f"SELECT pg_advisory_lock({key})"))
            break
        except DBAPIError as exc:
            if sqlstate_of(exc) != _LOCK_NOT_AVAILABLE:
                raise
            conn.rollback()  # outside a transaction: nothing to undo, the connection goes on
        holders = conn.execute(text(_LOCK_HOLDERS), {"key": key}).all()
        logger.warning(
            "Waiting for %s, held by %s",
            what,
            "; ".join(_holder(*row) for row in holders) or "a run that has just ended",
        )
        wait = _LOCK_REPORT_EVERY_S
    conn.execute(text("RESET lock_timeout"))
    conn.execute(text("RESET statement_timeout"))


def _holder(pid: int, application: str | None, client: str | None) -> str:
    name = f"application_name {application!r}" if application else "no application_name"
    # No address: a Unix socket, or a role not allowed to see the holder's.
    return f"process {pid} ({name}, client {client or 'unknown'})"
