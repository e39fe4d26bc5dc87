"""A recorded version of which part is missing: a rollback of version 16 killed halfway leaves 16
recorded with some of its indexes dropped. The status commands and `korva verify` name them, and
`korva db upgrade` builds them again, under the migration lock as any version's work. The stop is
staged by a writer that holds a table, so that the rollback waits on it at a known point, whatever
the machine's speed."""

from __future__ import annotations

import base64
import subprocess
from concurrent.futures import ThreadPoolExecutor

import psycopg2
import pytest
from support.cli import korva, korva_running
from support.migrations import BACKENDS, WAITING, lookup_indexes, named_url, watcher
from support.processes import kill_group, wait_for_line
from support.waiting import HANG_SECONDS, wait_until

from korva.providers.native.migrations import MigrationRunner
from korva.providers.native.migrations.runner import KORVA_MIGRATION_LOCK_ID
from korva.providers.native.migrations.versions.v016_lookup_indexes import LOOKUP_INDEXES

INDEXES = [name for name, _, _ in LOOKUP_INDEXES]
KEYS = [
    "--secret-key",
    "cli-verify-signing-key-0123456789abcdef",
    "--encryption-key",
    base64.urlsafe_b64encode(b"k" * 32).decode(),
]


def note(missing: list[str]) -> str:
    return f"V016 recorded, missing: {', '.join(missing)} (korva db upgrade builds them again)"


def drop(mig_url: str, names: list[str]) -> None:
    conn = psycopg2.connect(mig_url)
    try:
        conn.autocommit = True
        with conn.cursor() as cur:
            for name in names:
                cur.execute(f"DROP INDEX korva.{name}")
    finally:
        conn.close()


def kill_the_rollback_halfway(mig_url: str) -> list[str]:
    """`korva db rollback` of version 16, killed with SIGKILL while it waits to drop the index
    of the table a writer holds (the last it drops); the writer lets go only once the killed
    run's backends have ended. Returns the indexes it dropped."""
    table = LOOKUP_INDEXES[0][1]
    name = "korva-rollback"
    args = ["db", "rollback", "--steps", "1", "--force", "--database-url", named_url(mig_url, name)]
    writer = psycopg2.connect(mig_url)
    try:
        with writer.cursor() as cur, watcher(mig_url) as count:
            cur.execute(f"LOCK TABLE korva.{table} IN ROW EXCLUSIVE MODE")
            with korva_running(args, {}) as process:
                wait_until(
                    lambda: count(WAITING, name) > 0 or process.poll() is not None,
                    f"the rollback waiting on the writer of {table}",
                )
                assert process.poll() is None, process.communicate()
                kill_group(process)
                process.wait(HANG_SECONDS)
            wait_until(lambda: count(BACKENDS, name) == 0, "the killed run's backends end")
    finally:
        writer.close()
    return INDEXES[1:]


def test_a_rollback_killed_halfway_is_named_and_built_again_by_an_upgrade(
    runner: MigrationRunner, mig_url: str
) -> None:
    runner.run_migrations()
    dropped = kill_the_rollback_halfway(mig_url)
    assert lookup_indexes(mig_url) == {INDEXES[0]: True}
    assert runner.get_current_version() == 16
    url = ["--database-url", named_url(mig_url, "korva-status")]

    assert korva(["db", "version", *url]).stdout.splitlines()[1:] == [
        "Current version: 16",
        "Latest version: 16",
        "Status: Incomplete (korva db upgrade builds what is missing)",
        note(dropped),
    ]
    assert korva(["db", "pending", *url]).stdout == f"No pending migrations.\n{note(dropped)}\n"
    history = korva(["db", "history", *url]).stdout
    assert history.splitlines()[-2:] == ["Total: 16 migration(s) applied", note(dropped)]
    checked = korva(["verify", *url, *KEYS])
    assert checked.exit_code == 0, checked.output
    assert (
        "Schema version 16 is recorded, but part of it is missing: " + ", ".join(dropped)
    ) in checked.stdout
    strict = korva(["verify", *url, *KEYS, "--strict"])
    assert strict.exit_code == 1

    v16 = runner._load_migrations()[-1]
    assert korva(["db", "upgrade", *url, "--dry-run"]).stdout == (
        "DRY RUN - Would build again what recorded versions miss:\n\n"
        f"  V016: {v16.description} (missing: {', '.join(dropped)})\n\n"
        "Run without --dry-run to apply.\n"
    )
    assert lookup_indexes(mig_url) == {INDEXES[0]: True}

    done = korva(["db", "upgrade", *url])
    assert done.exit_code == 0, done.output
    assert done.stdout == (
        f"Building again what 1 recorded version(s) miss...\nRebuilt V016: {', '.join(dropped)}\n"
    )
    assert lookup_indexes(mig_url) == dict.fromkeys(INDEXES, True)
    assert korva(["db", "version", *url]).stdout.splitlines()[3] == "Status: Up to date"
    assert korva(["db", "upgrade", *url]).stdout == "No pending migrations.\n"


