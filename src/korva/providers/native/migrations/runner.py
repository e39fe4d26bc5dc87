"""Brings the native schema to the newest version under a PostgreSQL advisory lock.

The runner is synchronous (Alembic's ``Operations`` is), with an engine of its own derived from the
provider's asyncpg engine. It records applied versions in ``korva.schema_versions`` and never
touches a host application's own Alembic bookkeeping. Its parts: `_connection` (its engine),
`_discovery` (the versions), `_lock` (the advisory locks) and `_stops` (what stops a run, in
korva's words).
"""

from __future__ import annotations

import hashlib
import inspect as pyinspect
import logging
import os
from collections.abc import Iterator
from contextlib import AbstractContextManager, contextmanager
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any

from korva.providers.native._connection import sync_url as _sync_url  # noqa: F401
from korva.providers.native.migrations import _discovery
from korva.providers.native.migrations import _lock as _locks
from korva.providers.native.migrations._connection import (
    APPLICATION_NAME,
    KORVA_SCHEMA,
    runner_engine,
)
from korva.providers.native.migrations._discovery import _finder_for  # noqa: F401
from korva.providers.native.migrations._lock import (
    KORVA_MIGRATION_LOCK_ID,
    KORVA_MIGRATION_WORK_LOCK_ID,
    POOLER_REFUSED,
)
from korva.providers.native.migrations._stops import (
    MigrationError,
    _creating_schema,
    _reading_schema,
    _reading_versions,
    _Step,
    _taking_the_lock,
    _version_step,
    refusals,
)
from korva.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from sqlalchemy import Connection, Engine
    from sqlalchemy.engine.reflection import Inspector

__all__ = [
    "APPLICATION_NAME",
    "KORVA_MIGRATION_LOCK_ID",
    "KORVA_MIGRATION_WORK_LOCK_ID",
    "KORVA_SCHEMA",
    "POOLER_REFUSED",
    "MigrationError",
    "MigrationRunner",
]

logger = logging.getLogger(__name__)

_VERSIONS_PACKAGE = __name__.rpartition(".")[0] + ".versions"


class MigrationRunner:
    """Applies, reports and rolls back the native schema versions of one database."""

    _versions_package = _VERSIONS_PACKAGE

    def __init__(self, async_engine: Any) -> None:
        self._sync_engine: Engine = runner_engine(async_engine)
        self._migrations: list[BaseMigration] | None = None

    @property
    def schema(self) -> str:
        return KORVA_SCHEMA

    # --- discovery -------------------------------------------------------------------------

    def _versions_dir(self) -> str:
        return os.path.join(os.path.dirname(os.path.abspath(__file__)), "versions")

    def _version_files(self, versions_dir: str) -> list[str] | None:
        return _discovery.version_files(versions_dir)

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
        return _discovery.load_migration_module(self._versions_package, file_path)

    @staticmethod
    def _validate_no_duplicate_versions(migrations: list[BaseMigration]) -> None:
        _discovery.validate_no_duplicate_versions(migrations)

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
        _locks.start_work(conn)

    @staticmethod
    def _end_work(conn: Connection, *, quiet: bool) -> None:
        _locks.end_work(conn, quiet=quiet)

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

    def _refusals(self, step: _Step) -> AbstractContextManager[None]:
        """Runs the statements of `step`, telling what stops them in korva's words (see
        `_stops.refusals`)."""
        return refusals(step, self._setting)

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

    def _acquire_migration_lock(self, run: str = "apply") -> AbstractContextManager[None]:
        """Holds the migration lock for the block, as a step of the run `run` (see `_Step`)."""
        return _locks.migration_lock(
            self._sync_engine, self._refusals(_taking_the_lock(run)), self._lock, self._unlock
        )

    _lock = staticmethod(_locks.lock)
    _unlock = staticmethod(_locks.unlock)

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
