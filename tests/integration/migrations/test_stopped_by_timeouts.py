"""A statement of a run that the role's or the database's ``lock_timeout`` or
``statement_timeout`` stops (it waits for a table that another session holds), a version's or one
of the run's setting up (reading the applied versions, creating the schema), or that a cancel
request stops while the run waits for the migration lock: `korva db upgrade`, `korva db
rollback`, a service's start and each of the runner's calls say in korva's words what stopped it
and what a run again does, without the driver's text or the statement (the kind and SQLSTATE are
logged); and a run again does go on."""

from __future__ import annotations

import asyncio
import logging
import traceback
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import pytest
from support.cli import korva_process, streams
from support.migrations import (
    CANCEL_WAITERS,
    WAITERS,
    korva_waiting_for_the_lock,
    lookup_indexes,
    migration_lock_held,
    role_setting,
    table_locked,
    uncommitted,
    watcher,
)
from support.native import native_config
from support.waiting import HANG_SECONDS, until

from korva.providers.native import NativeProvider
from korva.providers.native.migrations import MigrationError, MigrationRunner
from korva.providers.native.migrations import runner as runner_module
from korva.providers.native.migrations.runner import KORVA_MIGRATION_LOCK_ID
from korva.providers.native.migrations.versions.v016_lookup_indexes import LOOKUP_INDEXES

TIMEOUT = "1s"
REMEDIES = {
    "lock_timeout": (
        "; to let it go on, end that session, or set ?options=-c%20lock_timeout%3D0 in its "
        "database URL"
    ),
    "statement_timeout": (
        "; to let it go on, set ?options=-c%20statement_timeout%3D0 in its database URL"
    ),
}
LOGGED = {
    "lock_timeout": "database error LockNotAvailable (sqlstate=55P03)",
    "statement_timeout": "database error QueryCanceled (sqlstate=57014)",
}
# What the driver would have shown: its text and the statement.
DRIVERS = (
    "Traceback",
    "[SQL",
    "CREATE INDEX",
    "CREATE SCHEMA",
    "schema_versions\n",
    "SELECT ",
    "DROP ",
    "canceling statement",
    "lock timeout",
)
NONE_APPLIED = (
    "No version was applied yet: `korva db upgrade` (or a service's start) run again applies the "
    "pending ones"
)
# The steps of a run's setting up that another session holds up: what the message calls each,
# what the lock it waits for is held on, and what the log says the run could not do.
SETTING_UP = {
    "reading": (
        "Reading the applied schema versions",
        " on the table korva.schema_versions",
        "read the applied schema versions",
    ),
    "creating": (
        "Creating the korva schema and its version table",
        "",
        "create the korva schema and its version table",
    ),
}


def cause(setting: str, held: str = " on one of its tables") -> str:
    if setting == "lock_timeout":
        return (
            f"lock_timeout ({TIMEOUT}): it waited that long for a lock that another session "
            f"holds{held}"
        )
    return (
        f"statement_timeout ({TIMEOUT}): one of its statements ran, or waited for a lock, that long"
    )


def upgrade_stopped(setting: str) -> str:
    return (
        f"Schema version 16 was stopped by {cause(setting)}. The versions before it stay "
        "applied, and `korva db upgrade` (or a service's start) run again continues from "
        f"version 16{REMEDIES[setting]}"
    )


def without_the_drivers_error(error: BaseException) -> None:
    assert error.__cause__ is None and error.__suppress_context__
    shown = "".join(traceback.format_exception(error))
    assert not [text for text in DRIVERS[1:] if text in shown], shown


@contextmanager
def held_up(mig_url: str, step: str) -> Iterator[None]:
    """Another session holding up a step of a run's setting up: one that keeps the version table
    locked (as ALTER TABLE or VACUUM FULL do), or that is creating the korva schema itself."""
    if step == "reading":
        with table_locked(mig_url, "schema_versions", "ACCESS EXCLUSIVE"):
            yield
    else:
        with uncommitted(mig_url, "CREATE SCHEMA korva"):
            yield


