"""An upgrade stopped halfway through version 16 (its process killed while an index builds): the
statement it left on the server ends with it, the next upgrade waits for whatever is still at
work and finishes the version, and a rollback undoes the part built before it rolls back the
recorded versions. The stop is staged by a writer that holds a table, so that the build waits on
it at a known point, whatever the machine's speed."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager

import psycopg2
import pytest
from sqlalchemy import Engine, text
from support.cli import korva, korva_running
from support.processes import kill_group
from support.waiting import HANG_SECONDS, wait_until

from korva.providers.native.migrations import MigrationRunner
from korva.providers.native.migrations.runner import KORVA_MIGRATION_WORK_LOCK_ID
from korva.providers.native.migrations.versions.v016_lookup_indexes import LOOKUP_INDEXES

INDEXES = [name for name, _, _ in LOOKUP_INDEXES]


@contextmanager
def connection(url: str) -> Iterator[psycopg2.extensions.connection]:
    conn = psycopg2.connect(url)
    try:
        yield conn
    finally:
        conn.close()


@contextmanager
def watcher(url: str) -> Iterator[Callable[[str, str], int]]:
    """count(sql, parameter): one number read outside any transaction, so that each read sees the
    server as it is now (statistics views keep a snapshot for the length of a transaction)."""
    with connection(url) as conn:
        conn.autocommit = True

        def count(sql: str, parameter: str | int) -> int:
            with conn.cursor() as cur:
                cur.execute(sql, (parameter,))
                return cur.fetchone()[0]

        yield count


BACKENDS = (
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
    "AND application_name = %s"
)
WAITING = BACKENDS + " AND wait_event_type = 'Lock'"
WORK_LOCK_WAITERS = (
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = %s "
    "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
)


def cli_url(mig_url: str, name: str) -> str:
    """The asyncpg URL of the test database, its connections named `name` on the server."""
    return (
        mig_url.replace("postgresql://", "postgresql+asyncpg://", 1) + f"?application_name={name}"
    )


def hold(conn: psycopg2.extensions.connection, table: str) -> None:
    """An open write on `table`: an index build of it waits until `conn` ends its transaction."""
    with conn.cursor() as cur:
        cur.execute(f"LOCK TABLE korva.{table} IN ROW EXCLUSIVE MODE")


def lookup_indexes(db: Engine) -> dict[str, bool]:
    """The version's indexes found, each with whether it is valid."""
    with db.connect() as conn:
        rows = conn.execute(
            text(
                "SELECT c.relname, x.indisvalid FROM pg_index x "
                "JOIN pg_class c ON c.oid = x.indexrelid "
                "JOIN pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = 'korva' AND c.relname = ANY(:names)"
            ),
            {"names": INDEXES},
        )
        return {name: valid for name, valid in rows}


def recorded(db: Engine) -> int:
    with db.connect() as conn:
        return conn.execute(text("SELECT max(version) FROM korva.schema_versions")).scalar_one()


def has_table(db: Engine, table: str) -> bool:
    with db.connect() as conn:
        return conn.execute(text("SELECT to_regclass(:t) IS NOT NULL"), {"t": table}).scalar_one()


@contextmanager
def killed_while_building(mig_url: str, table: str, count: Callable[[str, str], int]):
    """Runs `korva db upgrade` until its build of `table`'s index waits on the writer that holds
    the table, then kills it with SIGKILL; the block runs after that."""
    name = "korva-stopped"
    with korva_running(["db", "upgrade", "--database-url", cli_url(mig_url, name)], {}) as process:
        # The process starts, connects and builds the other tables' indexes first: on a busy
        # machine that takes what it takes.
        wait_until(
            lambda: count(WAITING, name) > 0 or process.poll() is not None,
            f"the upgrade waiting on the writer of {table}",
        )
        assert process.poll() is None, process.communicate()
        kill_group(process)
        process.wait(HANG_SECONDS)
        yield


# --- through the command line, killed with SIGKILL -----------------------------------------


def test_the_killed_build_ends_on_the_server_and_leaves_the_table_to_writers(
    runner: MigrationRunner, db: Engine, mig_url: str
) -> None:
    runner.run_migrations(target_version=15)
    with connection(mig_url) as holder, watcher(mig_url) as count:
        hold(holder, "sessions")
        with killed_while_building(mig_url, "sessions", count):
            # Still waiting for the table, the build would keep every later writer waiting.
            wait_until(
                lambda: count(BACKENDS, "korva-stopped") == 0, "the killed run's backends end"
            )
            with connection(mig_url) as writer, writer.cursor() as cur:
                cur.execute("LOCK TABLE korva.sessions IN ROW EXCLUSIVE MODE NOWAIT")
    assert lookup_indexes(db) == {}
    assert recorded(db) == 15