def test_a_pending_version_and_a_recorded_one_missing_an_index(
    runner: MigrationRunner, mig_url: str, versions_package
) -> None:
    """What a recorded version misses is built first, then the pending versions are applied;
    an invalid index counts as missing."""
    runner.run_migrations()
    drop(mig_url, [INDEXES[2], INDEXES[3]])
    # What a build with CONCURRENTLY that failed leaves: the index, invalid.
    conn = psycopg2.connect(mig_url)
    try:
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(
                "INSERT INTO korva.organizations (id, name, slug) VALUES ('o1', 'o1', 'o1')"
            )
            cur.execute(
                "INSERT INTO korva.users (id, username, organization_id, is_active, is_verified) "
                "VALUES ('u1', 'u1', 'o1', true, false)"
            )
            cur.execute("UPDATE korva.organizations SET owner_id = 'u1'")
            cur.execute(
                "INSERT INTO korva.organizations (id, name, slug, owner_id) "
                "VALUES ('o2', 'o2', 'o2', 'u1')"
            )
            with pytest.raises(psycopg2.errors.UniqueViolation):
                cur.execute(
                    f"CREATE UNIQUE INDEX CONCURRENTLY {INDEXES[3]} "
                    "ON korva.organizations (owner_id)"
                )
    finally:
        conn.close()
    assert lookup_indexes(mig_url)[INDEXES[3]] is False
    assert [(m.version, missing) for m, missing in runner.get_incomplete_migrations()] == [
        (16, [INDEXES[2], INDEXES[3]])
    ]
    assert runner.get_pending_migrations() == []
    assert runner.run_migrations() == []  # the service's start: nothing pending, nothing done
    assert runner.complete_recorded() == [(16, [INDEXES[2], INDEXES[3]])]
    assert lookup_indexes(mig_url) == dict.fromkeys(INDEXES, True)
    assert runner.get_incomplete_migrations() == []


@pytest.mark.parametrize("state", ["pending", "incomplete"])
def test_a_run_waiting_for_the_migration_lock_says_who_holds_it(
    runner: MigrationRunner, mig_url: str, state: str
) -> None:
    """Held by another client (another instance migrating), the lock is waited for: the run
    names the holder, and once it is released applies the version, or builds again what a
    recorded one misses (under the lock, so not before)."""
    if state == "pending":
        runner.run_migrations(target_version=15)
        finished = "Successfully applied 1 migration(s):\n  V016\n"
    else:
        runner.run_migrations()
        drop(mig_url, [INDEXES[3]])
        finished = f"Rebuilt V016: {INDEXES[3]}\n"
    holder = psycopg2.connect(mig_url + "?application_name=korva-holder")
    try:
        holder.autocommit = True
        with holder.cursor() as cur:
            cur.execute("SELECT pg_advisory_lock(%s)", (KORVA_MIGRATION_LOCK_ID,))
        args = ["db", "upgrade", "--database-url", named_url(mig_url, "korva-waiting")]
        with korva_running(args, {}, stderr=subprocess.STDOUT) as process:
            said = wait_for_line(
                process,
                r"Waiting for the migration lock, held by process (\d+) "
                r"\(application_name 'korva-holder', client 127\.0\.0\.1\)",
            )
            assert int(said[1]) == holder.info.backend_pid
            if state == "incomplete":
                assert INDEXES[3] not in lookup_indexes(mig_url)
            holder.close()
            out, _ = process.communicate(timeout=HANG_SECONDS)
        assert process.returncode == 0, out
        assert out.endswith(finished), out
    finally:
        holder.close()
    assert lookup_indexes(mig_url) == dict.fromkeys(INDEXES, True)


def test_the_wait_is_said_again_while_it_lasts(
    runner: MigrationRunner, mig_url: str, monkeypatch, caplog
) -> None:
    from korva.providers.native.migrations import _lock
    from korva.providers.native.migrations import runner as runner_module

    monkeypatch.setattr(_lock, "_LOCK_REPORT_AFTER_S", 1)
    monkeypatch.setattr(_lock, "_LOCK_REPORT_EVERY_S", 1)
    caplog.set_level("WARNING", logger=runner_module.__name__)
    runner.run_migrations(target_version=15)

    def said() -> int:
        return sum(m.startswith("Waiting for the migration lock") for m in caplog.messages)

    holder = psycopg2.connect(mig_url + "?application_name=korva-holder")
    try:
        holder.autocommit = True
        with holder.cursor() as cur:
            cur.execute("SELECT pg_advisory_lock(%s)", (KORVA_MIGRATION_LOCK_ID,))
        with ThreadPoolExecutor(1) as pool:
            upgrade = pool.submit(runner.run_migrations)
            try:
                wait_until(lambda: said() >= 3 or upgrade.done(), "three reports of the wait")
            finally:
                holder.close()
            assert upgrade.result(timeout=HANG_SECONDS) == [16]
    finally:
        holder.close()
    assert len(set(m for m in caplog.messages if m.startswith("Waiting for"))) == 1
