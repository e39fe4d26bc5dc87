"""The runner's discovery, construction, lock, failure handling and concurrency."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
from datetime import UTC, datetime, timedelta

import psycopg2
import pytest
from sqlalchemy import Engine, create_engine, inspect, text
from sqlalchemy.engine import make_url
from support.migrations import table_version
from support.processes import spawn, stop
from support.waiting import HANG_SECONDS, wait_until

from korva.providers.native.migrations import BaseMigration, MigrationError, MigrationRunner
from korva.providers.native.migrations.runner import KORVA_MIGRATION_LOCK_ID, _sync_url

RUNNER_LOGGER = "korva.providers.native.migrations.runner"


def lock_is_free(url: str) -> bool:
    conn = psycopg2.connect(url)
    try:
        with conn.cursor() as cur:
            cur.execute(f"SELECT pg_try_advisory_lock({KORVA_MIGRATION_LOCK_ID})")
            got = cur.fetchone()[0]
            if got:
                cur.execute(f"SELECT pg_advisory_unlock({KORVA_MIGRATION_LOCK_ID})")
        return got
    finally:
        conn.close()


def tables(db: Engine) -> set[str]:
    with db.connect() as conn:
        return set(inspect(conn).get_table_names(schema="korva"))


# --- discovery ------------------------------------------------------------------------------


def test_discovery_orders_by_version_and_passes_over_non_migrations(versions_package) -> None:
    runner = versions_package(
        {
            "v001_b.py": table_version(3),
            "v002_a.py": table_version(1) + "\nclass Abstract(BaseMigration):\n    pass\n",
            "v003_helpers.py": "def shared():\n    return 1\n",
            "helpers.py": "raise RuntimeError('never loaded')\n",
            "v004_c.py": table_version(2),
        }
    )
    found = runner._load_migrations()
    assert [(m.version, type(m).__name__) for m in found] == [
        (1, "V001Table"),
        (2, "V002Table"),
        (3, "V003Table"),
    ]
    assert runner._load_migrations() is found  # cached, never rescanned


def test_duplicate_versions_are_refused_naming_the_first_class(versions_package) -> None:
    runner = versions_package(
        {
            "v001_a.py": table_version(3, cls="A"),
            "v002_b.py": table_version(3, cls="B"),
            "v003_c.py": table_version(3, cls="C"),
        }
    )
    with pytest.raises(MigrationError) as err:
        runner._load_migrations()
    assert str(err.value) == (
        "Duplicate migration versions detected:\n  Version 3: A AND B\n  Version 3: A AND C"
    )
    assert runner._migrations is None


def test_a_module_that_fails_to_load(versions_package, caplog) -> None:
    runner = versions_package({"v001_bad.py": "raise ValueError('broken module')\n"})
    path = os.path.join(runner._versions_dir(), "v001_bad.py")
    with pytest.raises(MigrationError) as err:
        runner._load_migrations()
    assert str(err.value) == f"Failed to load migration {path}: broken module"
    assert isinstance(err.value.__cause__, ValueError)
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == RUNNER_LOGGER] == [
        ("ERROR", str(err.value))
    ]


def test_missing_versions_directory_then_found(versions_package, caplog) -> None:
    runner = versions_package({"v001_a.py": table_version(1)})
    directory = runner._versions_dir()
    os.rename(directory, directory + ".away")
    assert runner._load_migrations() == []
    assert caplog.messages == [f"Versions directory not found: {directory}"]
    assert caplog.records[0].levelname == "WARNING"
    os.rename(directory + ".away", directory)
    assert [m.version for m in runner._load_migrations()] == [1]


def test_a_version_class_without_an_operation_cannot_be_made(versions_package) -> None:
    runner = versions_package(
        {
            "v001_a.py": "from korva.providers.native.migrations import BaseMigration\n"
            "class V1(BaseMigration):\n    version = 1\n    description = 'x'\n"
            "    def upgrade(self, ops, inspector):\n        pass\n"
        }
    )
    with pytest.raises(TypeError):  # not wrapped, not logged
        runner._load_migrations()


def test_checksum_and_library_version_fall_back(monkeypatch) -> None:
    dynamic = type(
        "Dynamic",
        (BaseMigration,),
        {
            "version": 1,
            "description": "d",
            "upgrade": lambda *a: None,
            "downgrade": lambda *a: None,
        },
    )
    assert MigrationRunner._compute_checksum(dynamic()) == ""

    import importlib.metadata

    def missing(name: str) -> str:
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    assert MigrationRunner._get_library_version() == "unknown"


# --- construction ---------------------------------------------------------------------------

ENGINE_ERROR = (
    "Failed to create sync engine for migrations. "
    "Make sure psycopg2-binary is installed: pip install psycopg2-binary"
)


def test_construction_failures(monkeypatch) -> None:
    with pytest.raises(MigrationError, match="^Failed to create sync engine") as err:
        MigrationRunner(object())
    assert str(err.value) == ENGINE_ERROR
    assert isinstance(err.value.__cause__, AttributeError)

    from sqlalchemy.ext.asyncio import create_async_engine

    monkeypatch.setitem(sys.modules, "psycopg2", None)
    with pytest.raises(MigrationError) as err:
        MigrationRunner(create_async_engine("postgresql+asyncpg://u@localhost/db"))
    assert str(err.value) == ENGINE_ERROR
    assert isinstance(err.value.__cause__, ImportError)


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ("", {}),
        ("?ssl=require", {"sslmode": "require"}),
        ("?ssl=true&application_name=app", {"sslmode": "require", "application_name": "app"}),
        ("?ssl=false", {"sslmode": "disable"}),
        ("?ssl=verify-full&sslmode=require", {"sslmode": "require"}),
        (
            "?prepared_statement_cache_size=0&command_timeout=5&timeout=3&connect_timeout=4",
            {"connect_timeout": "4"},
        ),
    ],
)
def test_sync_url_from_the_asyncpg_url(query: str, expected: dict[str, str]) -> None:
    url = _sync_url(make_url(f"postgresql+asyncpg://user:s3cret@db.example:6543/app{query}"))
    assert url.drivername == "postgresql+psycopg2"
    assert (url.username, url.password, url.host, url.port, url.database) == (
        "user",
        "s3cret",
        "db.example",
        6543,
        "app",
    )
    assert dict(url.query) == expected


def test_an_asyncpg_only_url_connects(make_runner, mig_url: str) -> None:
    runner = make_runner(f"{mig_url}?ssl=prefer&prepared_statement_cache_size=0")
    assert runner.get_current_version() == 0
    with runner._sync_engine.connect() as conn:
        assert conn.execute(text("SHOW search_path")).scalar() == "korva"


# --- failures and the lock ------------------------------------------------------------------


def test_a_failing_version_keeps_earlier_ones_and_releases_the_lock(
    versions_package, db: Engine, mig_url: str
) -> None:
    files = {f"v00{v}_t.py": table_version(v, fail_up=(v == 3)) for v in range(1, 6)}
    runner = versions_package(files)
    with pytest.raises(MigrationError) as err:
        runner.run_migrations()
    assert str(err.value) == "Failed to apply V3: upgrade 3 broke"
    assert isinstance(err.value.__cause__, RuntimeError)
    assert runner.get_current_version() == 2
    assert tables(db) == {"schema_versions", "t1", "t2"}  # V3's table rolled back with it
    assert lock_is_free(mig_url)

    fixed = versions_package({**files, "v003_t.py": table_version(3)})
    assert fixed.run_migrations() == [3, 4, 5]


STEPPED_VERSION = """
from sqlalchemy import Column, Integer
from korva.providers.native.migrations import BaseMigration