@pytest.fixture(params=["lock_timeout", "statement_timeout"])
def setting(request: pytest.FixtureRequest) -> str:
    return request.param


@pytest.mark.parametrize("where", ["role", "database"])
def test_korva_db_upgrade_stopped_by_a_timeout_says_so_and_a_run_again_goes_on(
    runner: MigrationRunner, mig_url: str, setting: str, where: str
) -> None:
    runner.run_migrations(target_version=15)
    args = ["db", "upgrade", "--database-url", mig_url]
    with role_setting(mig_url, setting, TIMEOUT, where):
        # A session writing to the table of the last index: the others are built first.
        with table_locked(mig_url, "users", "ROW EXCLUSIVE"):
            stopped = korva_process(args, {})
        built = lookup_indexes(mig_url)
        again = korva_process(args, {})
    assert stopped.returncode == 1, streams(stopped)
    assert f"ERROR: Migration failed: {upgrade_stopped(setting)}\n" in stopped.stderr
    assert f"Could not apply V16: {LOGGED[setting]}" in stopped.stderr
    assert not [text for text in DRIVERS if text in streams(stopped)], streams(stopped)
    assert built == {name: True for name, table, _ in LOOKUP_INDEXES if table != "users"}
    assert again.returncode == 0, streams(again)
    assert again.stdout.endswith("Successfully applied 1 migration(s):\n  V016\n")
    assert all(lookup_indexes(mig_url).values()) and len(lookup_indexes(mig_url)) == 6


async def test_a_service_start_stopped_by_the_roles_timeout_carries_no_driver_text(
    runner: MigrationRunner, mig_url: str, setting: str, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.ERROR, logger=runner_module.__name__)
    runner.run_migrations(target_version=15)
    provider = NativeProvider(native_config(mig_url))
    try:
        with (
            role_setting(mig_url, setting, TIMEOUT),
            table_locked(mig_url, "users", "ROW EXCLUSIVE"),
            pytest.raises(MigrationError) as stopped,
        ):
            await asyncio.wait_for(provider.initialize(), HANG_SECONDS)
    finally:
        await provider.close()
    assert str(stopped.value) == upgrade_stopped(setting)
    without_the_drivers_error(stopped.value)
    assert f"Could not apply V16: {LOGGED[setting]}" in caplog.messages


def test_a_rollback_stopped_by_the_roles_timeout_names_the_steps_left(
    runner: MigrationRunner, mig_url: str
) -> None:
    """Of two versions to roll back the first is rolled back, the second stopped: a run again
    with one step goes on with it (with two, it would roll back one version too many)."""
    runner.run_migrations()
    with role_setting(mig_url, "lock_timeout", TIMEOUT):
        with table_locked(mig_url, "dpop_replay", "ACCESS SHARE"):
            stopped = korva_process(
                ["db", "rollback", "--steps", "2", "--force", "--database-url", mig_url], {}
            )
        between = runner.get_current_version()
        again = korva_process(
            ["db", "rollback", "--steps", "1", "--force", "--database-url", mig_url], {}
        )
    assert stopped.returncode == 1, streams(stopped)
    assert (
        f"ERROR: Rolling back schema version 15 was stopped by {cause('lock_timeout')}. The "
        "versions rolled back before it stay so, and `korva db rollback --steps 1` run again "
        f"continues from version 15{REMEDIES['lock_timeout']}\n"
    ) in stopped.stderr
    assert not [text for text in DRIVERS if text in streams(stopped)], streams(stopped)
    assert between == 15
    assert again.returncode == 0, streams(again)
    assert again.stdout.endswith("Successfully rolled back 1 migration(s):\n  V015\n")
    assert runner.get_current_version() == 14


# --- the run's setting up -------------------------------------------------------------------


