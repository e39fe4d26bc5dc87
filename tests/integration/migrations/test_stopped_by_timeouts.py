"""A version's statement that the role's or the database's ``lock_timeout`` or
``statement_timeout`` stops (it waits for a table that another session holds): `korva db
upgrade`, `korva db rollback` and a service's start say in korva's words which setting stopped it
and how a run goes on, without the driver's text or the statement (the kind and SQLSTATE are
logged); and a run again does go on."""

from __future__ import annotations

import asyncio
import logging
import traceback

import pytest
from support.cli import korva_process, streams
from support.migrations import lookup_indexes, role_setting, table_locked
from support.native import native_config
from support.waiting import HANG_SECONDS

from korva.providers.native import NativeProvider
from korva.providers.native.migrations import MigrationError, MigrationRunner
from korva.providers.native.migrations import runner as runner_module
from korva.providers.native.migrations.versions.v016_lookup_indexes import LOOKUP_INDEXES

TIMEOUT = "1s"
CAUSES = {
    "lock_timeout": (
        f"lock_timeout ({TIMEOUT}): it waited that long for a lock that another session holds "
        "on one of its tables"
    ),
    "statement_timeout": (
        f"statement_timeout ({TIMEOUT}): one of its statements ran, or waited for a lock, that long"
    ),
}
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
DRIVERS = ("Traceback", "[SQL", "CREATE INDEX", "DROP ", "canceling statement", "lock timeout")


def upgrade_stopped(setting: str) -> str:
    return (
        f"Schema version 16 was stopped by {CAUSES[setting]}. The versions before it stay "
        "applied, and `korva db upgrade` (or a service's start) run again continues from "
        f"version 16{REMEDIES[setting]}"
    )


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
    assert stopped.value.__cause__ is None and stopped.value.__suppress_context__
    shown = "".join(traceback.format_exception(stopped.value))
    assert not [text for text in DRIVERS[1:] if text in shown], shown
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
        f"ERROR: Rolling back schema version 15 was stopped by {CAUSES['lock_timeout']}. The "
        "versions rolled back before it stay so, and `korva db rollback --steps 1` run again "
        f"continues from version 15{REMEDIES['lock_timeout']}\n"
    ) in stopped.stderr
    assert not [text for text in DRIVERS if text in streams(stopped)], streams(stopped)
    assert between == 15
    assert again.returncode == 0, streams(again)
    assert again.stdout.endswith("Successfully rolled back 1 migration(s):\n  V015\n")
    assert runner.get_current_version() == 14