class V001Stepped(BaseMigration):
    version = 1
    description = "two steps"
    atomic = {atomic}

    def upgrade(self, ops, inspector):
        for name in ("first", "second"):
            if {fail} and name == "second":
                raise RuntimeError("second step broke")
            if not self._table_exists(inspector, name):
                ops.create_table(name, Column("id", Integer, primary_key=True))

    def downgrade(self, ops, inspector):
        pass
"""


@pytest.mark.parametrize(("atomic", "kept"), [(True, set()), (False, {"first"})])
def test_a_version_that_is_not_atomic_keeps_the_steps_done_before_it_failed(
    versions_package, db: Engine, atomic: bool, kept: set[str]
) -> None:
    broken = versions_package({"v001_s.py": STEPPED_VERSION.format(atomic=atomic, fail=True)})
    with pytest.raises(MigrationError, match="Failed to apply V1: second step broke"):
        broken.run_migrations()
    assert broken.get_current_version() == 0
    assert tables(db) == {"schema_versions"} | kept

    fixed = versions_package({"v001_s.py": STEPPED_VERSION.format(atomic=atomic, fail=False)})
    assert fixed.run_migrations() == [1]
    assert tables(db) == {"schema_versions", "first", "second"}


SLOW_VERSION = """
from sqlalchemy import text
from korva.providers.native.migrations import BaseMigration