def test_a_rerun_started_at_once_finishes_the_stopped_upgrade(
    runner: MigrationRunner, db: Engine, mig_url: str
) -> None:
    """The rerun waits, for the killed build (when the server has not ended it yet) or for the
    writer: released then, the killed build may go on and commit its index, or not."""
    runner.run_migrations(target_version=15)
    args = ["db", "upgrade", "--database-url", cli_url(mig_url, "korva-rerun")]
    with connection(mig_url) as holder, watcher(mig_url) as count:
        hold(holder, "sessions")
        with killed_while_building(mig_url, "sessions", count), korva_running(args, {}) as rerun:
            wait_until(
                lambda: count(WAITING, "korva-rerun") > 0 or rerun.poll() is not None,
                "the rerun waiting",
            )
            holder.rollback()
            out, err = rerun.communicate(timeout=HANG_SECONDS)
    assert rerun.returncode == 0, err
    assert out.endswith("Successfully applied 1 migration(s):\n  V016\n"), out
    assert "Traceback" not in err and "UniqueViolation" not in out + err
    assert lookup_indexes(db) == dict.fromkeys(INDEXES, True)
    assert recorded(db) == 16


def test_status_and_rollback_after_an_upgrade_stopped_halfway(
    runner: MigrationRunner, db: Engine, mig_url: str
) -> None:
    """Killed while it waits for the last table, the upgrade has built the other indexes. The
    rollback, started at once, undoes them all, the last one too should the killed build commit
    it once the writer is gone, and then version 15."""
    runner.run_migrations(target_version=15)
    v15, v16 = (m for m in runner._load_migrations() if m.version in (15, 16))
    built = INDEXES[:-1]
    note = f"stopped halfway; built, not recorded: {', '.join(built)}"
    url = ["--database-url", cli_url(mig_url, "korva-status")]
    listing = f"  V016: {v16.description} ({note})\n  V015: {v15.description}\n" + "".join(
        f"    WARNING: {warning}\n" for warning in v15.get_downgrade_warnings()
    )
    with connection(mig_url) as holder, watcher(mig_url) as count:
        hold(holder, LOOKUP_INDEXES[-1][1])
        with killed_while_building(mig_url, LOOKUP_INDEXES[-1][1], count):
            assert lookup_indexes(db) == dict.fromkeys(built, True)
            assert korva(["db", "version", *url]).stdout.splitlines()[1:] == [
                "Current version: 15",
                "Latest version: 16",
                "Status: 1 migration(s) pending",
                f"V016 {note}",
            ]
            pending = korva(["db", "pending", *url]).stdout
            assert pending.splitlines()[-1] == f"  V016: {v16.description} ({note})"
            history = korva(["db", "history", *url]).stdout
            assert history.splitlines()[-2:] == ["Total: 15 migration(s) applied", f"V016 {note}"]
            assert korva(["db", "rollback", *url, "--dry-run"]).stdout == (
                "DRY RUN - Would rollback the following migrations:\n\n"
                + listing
                + "\nRun without --dry-run to apply.\n"
            )

            args = ["db", "rollback", *url, "--steps", "1", "--force"]
            with korva_running(args, {}) as rollback:
                holder.rollback()
                out, err = rollback.communicate(timeout=HANG_SECONDS)
    assert rollback.returncode == 0, err
    # Listed before the killed build has ended: it may add the last index, undone all the same.
    assert out.startswith(f"Rolling back 2 migration(s):\n  V016: {v16.description} ({note}")
    assert out.endswith(
        f"  V015: {v15.description}\n"
        + "".join(f"    WARNING: {warning}\n" for warning in v15.get_downgrade_warnings())
        + "\nSuccessfully rolled back 2 migration(s):\n  V016\n  V015\n"
    )
    assert lookup_indexes(db) == {}
    assert recorded(db) == 14
    assert not has_table(db, "korva.dpop_replay")


# --- the runner: a build a stopped run left running -----------------------------------------


@contextmanager
def orphaned_build(mig_url: str, name: str) -> Iterator[psycopg2.extensions.connection]:
    """What a killed run leaves on the server while its build goes on: a connection that holds
    the work lock, as each of the runner's does, with the index `name` created but not committed
    yet. The test ends its transaction one way or the other; the connection is closed after."""
    table = next(t for n, t, _ in LOOKUP_INDEXES if n == name)
    columns = next(", ".join(c) for n, _, c in LOOKUP_INDEXES if n == name)
    with connection(mig_url) as orphan:
        orphan.autocommit = True
        with orphan.cursor() as cur:
            cur.execute("SELECT pg_advisory_lock_shared(%s)", (KORVA_MIGRATION_WORK_LOCK_ID,))
            cur.execute("BEGIN")
            cur.execute(f"CREATE INDEX {name} ON korva.{table} ({columns})")
        yield orphan


def finish(orphan: psycopg2.extensions.connection, commits: bool) -> None:
    with orphan.cursor() as cur:
        cur.execute("COMMIT" if commits else "ROLLBACK")
    orphan.close()


def runner_named(make_runner: Callable[..., MigrationRunner], mig_url: str, name: str):
    return make_runner(f"{mig_url}?application_name={name}")


