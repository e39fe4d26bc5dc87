"""Brings the native schema to the newest version under a PostgreSQL advisory lock.

The runner is synchronous (Alembic's ``Operations`` is), with an engine of its own derived from the
provider's asyncpg engine. It records applied versions in ``korva.schema_versions`` and never
touches a host application's own Alembic bookkeeping.
"""

from __future__ import annotations

import hashlib
import importlib
import inspect as pyinspect
import logging
import os
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any

from korva.core.exceptions import ConfigurationError
from korva.providers.native._connection import create_sync_engine
from korva.providers.native._connection import sync_url as _sync_url
from korva.providers.native._db_errors import failure_kind, sqlstate_of
from korva.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from sqlalchemy import Connection, Engine
    from sqlalchemy.engine.reflection import Inspector

logger = logging.getLogger(__name__)

KORVA_SCHEMA = "korva"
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
_QUERY_CANCELED = "57014"
_INSUFFICIENT_PRIVILEGE = "42501"
# What the runner's connections call themselves on the server, unless the URL (or PGAPPNAME)
# names them: a run waiting for the migration lock can then tell another korva run as its holder.
APPLICATION_NAME = "korva migrations"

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

_VERSIONS_PACKAGE = __name__.rpartition(".")[0] + ".versions"

_SYNC_ENGINE_ERROR = (
    "Failed to create sync engine for migrations. "
    "Make sure psycopg2-binary is installed: pip install psycopg2-binary"
)


class MigrationError(Exception):
    """A migration could not be discovered, applied or rolled back."""


def _finder_for(path: str) -> Any:
    """The path-entry finder of a directory, bypassing the importer cache so that a directory
    that appears later is seen (the embedded package directories have a hook of their own)."""
    for hook in sys.path_hooks:
        try:
            return hook(path)
        except ImportError:
            continue
    return None