@pytest.mark.parametrize("step", ["reading", "creating"])
def test_korva_db_upgrade_held_up_while_setting_up_says_so_and_a_run_again_goes_on(
    runner: MigrationRunner, mig_url: str, setting: str, step: str
) -> None:
    """Reading the versions, the command's first read, changes nothing; creating the schema is
    the run's first step under the migration lock. A run again on the same role applies every
    pending version."""
    if step == "reading":
        runner.run_migrations(target_version=15)
    subject, held, task = SETTING_UP[step]
    said = f"{subject} was stopped by {cause(setting, held)}"
    expected = {
        "reading": f"korva db upgrade failed: {said}. Nothing was changed: run it again",
        "creating": f"Migration failed: {said}. {NONE_APPLIED}",
    }[step]
    args = ["db", "upgrade", "--database-url", mig_url]
    with role_setting(mig_url, setting, TIMEOUT):
        with held_up(mig_url, step):
            stopped = korva_process(args, {})
        again = korva_process(args, {})
    assert stopped.returncode == 1, streams(stopped)
    assert f"ERROR: {expected}{REMEDIES[setting]}" in stopped.stderr, streams(stopped)
    assert f"Could not {task}: {LOGGED[setting]}" in stopped.stderr
    assert not [text for text in DRIVERS if text in streams(stopped)], streams(stopped)
    assert again.returncode == 0, streams(again)
    assert again.stdout.endswith("  V016\n")
    assert runner.get_current_version() == 16 and all(lookup_indexes(mig_url).values())


@pytest.mark.parametrize("command", ["version", "pending", "history"])
def test_a_korva_db_read_stopped_says_it_changed_nothing_and_a_run_again_reads(
    runner: MigrationRunner, mig_url: str, command: str
) -> None:
    runner.run_migrations()
    subject, held, _ = SETTING_UP["reading"]
    args = ["db", command, "--database-url", mig_url]
    with role_setting(mig_url, "lock_timeout", TIMEOUT):
        with held_up(mig_url, "reading"):
            stopped = korva_process(args, {})
        again = korva_process(args, {})
    assert stopped.returncode == 1, streams(stopped)
    said = (
        f"{subject} was stopped by {cause('lock_timeout', held)}. Nothing was changed: run it "
        f"again{REMEDIES['lock_timeout']}"
    )
    assert said in stopped.stderr, streams(stopped)
    assert not [text for text in DRIVERS if text in streams(stopped)], streams(stopped)
    assert again.returncode == 0, streams(again)


@pytest.mark.parametrize("step", ["reading", "creating"])
async def test_a_service_start_held_up_while_setting_up_says_so_and_starts_when_run_again(
    runner: MigrationRunner,
    mig_url: str,
    setting: str,
    step: str,
    caplog: pytest.LogCaptureFixture,
) -> None:
    caplog.set_level(logging.ERROR, logger=runner_module.__name__)
    if step == "reading":
        runner.run_migrations(target_version=15)
    subject, held, task = SETTING_UP[step]
    provider = NativeProvider(native_config(mig_url))
    try:
        with role_setting(mig_url, setting, TIMEOUT):
            with held_up(mig_url, step), pytest.raises(MigrationError) as stopped:
                await asyncio.wait_for(provider.initialize(), HANG_SECONDS)
            await asyncio.wait_for(provider.initialize(), HANG_SECONDS)
    finally:
        await provider.close()
    assert str(stopped.value) == (
        f"{subject} was stopped by {cause(setting, held)}. {NONE_APPLIED}{REMEDIES[setting]}"
    )
    without_the_drivers_error(stopped.value)
    assert f"Could not {task}: {LOGGED[setting]}" in caplog.messages
    assert runner.get_current_version() == 16


