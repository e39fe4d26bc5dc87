"""Version modules written by the migration tests, and reads of the live schema and of the runs
at work on it."""

from __future__ import annotations

import subprocess
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import psycopg2

TABLE_VERSION = """
from sqlalchemy import Column, Integer
from korva.providers.native.migrations import BaseMigration


class {cls}(BaseMigration):
    version = {version}
    description = "table t{version}"

    def upgrade(self, ops, inspector):
        if not self._table_exists(inspector, "t{version}"):
            ops.create_table("t{version}", Column("id", Integer, primary_key=True))
        if {fail_up}:
            raise RuntimeError("upgrade {version} broke")

    def downgrade(self, ops, inspector):
        if self._table_exists(inspector, "t{version}"):
            ops.drop_table("t{version}")
        if {fail_down}:
            raise RuntimeError("downgrade {version} broke")

    def get_downgrade_warnings(self):
        return {warnings!r}
"""


def table_version(
    version: int,
    *,
    cls: str | None = None,
    fail_up: bool = False,
    fail_down: bool = False,
    warnings: list[str] | None = None,
) -> str:
    """Source of a version module whose migration creates (drops) table t<version>."""
    return TABLE_VERSION.format(
        cls=cls or f"V{version:03d}Table",
        version=version,
        fail_up=fail_up,
        fail_down=fail_down,
        warnings=warnings or [],
    )


# --- the live schema, read while a run is at work -------------------------------------------

# The backends of a run, found by the application_name its URL gives; those waiting for a lock.
BACKENDS = (
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
    "AND application_name = %s"
)
WAITING = BACKENDS + " AND wait_event_type = 'Lock'"
# korva's advisory locks (the migration lock and the work lock) held or asked for in the database.
KORVA_LOCKS = (
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = ANY(%s) "
    "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
)
# One advisory lock of korva's (its key the parameter): how many wait for it, which process
# holds it, and cancelling the statements that wait for it.
ADVISORY = (
    "SELECT {what} FROM pg_locks WHERE locktype = 'advisory' AND objid = %s AND {state} "
    "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
)
WAITERS = ADVISORY.format(what="count(*)", state="NOT granted")
HOLDER = ADVISORY.format(what="min(pid)", state="granted")
CANCEL_WAITERS = ADVISORY.format(what="count(pg_cancel_backend(pid))", state="NOT granted")


@contextmanager
def watcher(url: str) -> Iterator[Callable[[str, Any], int]]:
    """count(sql, parameter): one number read outside any transaction, so that each read sees the
    server as it is now (statistics views keep a snapshot for the length of a transaction)."""
    conn = psycopg2.connect(url)
    try:
        conn.autocommit = True

        def count(sql: str, parameter: Any) -> int:
            with conn.cursor() as cur:
                cur.execute(sql, (parameter,))
                return int(cur.fetchone()[0])

        yield count
    finally:
        conn.close()


def named_url(url: str, name: str) -> str:
    """The asyncpg URL of the libpq URL `url`, its connections named `name` on the server."""
    return url.replace("postgresql://", "postgresql+asyncpg://", 1) + f"?application_name={name}"


def lookup_indexes(url: str) -> dict[str, bool]:
    """Version 16's indexes found in the database of `url`, each with whether it is valid."""
    from korva.providers.native.migrations.versions.v016_lookup_indexes import LOOKUP_INDEXES

    conn = psycopg2.connect(url)
    try:
        with conn.cursor() as cur:
            cur.execute(
                "SELECT c.relname, x.indisvalid FROM pg_index x "
                "JOIN pg_class c ON c.oid = x.indexrelid "
                "JOIN pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = 'korva' AND c.relname = ANY(%s)",
                ([name for name, _, _ in LOOKUP_INDEXES],),
            )
            return dict(cur.fetchall())
    finally:
        conn.close()


@contextmanager
def role_setting(url: str, name: str, value: str, where: str = "role") -> Iterator[None]:
    """New connections to the database of the libpq URL `url` run with the setting `name` (a
    timeout) at `value`, set on the connecting role in that database, or on the database."""
    database = url.rpartition("/")[2].partition("?")[0]
    target = (
        f'DATABASE "{database}"'
        if where == "database"
        else f'ROLE CURRENT_USER IN DATABASE "{database}"'
    )
    admin = psycopg2.connect(url)
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f"ALTER {target} SET {name} = %s", (value,))
        try:
            yield
        finally:
            with admin.cursor() as cur:
                cur.execute(f"ALTER {target} RESET {name}")
    finally:
        admin.close()


@contextmanager
def table_locked(url: str, table: str, mode: str) -> Iterator[psycopg2.extensions.connection]:
    """A transaction holding a lock of `mode` on korva's `table`, as a session writing to it
    (ROW EXCLUSIVE) or reading it (ACCESS SHARE) does, until its connection (yielded) is closed
    or the block ends."""
    conn = psycopg2.connect(url)
    try:
        with conn.cursor() as cur:
            cur.execute(f"LOCK TABLE korva.{table} IN {mode} MODE")
        yield conn
    finally:
        conn.close()


@contextmanager
def migration_lock_held(url: str) -> Iterator[psycopg2.extensions.connection]:
    """korva's migration lock held by another session (its connection, yielded) until it is
    closed or the block ends."""
    from korva.providers.native.migrations.runner import KORVA_MIGRATION_LOCK_ID

    holder = psycopg2.connect(url)
    try:
        holder.autocommit = True
        with holder.cursor() as cur:
            cur.execute("SELECT pg_advisory_lock(%s)", (KORVA_MIGRATION_LOCK_ID,))
        yield holder
    finally:
        holder.close()


@contextmanager
def korva_waiting_for_the_lock(url: str, args: list[str]) -> Iterator[subprocess.Popen[str]]:
    """`korva *args` (see `korva_running`), started while another session holds the migration
    lock of the database of `url`: yielded once it waits for that lock, held until the block
    ends."""
    from korva.providers.native.migrations.runner import KORVA_MIGRATION_LOCK_ID
    from support.cli import korva_running
    from support.waiting import wait_until

    with migration_lock_held(url), korva_running(args, {}) as run:
        with watcher(url) as count:
            wait_until(
                lambda: count(WAITERS, KORVA_MIGRATION_LOCK_ID) > 0 or run.poll() is not None,
                "korva waiting for the migration lock",
            )
        assert run.poll() is None, run.communicate()
        yield run


@contextmanager
def uncommitted(url: str, statement: str) -> Iterator[psycopg2.extensions.connection]:
    """A transaction that ran `statement` (CREATE SCHEMA korva, say) and stays open until its
    connection (yielded) is closed or the block ends: another session making the same object
    waits for it."""
    conn = psycopg2.connect(url)
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
        yield conn
    finally:
        conn.close()