class MigrationRunner:
    """Applies, reports and rolls back the native schema versions of one database."""

    _versions_package = _VERSIONS_PACKAGE

    def __init__(self, async_engine: Any) -> None:
        try:
            sync_url = _sync_url(async_engine.url)
            # The URL's options (a role to take, a statement_timeout) hold on every connection
            # of the runner, its lock's included, as on the service's.
            self._sync_engine: Engine = create_sync_engine(
                sync_url,
                settings={"search_path": KORVA_SCHEMA},
                connect_args={"fallback_application_name": APPLICATION_NAME},
                hide_parameters=True,
            )
        except ConfigurationError:
            raise  # a URL korva refuses says so itself
        except Exception as exc:
            raise MigrationError(_SYNC_ENGINE_ERROR) from exc
        self._migrations: list[BaseMigration] | None = None

    @property
    def schema(self) -> str:
        return KORVA_SCHEMA

    # --- discovery -------------------------------------------------------------------------

    def _versions_dir(self) -> str:
        return os.path.join(os.path.dirname(os.path.abspath(__file__)), "versions")

    def _version_files(self, versions_dir: str) -> list[str] | None:
        """Paths of the version modules ("v*.py") of the directory, or None when it is missing.

        The version modules are found through the import system, so the package embedded in the
        extension module (which has no directory on disk) is listed like a plain directory."""
        import pkgutil

        finder = _finder_for(versions_dir)
        if finder is None:
            return None
        names = sorted(
            name
            for name, is_pkg in pkgutil.iter_importer_modules(finder)  # type: ignore[attr-defined]
            if not is_pkg and name.startswith("v")
        )
        return [os.path.join(versions_dir, name + ".py") for name in names]

    def _load_migrations(self) -> list[BaseMigration]:
        if self._migrations is not None:
            return self._migrations
        migrations: list[BaseMigration] = []
        versions_dir = self._versions_dir()
        files = self._version_files(versions_dir)
        if files is None:
            logger.warning("Versions directory not found: %s", versions_dir)
            return migrations
        for file_path in files:
            migrations.extend(self._load_migration_module(file_path))
        migrations.sort(key=lambda m: m.version)
        self._validate_no_duplicate_versions(migrations)
        self._migrations = migrations
        return migrations

    def _load_migration_module(self, file_path: str) -> list[BaseMigration]:
        stem = os.path.basename(file_path)
        if stem.endswith(".py"):
            stem = stem[:-3]
        module_name = f"{self._versions_package}.{stem}"
        try:
            module = importlib.import_module(module_name)
        except Exception as exc:
            message = f"Failed to load migration {file_path}: {exc}"
            logger.error(message)
            raise MigrationError(message) from exc
        found: list[BaseMigration] = []
        for attr in sorted(vars(module)):
            value = getattr(module, attr)
            if (
                isinstance(value, type)
                and issubclass(value, BaseMigration)
                and value is not BaseMigration
                and hasattr(value, "version")
            ):
                found.append(value())
        return found

    @staticmethod
    def _validate_no_duplicate_versions(migrations: list[BaseMigration]) -> None:
        seen: dict[int, str] = {}
        duplicates: list[str] = []
        for migration in migrations:
            name = type(migration).__name__
            if migration.version in seen:
                duplicates.append(
                    f"  Version {migration.version}: {seen[migration.version]} AND {name}"
                )
            else:
                seen[migration.version] = name
        if duplicates:
            raise MigrationError("Duplicate migration versions detected:\n" + "\n".join(duplicates))

    # --- status ----------------------------------------------------------------------------

    def get_current_version(self) -> int:
        return self._current_version("read")

    def _current_version(self, run: str) -> int:
        """The newest version recorded, read as a step of the run `run` (see `_Step`)."""
        with self._refusals(_reading_versions(run)), self._sync_engine.connect() as conn:
            return self._recorded_version(conn) or 0

    def _recorded_version(self, conn: Connection) -> int | None:
        """The newest version the version table records (0 for none); None without the table."""
        from sqlalchemy import inspect, text

        if "schema_versions" not in inspect(conn).get_table_names(schema=self.schema):
            return None
        value = conn.execute(
            text(f"SELECT COALESCE(MAX(version), 0) FROM {self.schema}.schema_versions")
        ).scalar()
        return int(value) if value else 0

    def get_pending_migrations(self) -> list[BaseMigration]:
        current = self._current_version("read")
        return [m for m in self._load_migrations() if m.version > current]

    def get_applied_migrations(self) -> list[BaseMigration]:
        current = self._current_version("read")
        return [m for m in self._load_migrations() if m.version <= current]

    def get_history(self) -> list[tuple[int, str | None, datetime | None, str | None]]:
        """What the version table records of each applied version (its number, description,
        when and by which korva it was applied), oldest first; nothing without the table."""
        from sqlalchemy import inspect, text

        with self._refusals(_reading_versions("read")), self._sync_engine.connect() as conn:
            if "schema_versions" not in inspect(conn).get_table_names(schema=self.schema):
                return []
            rows = conn.execute(
                text(
                    "SELECT version, description, applied_at, library_version "
                    f"FROM {self.schema}.schema_versions ORDER BY version ASC"
                )
            ).all()
        return [(row[0], row[1], row[2], row[3]) for row in rows]

    def get_stopped_migrations(self) -> list[tuple[BaseMigration, list[str]]]:
        """The pending versions that a stopped upgrade left in part, oldest first, each with what
        of it is in the database (see ``BaseMigration.leftovers``). Read without the lock: work a
        stopped run has not finished yet is not seen."""
        return self._stopped(self._current_version("read"), "read")

    def get_incomplete_migrations(self) -> list[tuple[BaseMigration, list[str]]]:
        """The recorded versions of which part is missing from the database (a rollback stopped
        halfway dropped it, say), oldest first, each with what is missing (see
        ``BaseMigration.missing``); `complete_recorded` builds it again. Read without the lock."""
        return self._incomplete(self._current_version("read"), "read")

    def _incomplete(self, current: int, run: str) -> list[tuple[BaseMigration, list[str]]]:
        from sqlalchemy import inspect

        recorded = [m for m in self._load_migrations() if m.version <= current]
        if not recorded:
            return []
        with self._refusals(_reading_schema(run)), self._sync_engine.connect() as conn:
            inspector = inspect(conn)
            found = [(m, m.missing(inspector)) for m in recorded]
        return [(m, missing) for m, missing in found if missing]

    def _stopped(self, current: int, run: str) -> list[tuple[BaseMigration, list[str]]]:
        candidates = [m for m in self._load_migrations() if m.version > current and not m.atomic]
        if not candidates:
            return []
        from sqlalchemy import inspect

        with self._refusals(_reading_schema(run)), self._sync_engine.connect() as conn:
            inspector = inspect(conn)
            found = [(m, m.leftovers(inspector)) for m in candidates]
        return [(m, leftovers) for m, leftovers in found if leftovers]

    # --- upgrade ---------------------------------------------------------------------------

    def _nothing_to_do(self, target_version: int | None) -> bool:
        """Whether the schema, its version table and every wanted version are in place: read
        without the lock, so that a role without DDL rights (or a connection pooler, on which a
        session lock cannot be held) starts an up-to-date database without taking it."""
        with self._refusals(_reading_versions("apply")), self._sync_engine.connect() as conn:
            current = self._recorded_version(conn) if self._schema_exists(conn) else None
        if current is None:
            return False
        return not any(
            m.version > current and (target_version is None or m.version <= target_version)
            for m in self._load_migrations()
        )

    def run_migrations(self, target_version: int | None = None) -> list[int]:
        applied: list[int] = []
        if self._nothing_to_do(target_version):
            logger.info("No pending migrations")
            return applied
        with self._acquire_migration_lock("apply"):
            with self._refusals(_creating_schema(lambda: self._first_wanted(target_version))):
                self._ensure_schema()
                self._ensure_version_table()
            current = self._current_version("apply")
            pending = [m for m in self._load_migrations() if m.version > current]
            if target_version is not None:
                pending = [m for m in pending if m.version <= target_version]
            if not pending:
                logger.info("No pending migrations")
                return applied
            logger.info("Applying %d migration(s)...", len(pending))
            for migration in pending:
                # The versions before it are applied: what stops this read is told as for it.
                with self._refusals(_version_step("apply", migration)):
                    inspector = self._get_inspector()
                if not migration.pre_upgrade_check(inspector):
                    logger.info("Skipping V%d: pre_upgrade_check returned False", migration.version)
                    continue
                logger.info("Applying V%d: %s", migration.version, migration.description)
                with self._refusals(_version_step("apply", migration)):
                    with self._migration_connection(migration) as conn:
                        self._run_in_transaction(conn, migration.upgrade)
                    self._record_version(migration)
                applied.append(migration.version)
                logger.info("Applied V%d", migration.version)
        return applied

    def _first_wanted(self, target_version: int | None) -> BaseMigration | None:
        wanted = [
            m
            for m in self._load_migrations()
            if target_version is None or m.version <= target_version
        ]
        return wanted[0] if wanted else None

    def complete_recorded(self) -> list[tuple[int, list[str]]]:
        """Builds again what is missing of the recorded versions (see
        `get_incomplete_migrations`), under the locks as any version's work; returns each
        version completed with what was missing of it."""
        completed: list[tuple[int, list[str]]] = []
        if not self._incomplete(self._current_version("rebuild"), "rebuild"):
            return completed
        with self._acquire_migration_lock("rebuild"):
            current = self._current_version("rebuild")
            for migration, missing in self._incomplete(current, "rebuild"):
                logger.info("Rebuilding V%d: %s", migration.version, ", ".join(missing))
                with self._refusals(_version_step("rebuild", migration)):
                    with self._migration_connection(migration) as conn:
                        self._run_in_transaction(conn, migration.upgrade)
                completed.append((migration.version, missing))
                logger.info("Rebuilt V%d", migration.version)
        return completed

    @contextmanager
    def _migration_connection(self, migration: BaseMigration) -> Iterator[Connection]:
        """The connection a version runs on: in one transaction, or for a version that is not
        atomic with each statement committed on its own. It holds the work lock shared while
        it is in use."""
        with self._sync_engine.connect() as plain:
            try:
                self._start_work(plain)
                if migration.atomic:
                    with plain.begin():
                        yield plain
                else:
                    conn = plain.execution_options(isolation_level="AUTOCOMMIT")
                    with conn.begin():
                        yield conn
            except BaseException:
                self._end_work(plain, quiet=True)
                raise
            self._end_work(plain, quiet=False)

    @staticmethod
    def _start_work(conn: Connection) -> None:
        from sqlalchemy import text
        from sqlalchemy.exc import DBAPIError

        conn.execute(text(f"SELECT pg_advisory_lock_shared({KORVA_MIGRATION_WORK_LOCK_ID})"))
        conn.commit()
        if (conn.dialect.server_version_info or (0,)) < (14,):
            return
        try:
            conn.execute(
                text(f"SET client_connection_check_interval = {_CLIENT_CHECK_INTERVAL_MS}")
            )
            conn.commit()
        except DBAPIError:
            # A server that cannot watch its clients' sockets (on Windows) refuses any value but
            # 0: a killed run's statement then ends when it would have ended anyway.
            conn.rollback()

    def _end_work(self, conn: Connection, *, quiet: bool) -> None:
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

    def _run_in_transaction(self, conn: Connection, step: Any) -> None:
        from alembic.migration import MigrationContext
        from alembic.operations import Operations
        from sqlalchemy import inspect, text

        conn.execute(text(f"SET search_path TO {self.schema}"))
        context = MigrationContext.configure(conn)
        ops = Operations(context)
        step(ops, inspect(conn))

    # --- rollback --------------------------------------------------------------------------

    def rollback(self, steps: int = 1, force: bool = False) -> list[int]:
        if force is not True:
            raise MigrationError(
                "Rollback is a destructive operation that may cause data loss. "
                "Pass force=True to confirm this is intentional."
            )
        if isinstance(steps, bool) or not isinstance(steps, int) or steps < 1:
            raise MigrationError(
                f"Rollback steps must be a whole number of at least 1, not {steps!r}"
            )
        rolled_back: list[int] = []
        with self._acquire_migration_lock("rollback"):
            current = self._current_version("rollback")
            known = self._load_migrations()
            head = known[-1].version if known else 0
            if current > head:
                # Reverting our newest version under a schema a newer release changed would undo
                # the wrong thing; that release has to roll back its own versions first.
                raise MigrationError(
                    f"Database schema is at V{current}, above V{head}, the newest version this "
                    "release knows; roll back with the release that applied it"
                )
            applied = [m for m in known if m.version <= current]
            # What a stopped upgrade left of a version above the recorded ones is undone first,
            # so that rolling back never leaves part of a version behind with no record of it.
            stopped = list(reversed(self._stopped(current, "rollback")))
            if not applied and not stopped:
                logger.info("No migrations to rollback")
                return rolled_back
            selected = list(reversed(applied[-steps:]))
            for migration in [*(m for m, _ in stopped), *selected]:
                warnings = migration.get_downgrade_warnings()
                if warnings:
                    logger.warning("V%d downgrade warnings:", migration.version)
                    for warning in warnings:
                        logger.warning("  - %s", warning)
            for migration, leftovers in stopped:
                logger.info(
                    "Rolling back V%d: %s (stopped halfway, not recorded: %s)",
                    migration.version,
                    migration.description,
                    ", ".join(leftovers),
                )
                self._revert(migration, recorded=False, left=len(selected))
                rolled_back.append(migration.version)
            for done, migration in enumerate(selected):
                logger.info("Rolling back V%d: %s", migration.version, migration.description)
                self._revert(migration, recorded=True, left=len(selected) - done)
                rolled_back.append(migration.version)
        return rolled_back

    def _revert(self, migration: BaseMigration, *, recorded: bool, left: int) -> None:
        """Reverts `migration` (of the versions recorded when `recorded`); `left` is how many
        recorded versions the rollback still has to revert, this one included when recorded."""
        with self._refusals(_version_step("rollback", migration, left)):
            with self._migration_connection(migration) as conn:
                self._run_in_transaction(conn, migration.downgrade)
            if recorded:
                self._remove_version_record(migration.version)
        logger.info("Rolled back V%d", migration.version)

    def _remove_version_record(self, version: int) -> None:
        from sqlalchemy import text

        with self._sync_engine.begin() as conn:
            conn.execute(
                text(f"DELETE FROM {self.schema}.schema_versions WHERE version = :version"),
                {"version": version},
            )

    # --- failures --------------------------------------------------------------------------

    @contextmanager
    def _refusals(self, step: _Step) -> Iterator[None]:
        """Runs the statements of `step`. What the server refuses for a reason of its own (a
        privilege, a timeout) raises MigrationError in korva's words, without the driver's error
        behind it: its text quotes the statement. Its kind and SQLSTATE are logged. Any other
        failure of a version's step is a MigrationError with the error as its cause; of another
        step, it passes unchanged (a MigrationError of korva's among them)."""
        try:
            yield
        except Exception as exc:
            message = self._refusal(step, exc)
            if message is None:
                if step.version is None:
                    raise
                raise MigrationError(f"Failed to {step.task}: {exc}") from exc
            logger.error(
                "Could not %s: database error %s (sqlstate=%s)",
                step.task,
                failure_kind(exc),
                sqlstate_of(exc),
            )
            raise MigrationError(message) from None

    def _refusal(self, step: _Step, exc: BaseException) -> str | None:
        """What `step` met, in korva's words, when the server refused it for a reason of its own;
        None for any other failure."""
        sqlstate = sqlstate_of(exc)
        if sqlstate == _INSUFFICIENT_PRIVILEGE:
            not_allowed = step.not_allowed() if callable(step.not_allowed) else step.not_allowed
            if not_allowed:
                return not_allowed
            who = (
                f"the schema's owner runs `korva db {_ACTIONS[step.run][1]}`"
                if step.run in _ACTIONS
                else "run it as the schema's owner"
            )
            return f"This database role may not {step.task}: {who}"
        if sqlstate in (_LOCK_NOT_AVAILABLE, _QUERY_CANCELED):
            return self._stopped_message(step, sqlstate)
        return None

    def _stopped_message(self, step: _Step, sqlstate: str) -> str:
        """What stopped a statement of `step`, told by its SQLSTATE and the setting in force on
        the runner's connections (the role's, the database's or the URL's options), and what a
        run again does (see `_again`)."""
        setting = "lock_timeout" if sqlstate == _LOCK_NOT_AVAILABLE else "statement_timeout"
        timeout_off = step.timeout_off and setting == "statement_timeout"
        value = None if timeout_off else self._setting(setting)
        shown = f" ({value})" if value else ""
        if setting == "lock_timeout":
            cause = (
                f"lock_timeout{shown}: it waited that long for a lock that another session "
                f"holds{step.held}"
            )
            remedy = "end that session, or set"
        elif value in ("0", None):
            cause, remedy = "a cancel request (pg_cancel_backend, say)", ""
        else:
            cause = f"statement_timeout{shown}: one of its statements ran, or waited for a lock, "
            cause += "that long"
            remedy = "set"
        message = f"{step.subject} was stopped by {cause}. {_again(step)}"
        if remedy:
            message += (
                f"; to let it go on, {remedy} ?options=-c%20{setting}%3D0 in its database URL"
            )
        return message

    def _setting(self, name: str) -> str | None:
        """The value of the setting `name` on a new connection of the runner, None when it
        cannot be read."""
        from sqlalchemy import text

        try:
            with self._sync_engine.connect() as conn:
                value = conn.execute(text("SELECT current_setting(:name)"), {"name": name}).scalar()
        except Exception:
            return None
        return value if isinstance(value, str) else None

    # --- lock, schema and version table ----------------------------------------------------

    @contextmanager
    def _acquire_migration_lock(self, run: str = "apply") -> Iterator[None]:
        """Holds the migration lock for the block, as a step of the run `run` (see `_Step`)."""
        # A session lock on a connection outside any transaction: idle between its two
        # statements, it is not "idle in transaction", so idle_in_transaction_session_timeout
        # cannot end it (nor, switched off for this connection, idle_session_timeout).
        with self._refusals(_taking_the_lock(run)):
            conn = self._sync_engine.connect().execution_options(isolation_level="AUTOCOMMIT")
            try:
                self._refuse_a_pooler(conn)
                self._hold_while_idle(conn)
                logger.debug("Acquiring migration lock (id=%d)", KORVA_MIGRATION_LOCK_ID)
                self._lock(conn)
                self._wait_for_stopped_work(conn)
            except BaseException:
                self._discard(conn)
                raise
        try:
            yield
        finally:
            try:
                self._unlock(conn)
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
                self._discard(conn)
            except BaseException:
                self._discard(conn)
                raise
            else:
                logger.debug("Released migration lock")
                conn.close()

    @staticmethod
    def _refuse_a_pooler(conn: Connection) -> None:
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

    @staticmethod
    def _hold_while_idle(conn: Connection) -> None:
        from sqlalchemy import text

        if (conn.dialect.server_version_info or (0,)) >= (14,):
            conn.execute(text("SET idle_session_timeout = 0"))

    @staticmethod
    def _lock(conn: Connection) -> None:
        _wait_for_lock(conn, KORVA_MIGRATION_LOCK_ID, "the migration lock")

    @staticmethod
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

    @staticmethod
    def _unlock(conn: Connection) -> None:
        from sqlalchemy import text

        conn.execute(text(f"SELECT pg_advisory_unlock({KORVA_MIGRATION_LOCK_ID})"))

    @staticmethod
    def _discard(conn: Connection) -> None:
        try:
            conn.invalidate()
        finally:
            conn.close()

    def _schema_exists(self, conn: Connection) -> bool:
        from sqlalchemy import text

        found = conn.execute(
            text("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = :name"),
            {"name": self.schema},
        )
        return found.scalar() is not None

    def _ensure_schema(self) -> None:
        from sqlalchemy import text

        with self._sync_engine.begin() as conn:
            # CREATE SCHEMA IF NOT EXISTS needs CREATE on the database even when the schema
            # is there: only a missing schema is created.
            if not self._schema_exists(conn):
                conn.execute(text(f"CREATE SCHEMA IF NOT EXISTS {self.schema}"))
            logger.debug("Ensured schema '%s' exists", self.schema)

    def _ensure_version_table(self) -> None:
        from sqlalchemy import Column, DateTime, Integer, MetaData, String, Table, inspect

        metadata = MetaData(schema=self.schema)
        Table(
            "schema_versions",
            metadata,
            Column("id", Integer, primary_key=True, autoincrement=True),
            Column("version", Integer, nullable=False, unique=True, index=True),
            Column("description", String(500)),
            Column("applied_at", DateTime),
            Column("checksum", String(64)),
            Column("library_version", String(20)),
        )
        with self._sync_engine.begin() as conn:
            if "schema_versions" not in inspect(conn).get_table_names(schema=self.schema):
                metadata.create_all(conn)
                logger.debug("Created schema_versions table")

    def _get_inspector(self) -> Inspector:
        from sqlalchemy import inspect

        with self._sync_engine.connect() as conn:
            inspector = inspect(conn)
        return inspector

    def _record_version(self, migration: BaseMigration) -> None:
        from sqlalchemy import text

        checksum = self._compute_checksum(migration)
        library_version = self._get_library_version()
        with self._sync_engine.begin() as conn:
            conn.execute(
                text(
                    f"""
                    INSERT INTO {self.schema}.schema_versions
                    (version, description, applied_at, checksum, library_version)
                    VALUES (:version, :description, :applied_at, :checksum, :library_version)
                    """
                ),
                {
                    "version": migration.version,
                    "description": migration.description,
                    # Naive UTC: an aware value would be shifted into the server's TimeZone on
                    # its way into a column without time zone.
                    "applied_at": datetime.now(UTC).replace(tzinfo=None),
                    "checksum": checksum,
                    "library_version": library_version,
                },
            )

    @staticmethod
    def _compute_checksum(migration: BaseMigration) -> str:
        try:
            source = pyinspect.getsource(type(migration))
            return hashlib.sha256(source.encode("utf-8")).hexdigest()
        except Exception:
            return ""

    @staticmethod
    def _get_library_version() -> str:
        try:
            from importlib.metadata import version

            return version("korva")
        except Exception:
            return "unknown"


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