@pytest.mark.parametrize("commits", [True, False], ids=["build-commits", "build-rolls-back"])
def test_an_upgrade_waits_for_a_build_left_running(
    make_runner, db: Engine, mig_url: str, commits: bool
) -> None:
    runner = runner_named(make_runner, mig_url, "korva-upgrade")
    runner.run_migrations(target_version=15)
    with (
        watcher(mig_url) as count,
        ThreadPoolExecutor(1) as pool,
        orphaned_build(mig_url, INDEXES[0]) as orphan,  # ended before the pool waits for its thread
    ):
        upgrade = pool.submit(runner.run_migrations)
        wait_until(
            lambda: count(WAITING, "korva-upgrade") > 0 or upgrade.done(), "the upgrade waiting"
        )
        assert count(WORK_LOCK_WAITERS, KORVA_MIGRATION_WORK_LOCK_ID) == 1
        finish(orphan, commits)
        assert upgrade.result(timeout=HANG_SECONDS) == [16]
    assert lookup_indexes(db) == dict.fromkeys(INDEXES, True)


@pytest.mark.parametrize("commits", [True, False], ids=["build-commits", "build-rolls-back"])
def test_a_rollback_waits_for_a_build_left_running_and_undoes_it(
    make_runner, db: Engine, mig_url: str, commits: bool
) -> None:
    runner = runner_named(make_runner, mig_url, "korva-rollback")
    runner.run_migrations(target_version=15)
    with db.begin() as conn:  # what the stopped run finished before
        conn.execute(text(f"CREATE INDEX {INDEXES[0]} ON korva.sessions (user_id)"))
    with (
        watcher(mig_url) as count,
        ThreadPoolExecutor(1) as pool,
        orphaned_build(mig_url, INDEXES[1]) as orphan,  # ended before the pool waits for its thread
    ):
        rollback = pool.submit(runner.rollback, steps=1, force=True)
        wait_until(
            lambda: count(WAITING, "korva-rollback") > 0 or rollback.done(),
            "the rollback waiting",
        )
        assert count(WORK_LOCK_WAITERS, KORVA_MIGRATION_WORK_LOCK_ID) == 1
        finish(orphan, commits)
        assert rollback.result(timeout=HANG_SECONDS) == [16, 15]
    assert lookup_indexes(db) == {}
    assert runner.get_current_version() == 14
    assert runner.get_stopped_migrations() == []


def test_stopped_versions_are_reported_and_rolled_back_first(
    runner: MigrationRunner, db: Engine, caplog
) -> None:
    runner.run_migrations(target_version=15)
    assert runner.get_stopped_migrations() == []
    with db.begin() as conn:
        conn.execute(text(f"CREATE INDEX {INDEXES[2]} ON korva.user_roles (role_id)"))
    [(migration, leftovers)] = runner.get_stopped_migrations()
    assert (migration.version, leftovers) == (16, [INDEXES[2]])
    assert [m.version for m in runner.get_pending_migrations()] == [16]

    caplog.set_level("INFO", logger="korva.providers.native.migrations.runner")
    assert runner.rollback(steps=2, force=True) == [16, 15, 14]
    assert [m for m in caplog.messages if m.startswith("Roll")] == [
        f"Rolling back V16: {migration.description} (stopped halfway, not recorded: {INDEXES[2]})",
        "Rolled back V16",
        *(
            line
            for m in reversed(runner._load_migrations())
            if m.version in (14, 15)
            for line in (f"Rolling back V{m.version}: {m.description}", f"Rolled back V{m.version}")
        ),
    ]
    assert lookup_indexes(db) == {}
    assert runner.get_current_version() == 13


def test_an_invalid_index_of_the_version_is_built_again(
    runner: MigrationRunner, db: Engine, mig_url: str
) -> None:
    runner.run_migrations(target_version=15)
    with db.begin() as conn:
        conn.execute(
            text("INSERT INTO korva.organizations (id, name, slug) VALUES ('o1', 'o1', 'o1')")
        )
        conn.execute(
            text(
                "INSERT INTO korva.users (id, username, organization_id, is_active, is_verified) "
                "VALUES ('u1', 'u1', 'o1', true, false)"
            )
        )
        conn.execute(
            text(
                "INSERT INTO korva.sessions (id, user_id, expires_at, is_revoked) VALUES "
                "('s1', 'u1', TIMESTAMP '2100-01-01', false), "
                "('s2', 'u1', TIMESTAMP '2100-01-01', false)"
            )
        )
    # A build with CONCURRENTLY that failed leaves its index behind, invalid.
    with connection(mig_url) as conn:
        conn.autocommit = True
        with conn.cursor() as cur, pytest.raises(psycopg2.errors.UniqueViolation):
            cur.execute(
                f"CREATE UNIQUE INDEX CONCURRENTLY {INDEXES[0]} ON korva.sessions (user_id)"
            )
    assert lookup_indexes(db) == {INDEXES[0]: False}

    assert runner.run_migrations() == [16]
    assert lookup_indexes(db) == dict.fromkeys(INDEXES, True)
    with db.connect() as conn:
        definition = conn.execute(
            text("SELECT pg_get_indexdef(to_regclass(:n))"), {"n": f"korva.{INDEXES[0]}"}
        ).scalar_one()
    assert definition == f"CREATE INDEX {INDEXES[0]} ON korva.sessions USING btree (user_id)"