@pytest.mark.parametrize(
    ("call", "kwargs", "again", "after"),
    [
        ("run_migrations", {}, NONE_APPLIED, 16),
        (
            "complete_recorded",
            {},
            "Nothing was built again yet: `korva db upgrade` run again builds what the recorded "
            "versions miss",
            16,
        ),
        (
            "rollback",
            {"steps": 2, "force": True},
            "No version was rolled back yet, and `korva db rollback` run again with the same "
            "--steps goes on",
            14,
        ),
        ("get_pending_migrations", {}, "Nothing was changed: run it again", 16),
        ("get_history", {}, "Nothing was changed: run it again", 16),
    ],
    ids=["upgrade", "rebuild", "rollback", "pending", "history"],
)
def test_each_call_stopped_reading_the_versions_says_what_a_call_again_does(
    runner: MigrationRunner,
    make_runner: Callable[..., MigrationRunner],
    mig_url: str,
    call: str,
    kwargs: dict[str, Any],
    again: str,
    after: int,
) -> None:
    """A rollback reads them under the migration lock, the others before taking it (or without
    it); each call made again, on the same role, goes on."""
    runner.run_migrations()
    subject, held, _ = SETTING_UP["reading"]
    with role_setting(mig_url, "lock_timeout", TIMEOUT):
        # Its connections are made from now on, with the role's setting.
        called = make_runner()
        with held_up(mig_url, "reading"), pytest.raises(MigrationError) as stopped:
            getattr(called, call)(**kwargs)
        getattr(called, call)(**kwargs)
    assert str(stopped.value) == (
        f"{subject} was stopped by {cause('lock_timeout', held)}. {again}{REMEDIES['lock_timeout']}"
    )
    without_the_drivers_error(stopped.value)
    assert runner.get_current_version() == after


# --- the wait for the migration lock ----------------------------------------------------------

LOCK_CANCELLED = (
    "Taking the migration lock was stopped by a cancel request (pg_cancel_backend, say). "
    f"{NONE_APPLIED}"
)


def cancel_the_wait(mig_url: str) -> None:
    """Cancels the statement that waits for the migration lock."""
    with watcher(mig_url) as count:
        assert count(CANCEL_WAITERS, KORVA_MIGRATION_LOCK_ID) == 1


def test_korva_db_upgrade_waiting_for_the_lock_stopped_by_a_cancel_says_so(
    runner: MigrationRunner, mig_url: str
) -> None:
    """The wait runs with statement_timeout off: the role's does not stop it (see
    test_lock_wait), and is not what the message blames."""
    runner.run_migrations(target_version=15)
    args = ["db", "upgrade", "--database-url", mig_url]
    with role_setting(mig_url, "statement_timeout", TIMEOUT):
        with korva_waiting_for_the_lock(mig_url, args) as run:
            cancel_the_wait(mig_url)
            out, err = run.communicate(timeout=HANG_SECONDS)
        again = korva_process(args, {})
    assert run.returncode == 1, out + err
    assert f"ERROR: Migration failed: {LOCK_CANCELLED}\n" in err, out + err
    assert "Could not take the migration lock: database error QueryCanceled (sqlstate=57014)" in err
    assert not [text for text in DRIVERS if text in out + err], out + err
    assert again.returncode == 0, streams(again)
    assert again.stdout.endswith("Successfully applied 1 migration(s):\n  V016\n")


async def test_a_service_start_waiting_for_the_lock_stopped_by_a_cancel_says_so(
    runner: MigrationRunner, mig_url: str
) -> None:
    runner.run_migrations(target_version=15)
    provider = NativeProvider(native_config(mig_url))
    try:
        with migration_lock_held(mig_url) as holder, watcher(mig_url) as count:
            start = asyncio.create_task(provider.initialize())
            await until(
                lambda: count(WAITERS, KORVA_MIGRATION_LOCK_ID) > 0 or start.done(),
                "the start waiting for the migration lock",
            )
            assert not start.done(), start.exception()
            cancel_the_wait(mig_url)
            with pytest.raises(MigrationError) as stopped:
                await asyncio.wait_for(start, HANG_SECONDS)
            holder.close()
            await asyncio.wait_for(provider.initialize(), HANG_SECONDS)
    finally:
        await provider.close()
    assert str(stopped.value) == LOCK_CANCELLED
    without_the_drivers_error(stopped.value)
    assert runner.get_current_version() == 16
