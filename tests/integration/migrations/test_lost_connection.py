"""A run whose connection is lost (a server restart, a network cut), in the middle of a version or
before any version was applied (reading the applied versions, creating the schema or its version
table, waiting for the migration lock): `korva db upgrade` and `korva db version` say so in
korva's words and what a run again does, without the driver's text, the statement or
SQLAlchemy's links; and a run again does go on. A service that migrates on first use answers such
a loss as an outage."""

from __future__ import annotations

import asyncio
from collections.abc import Callable

import pytest
from sqlalchemy import Engine, text
from support.cli import korva_process, streams
from support.migrations import (
    korva_waiting_for_the_lock,
    lookup_indexes,
)
from support.native import native_config
from support.pg_proxy import PgProxy, pg_proxy
from support.waiting import HANG_SECONDS

from korva.core.exceptions import ProviderUnavailableError
from korva.providers.native import NativeProvider
from korva.providers.native.migrations import MigrationError, MigrationRunner

LOST = (
    "ERROR: Migration failed: Schema version 16 was stopped by the loss of its connection to the "
    "database server. The versions before it stay applied, and `korva db upgrade` (or a "
    "service's start) run again continues from version 16\n"
)
DRIVERS = (
    "Traceback",
    "[SQL",
    "CREATE ",
    "SELECT ",
    "sqlalche.me",
    "server closed the connection",
    "Check the database URL",
)
LOSS = "was stopped by the loss of its connection to the database server."
READING = f"Reading the applied schema versions {LOSS} Nothing was changed: run it again"
NONE_APPLIED = (
    "No version was applied yet: `korva db upgrade` (or a service's start) run again applies the "
    "pending ones"
)
CREATING = f"Creating the korva schema and its version table {LOSS} {NONE_APPLIED}"
LOCKING = f"Taking the migration lock {LOSS} {NONE_APPLIED}"


def test_an_upgrade_whose_connection_is_lost_says_a_run_again_goes_on(
    runner: MigrationRunner, mig_url: str
) -> None:
    runner.run_migrations(target_version=15)
    with pg_proxy(mig_url) as proxy:
        args = ["db", "upgrade", "--database-url", proxy.url]
        proxy.close_before("CREATE INDEX")
        stopped = korva_process(args, {})
        again = korva_process(args, {})
    assert stopped.returncode == 1, streams(stopped)
    assert LOST in stopped.stderr
    assert "Could not apply V16: the connection was lost" in stopped.stderr
    assert not [text for text in DRIVERS if text in streams(stopped)], streams(stopped)
    assert again.returncode == 0, streams(again)
    assert again.stdout.endswith("Successfully applied 1 migration(s):\n  V016\n")
    assert all(lookup_indexes(mig_url).values()) and len(lookup_indexes(mig_url)) == 6


# --- before any version ------------------------------------------------------------------------

Cut = Callable[[PgProxy, list[str], str], tuple[int, str]]


def cut_before(statement: str) -> Cut:
    """The connection of the next statement starting with `statement` is lost as it is sent."""

    def cut(proxy: PgProxy, args: list[str], mig_url: str) -> tuple[int, str]:
        proxy.close_before(statement)
        done = korva_process(args, {})
        assert proxy.closed_before == 1, streams(done)
        return done.returncode, streams(done)

    return cut


def cut_while_waiting_for_the_lock(
    proxy: PgProxy, args: list[str], mig_url: str
) -> tuple[int, str]:
    """Another session holds the migration lock; the run's connections are lost while it
    waits for it."""
    with korva_waiting_for_the_lock(mig_url, args) as run:
        proxy.close_connections()
        out, err = run.communicate(timeout=HANG_SECONDS)
    return run.returncode, out + err


# The command, the schema it meets (the versions applied, or "schema" for an empty korva schema,
# None for none), where its connection is lost, its error line, and what the log says it could
# not do.
@pytest.mark.parametrize(
    ("command", "at", "cut", "said", "task"),
    [
        (
            "upgrade",
            15,
            cut_before("SELECT COALESCE(MAX(version)"),
            f"korva db upgrade failed: {READING}.",
            "read the applied schema versions",
        ),
        (
            "version",
            15,
            cut_before("SELECT COALESCE(MAX(version)"),
            f"korva db version failed: {READING}.",
            "read the applied schema versions",
        ),
        (
            "upgrade",
            None,
            cut_before("CREATE SCHEMA"),
            f"Migration failed: {CREATING}",
            "create the korva schema and its version table",
        ),
        (
            "upgrade",
            "schema",
            cut_before("CREATE TABLE"),
            f"Migration failed: {CREATING}",
            "create the korva schema and its version table",
        ),
        (
            "upgrade",
            15,
            cut_while_waiting_for_the_lock,
            f"Migration failed: {LOCKING}",
            "take the migration lock",
        ),
    ],
    ids=["upgrade reading", "version reading", "schema", "version table", "lock wait"],
)
def test_a_connection_lost_before_any_version_says_so_and_a_run_again_goes_on(
    runner: MigrationRunner,
    db: Engine,
    mig_url: str,
    command: str,
    at: int | str | None,
    cut: Cut,
    said: str,
    task: str,
) -> None:
    if at == "schema":
        with db.begin() as conn:
            conn.execute(text("CREATE SCHEMA korva"))
    elif at is not None:
        runner.run_migrations(target_version=at)
    with pg_proxy(mig_url) as proxy:
        args = ["db", command, "--database-url", proxy.url]
        returncode, shown = cut(proxy, args, mig_url)
        again = korva_process(args, {})
    assert returncode == 1, shown
    assert f"ERROR: {said}\n" in shown, shown
    assert f"Could not {task}: the connection was lost (" in shown
    assert not [text for text in DRIVERS if text in shown], shown
    assert again.returncode == 0, streams(again)
    if command == "upgrade":
        assert again.stdout.endswith("  V016\n"), streams(again)
        assert runner.get_current_version() == 16
    else:
        assert "Current version: 15\n" in again.stdout


@pytest.mark.parametrize("use", ["start", "read"])
async def test_a_service_whose_migration_loses_its_connection_answers_an_outage(
    db: Engine, mig_url: str, use: str
) -> None:
    """Its start raises the run's MigrationError, in korva's words; a read that migrates on
    first use answers that its store is unavailable, the loss behind it."""
    with pg_proxy(mig_url) as proxy:
        provider = NativeProvider(native_config(proxy.url))
        try:
            proxy.close_before("CREATE SCHEMA")
            if use == "start":
                with pytest.raises(MigrationError) as stopped:
                    await asyncio.wait_for(provider.initialize(), HANG_SECONDS)
                assert str(stopped.value) == CREATING
            else:
                with pytest.raises(ProviderUnavailableError) as stopped:
                    await asyncio.wait_for(provider.get_api_key("k"), HANG_SECONDS)
                assert str(stopped.value) == "API key store unavailable"
                assert isinstance(stopped.value.__cause__, MigrationError)
            assert proxy.closed_before == 1
            await asyncio.wait_for(provider.initialize(), HANG_SECONDS)
        finally:
            await provider.close()