_ACTIONS = {
    "apply": ("apply", "upgrade", "is pending"),
    "rebuild": ("rebuild", "upgrade", "misses part of it"),
    "rollback": ("rollback", "rollback", "is to be rolled back"),
}


@dataclass(frozen=True)
class _Step:
    """Statements of a run, as korva names them when the server refuses them.

    `subject` opens the message ("Reading the applied schema versions"); `task` follows "Could
    not" in the log and "may not" in a refused privilege's message. `run` is what the run does:
    an action of `_ACTIONS`, or "read" for a read that changes nothing. `version` is the number
    of the version whose own statements these are, None for the run's setting up (which comes
    before any version's work). `held` says what a lock it waited for is held on. `not_allowed`
    is what a refused privilege means here, when not the default (or what makes it, when
    needed). `left`, for a rollback's version: how many recorded versions it still had to
    revert. `timeout_off`: the step's waits run with statement_timeout off, so a cancelled
    statement was cancelled by a request."""

    subject: str
    task: str
    run: str
    version: int | None = None
    held: str = ""
    not_allowed: str | Callable[[], str] = ""
    left: int = 0
    timeout_off: bool = False


_READING_REFUSED = (
    "This database role may not read the applied schema versions (table korva.schema_versions): "
    "the schema's owner grants it USAGE on schema korva and SELECT on the schema's tables"
)