class V{v:03d}Slow(BaseMigration):
    version = {v}
    description = "slow {v}"

    def upgrade(self, ops, inspector):
        ops.get_bind().execute(text("SELECT pg_sleep(1.2)"))  # the server at work, as on DDL

    def downgrade(self, ops, inspector):
        pass
"""


def test_the_lock_outlives_an_idle_in_transaction_timeout_shorter_than_the_run(
    versions_package, make_database
) -> None:
    # Operators bound idle transactions; the lock is held the whole run, on a connection that
    # waits outside any transaction while the versions apply on others.
    url = make_database()
    admin = psycopg2.connect(url)
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(
            f"ALTER DATABASE {url.rsplit('/', 1)[1]} SET idle_in_transaction_session_timeout = 300"
        )
    admin.close()
    runner = versions_package({f"v00{v}_slow.py": SLOW_VERSION.format(v=v) for v in (1, 2)}, url)
    assert runner.run_migrations() == [1, 2]
    assert lock_is_free(url)


def test_skipped_by_pre_upgrade_check(versions_package, caplog) -> None:
    skip = table_version(2) + (
        "\n    def pre_upgrade_check(self, inspector):\n        return False\n"
    )
    runner = versions_package(
        {"v001_t.py": table_version(1), "v002_t.py": skip, "v003_t.py": table_version(3)}
    )
    caplog.set_level(logging.INFO, logger=RUNNER_LOGGER)
    assert runner.run_migrations() == [1, 3]
    assert "Applying 3 migration(s)..." in caplog.messages
    assert "Skipping V2: pre_upgrade_check returned False" in caplog.messages
    assert [m.version for m in runner.get_applied_migrations()] == [1, 2, 3]
    assert runner.get_pending_migrations() == []


def test_duplicates_surface_from_an_upgrade_after_the_table_steps(
    versions_package, db: Engine, mig_url: str
) -> None:
    runner = versions_package({"v001_a.py": table_version(1), "v002_b.py": table_version(1)})
    with pytest.raises(MigrationError, match="^Duplicate migration versions detected:"):
        runner.run_migrations()
    assert tables(db) == {"schema_versions"}
    assert lock_is_free(mig_url)


def test_lock_is_released_when_the_body_raises(
    runner: MigrationRunner, mig_url: str, caplog
) -> None:
    caplog.set_level(logging.DEBUG, logger=RUNNER_LOGGER)
    with pytest.raises(KeyError):
        with runner._acquire_migration_lock():
            assert not lock_is_free(mig_url)
            raise KeyError("body")
    assert caplog.messages == [
        "Acquiring migration lock (id=1263489622)",
        "Released migration lock",
    ]
    assert lock_is_free(mig_url)


class RaisingUnlock(MigrationRunner):
    @staticmethod
    def _unlock(conn) -> None:
        raise RuntimeError("unlock failed")


class CancelledUnlock(MigrationRunner):
    """Its unlock is cancelled by the server, as by pg_cancel_backend: the lock stays held."""

    @staticmethod
    def _unlock(conn) -> None:
        conn.execute(text("SELECT pg_cancel_backend(pg_backend_pid())"))


@pytest.mark.parametrize(
    ("cls", "logged"),
    [
        (RaisingUnlock, "RuntimeError (sqlstate=None)"),
        (CancelledUnlock, "QueryCanceled (sqlstate=57014)"),
    ],
)
@pytest.mark.parametrize("body", ["done", "failed"])
def test_a_lock_connection_whose_unlock_failed_is_discarded(
    make_runner, mig_url: str, caplog, cls: type[MigrationRunner], logged: str, body: str
) -> None:
    """What the run did, or the error that ended it, stands: closing the connection ends its
    session on the server, and the lock with it."""
    caplog.set_level(logging.WARNING, logger=RUNNER_LOGGER)
    runner = make_runner(cls=cls)
    if body == "done":
        assert runner.run_migrations() == [m.version for m in runner._load_migrations()]
    else:
        with pytest.raises(KeyError, match="body"), runner._acquire_migration_lock():
            raise KeyError("body")
    assert caplog.messages == [
        f"Could not release the migration lock: database error {logged}; its connection was "
        "closed, which releases it"
    ]
    # Returned to the pool it would still hold the lock and block every later migration. The
    # server frees the lock once the discarded connection's backend has ended, which a busy
    # machine may take a moment to finish.
    assert runner._sync_engine.pool.checkedout() == 0
    wait_until(lambda: lock_is_free(mig_url), "the discarded connection's lock to be freed")


# --- concurrency and time zones -------------------------------------------------------------

_RACER = r"""
import json, logging, sys
from sqlalchemy.ext.asyncio import create_async_engine
from korva.providers.native.migrations import MigrationRunner
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(message)s")
runner = MigrationRunner(create_async_engine(sys.argv[1]))
print(json.dumps(runner.run_migrations()))
"""


def test_two_processes_race_and_the_second_finds_nothing(runner, mig_url: str) -> None:
    """Both wait behind a held lock; on release one applies everything, the other nothing."""
    holder = psycopg2.connect(mig_url)
    holder.autocommit = True
    procs = []
    try:
        with holder.cursor() as cur:
            cur.execute(f"SELECT pg_advisory_lock({KORVA_MIGRATION_LOCK_ID})")
            async_url = mig_url.replace("postgresql://", "postgresql+asyncpg://", 1)
            procs = [
                spawn(
                    [sys.executable, "-c", _RACER, async_url],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                )
                for _ in range(2)
            ]
            waiting = 0

            def queued() -> bool:
                nonlocal waiting
                cur.execute(
                    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                    "AND objid = %s AND database = (SELECT oid FROM pg_database "
                    "WHERE datname = current_database())",
                    (KORVA_MIGRATION_LOCK_ID,),
                )
                waiting = cur.fetchone()[0]
                return waiting == 2 or any(p.poll() is not None for p in procs)

            # Both processes start, connect and queue on the lock: on a busy machine that takes
            # what it takes.
            wait_until(queued, "both processes queued on the lock")
            assert waiting == 2
            assert runner.get_current_version() == 0
            cur.execute(f"SELECT pg_advisory_unlock({KORVA_MIGRATION_LOCK_ID})")
        results = []
        for proc in procs:
            out, err = proc.communicate(timeout=HANG_SECONDS)
            assert proc.returncode == 0, err
            assert "Acquiring migration lock (id=1263489622)" in err
            results.append(out.strip().splitlines()[-1])
    finally:
        for proc in procs:
            stop(proc)
        holder.close()
    versions = [m.version for m in runner._load_migrations()]
    assert sorted(results) == sorted(["[]", str(versions)])
    assert runner.get_current_version() == versions[-1]


def test_applied_at_is_naive_utc_on_a_server_in_another_time_zone(
    make_database, make_runner
) -> None:
    url = make_database()
    admin = psycopg2.connect(url)
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f"ALTER DATABASE {url.rsplit('/', 1)[1]} SET TimeZone = 'Pacific/Kiritimati'")
    admin.close()

    runner = make_runner(url)
    with runner._sync_engine.connect() as conn:
        assert conn.execute(text("SHOW TimeZone")).scalar() == "UTC"
    runner.run_migrations(target_version=1)

    engine = create_engine(url.replace("postgresql://", "postgresql+psycopg2://", 1))
    try:
        with engine.connect() as conn:
            applied_at, utc_now = conn.execute(
                text(
                    "SELECT applied_at, now() AT TIME ZONE 'UTC' FROM korva.schema_versions "
                    "WHERE version = 1"
                )
            ).one()
    finally:
        engine.dispose()
    assert applied_at.tzinfo is None
    assert abs(utc_now - applied_at) < timedelta(minutes=5)  # 14 hours off when shifted
    assert abs(datetime.now(UTC).replace(tzinfo=None) - applied_at) < timedelta(minutes=5)