def _reading_versions(run: str) -> _Step:
    return _Step(
        "Reading the applied schema versions",
        "read the applied schema versions",
        run,
        held=" on the table korva.schema_versions",
        not_allowed=_READING_REFUSED,
    )


def _reading_schema(run: str) -> _Step:
    return _Step(
        "Reading the schema's tables and indexes", "read the schema's tables and indexes", run
    )


def _creating_schema(first: Callable[[], BaseMigration | None]) -> _Step:
    """Creating the schema and the version table, before the first version wanted (`first()`,
    read only when needed: the versions are loaded after these are in place). A role that may
    not (the service's, on a database its owner never upgraded) is told so as for any version
    pending."""

    def not_owner() -> str:
        wanted = first()
        return _not_owner("apply", wanted) if wanted is not None else ""

    return _Step(
        "Creating the korva schema and its version table",
        "create the korva schema and its version table",
        "apply",
        not_allowed=not_owner,
    )


def _taking_the_lock(run: str) -> _Step:
    # Its other statements are instant: only its waits, with statement_timeout off, take time.
    return _Step("Taking the migration lock", "take the migration lock", run, timeout_off=True)


def _version_step(action: str, migration: BaseMigration, left: int = 0) -> _Step:
    version = migration.version
    subject = {
        "apply": f"Schema version {version}",
        "rebuild": f"Building again what schema version {version} misses",
        "rollback": f"Rolling back schema version {version}",
    }[action]
    return _Step(
        subject,
        f"{_ACTIONS[action][0]} V{version}",
        action,
        version=version,
        held=" on one of its tables",
        not_allowed=_not_owner(action, migration),
        left=left,
    )


def _again(step: _Step) -> str:
    """What a run again does after `step` was stopped. That holds: each step of setting up
    (the schema, the version table, the lock) is done again or found done, a version runs again
    from its start (each statement of one that is not atomic is guarded), and only what a run
    finished is recorded."""
    version = step.version
    if step.run == "read":
        return "Nothing was changed: run it again"
    if step.run == "rollback":
        if version is None:
            return (
                "No version was rolled back yet, and `korva db rollback` run again with the "
                "same --steps goes on"
            )
        if step.left:
            return (
                f"The versions rolled back before it stay so, and `korva db rollback --steps "
                f"{step.left}` run again continues from version {version}"
            )
        return f"`korva db rollback` run again continues with version {version}"
    if step.run == "rebuild":
        if version is None:
            return (
                "Nothing was built again yet: `korva db upgrade` run again builds what the "
                "recorded versions miss"
            )
        return "`korva db upgrade` run again builds what it still misses"
    if version is None:
        return (
            "No version was applied yet: `korva db upgrade` (or a service's start) run again "
            "applies the pending ones"
        )
    return (
        "The versions before it stay applied, and `korva db upgrade` (or a service's start) run "
        f"again continues from version {version}"
    )


def _not_owner(action: str, migration: BaseMigration) -> str:
    """A role that may not change the schema (the service's, with an application's rights) is
    told so in korva's words: the driver's would quote the statement."""
    _, command, state = _ACTIONS[action]
    return (
        f"Schema version {migration.version} {state}, and this database role may not change "
        f"the schema: the schema's owner runs `korva db {command}`"
    )
