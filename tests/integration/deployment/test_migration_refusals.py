"""Migrations where they cannot run, on a database with a version pending: through PgBouncer
(other clients holding server connections of its pool), as the service's role with an
application's rights, on a database its owner brought to an earlier version or never upgraded,
and as a role that may not even read the applied versions. Each is refused at once in korva's
words, leaves no lock of korva's behind, and a later upgrade by the schema's owner straight
against the server runs."""

from __future__ import annotations

import asyncio
import logging
import traceback
from collections.abc import Iterator
from contextlib import ExitStack

import psycopg2
import pytest
from support.cli import korva_process, streams
from support.database_roles import role_without
from support.deployment import (
    CONNECT,
    GRANTS,
    AppRole,
    application_role,
    asyncpg,
    database_of,
    libpq,
    server_user,
)
from support.migrations import KORVA_LOCKS, lookup_indexes, watcher
from support.native import native_config, private_database
from support.pgbouncer import pgbouncer
from support.waiting import HANG_SECONDS

from korva.providers.native import NativeProvider
from korva.providers.native.migrations import MigrationError
from korva.providers.native.migrations import runner as runner_module
from korva.providers.native.migrations.runner import (
    KORVA_MIGRATION_LOCK_ID,
    KORVA_MIGRATION_WORK_LOCK_ID,
    POOLER_REFUSED,
)

KEYS = [KORVA_MIGRATION_LOCK_ID, KORVA_MIGRATION_WORK_LOCK_ID]
NOT_OWNER = (
    "Schema version {version} is pending, and this database role may not change the schema: "
    "the schema's owner runs `korva db upgrade`"
)
READING_REFUSED = (
    "This database role may not read the applied schema versions (table korva.schema_versions): "
    "the schema's owner grants it USAGE on schema korva and SELECT on the schema's tables"
)
# What the driver's error would have shown: its text and the statement.
DRIVERS = ("permission denied", "must be owner", "[SQL", "CREATE ", "FROM korva", "psycopg2")


@pytest.fixture
def pending(pg_url: str) -> Iterator[str]:
    """A new database its owner brought to version 15, so that version 16 is pending: its
    libpq URL."""
    with private_database(pg_url) as url:
        done = korva_process(["db", "upgrade", "--target", "15", "--database-url", url], {})
        assert done.returncode == 0, streams(done)
        yield libpq(url)


@pytest.fixture
def pending_app_role(pg_url: str, pending: str) -> Iterator[AppRole]:
    with application_role(pg_url, pending) as role:
        yield role


def without_the_drivers_error(
    refused: MigrationError, caplog: pytest.LogCaptureFixture, task: str
) -> None:
    """The refusal's traceback holds korva's words only (the driver's error quotes the
    statement); its kind and SQLSTATE are logged, with the `task` the run could not do."""
    assert refused.__cause__ is None and refused.__suppress_context__
    shown = "".join(traceback.format_exception(refused))
    for driver_text in DRIVERS:
        assert driver_text not in shown, shown
    logged = f"Could not {task}: database error InsufficientPrivilege (sqlstate=42501)"
    assert logged in caplog.messages


def upgraded_by_the_owner(pending: str) -> None:
    """No lock of korva's is left, and the owner's upgrade straight against the server runs."""
    with watcher(pending) as count:
        assert count(KORVA_LOCKS, KEYS) == 0
    done = korva_process(["db", "upgrade", "--database-url", pending], {})
    assert done.returncode == 0, streams(done)
    assert all(lookup_indexes(pending).values()) and len(lookup_indexes(pending)) == 6


def busy_pool(pooled_url: str, stack: ExitStack, clients: int) -> None:
    """`clients` other clients, each in an open transaction that holds a server connection."""
    for _ in range(clients):
        other = psycopg2.connect(pooled_url)
        stack.callback(other.close)
        with other.cursor() as cur:
            cur.execute("SELECT 1")


@pytest.mark.parametrize("mode", ["transaction", "session"])
@pytest.mark.parametrize(
    "command", [["upgrade"], ["rollback", "--steps", "1", "--force"]], ids=["upgrade", "rollback"]
)
def test_korva_db_through_a_pooler_is_refused_at_once(
    pg_url: str, pending: str, mode: str, command: list[str]
) -> None:
    user, password = server_user(pg_url)
    with (
        pgbouncer(pg_url, users={user: password}, pool_mode=mode, pool_size=4) as bouncer,
        ExitStack() as stack,
    ):
        url = bouncer.url(user, password, database_of(pending))
        busy_pool(url, stack, 2)
        done = korva_process(["db", *command, "--database-url", url], {})
    assert done.returncode == 1, streams(done)
    assert POOLER_REFUSED in done.stderr, streams(done)
    assert "Traceback" not in done.stderr
    upgraded_by_the_owner(pending)


async def test_a_service_behind_a_transaction_pooler_with_a_version_pending_is_refused(
    pg_url: str, pending: str, pending_app_role: AppRole
) -> None:
    """The README's service: the application role, through PgBouncer in transaction mode."""
    user, password = server_user(pg_url)
    users = {user: password, pending_app_role.name: pending_app_role.password}
    with (
        pgbouncer(pg_url, users=users, pool_mode="transaction", pool_size=3) as bouncer,
        ExitStack() as stack,
    ):
        url = bouncer.url(pending_app_role.name, pending_app_role.password, database_of(pending))
        busy_pool(url, stack, 2)
        provider = NativeProvider(native_config(asyncpg(url) + "?prepared_statement_cache_size=0"))
        try:
            with pytest.raises(MigrationError) as refused:
                await asyncio.wait_for(provider.initialize(), HANG_SECONDS)
        finally:
            await provider.close()
    assert str(refused.value) == POOLER_REFUSED
    upgraded_by_the_owner(pending)


async def test_a_service_as_the_application_role_with_a_version_pending_says_so(
    pending: str, pending_app_role: AppRole, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.ERROR, logger=runner_module.__name__)
    provider = NativeProvider(native_config(asyncpg(pending_app_role.url(pending))))
    try:
        with pytest.raises(MigrationError) as refused:
            await asyncio.wait_for(provider.initialize(), HANG_SECONDS)
    finally:
        await provider.close()
    assert str(refused.value) == NOT_OWNER.format(version=16)
    without_the_drivers_error(refused.value, caplog, "apply V16")
    upgraded_by_the_owner(pending)


@pytest.fixture(params=["new database", "empty korva schema"])
def never_upgraded(request: pytest.FixtureRequest, pg_url: str) -> Iterator[tuple[str, str]]:
    """A database whose owner never ran an upgrade (at most made the korva schema): its libpq
    URL, and the grants the service's role can be given on it."""
    with private_database(pg_url) as url:
        if request.param == "new database":
            yield libpq(url), CONNECT
            return
        owner = psycopg2.connect(libpq(url))
        try:
            owner.autocommit = True
            with owner.cursor() as cur:
                cur.execute("CREATE SCHEMA korva")
        finally:
            owner.close()
        yield libpq(url), GRANTS


async def test_the_application_role_on_a_database_never_upgraded_says_so(
    pg_url: str, never_upgraded: tuple[str, str], caplog: pytest.LogCaptureFixture
) -> None:
    """A service's start and `korva db upgrade` as the application role: the first version is
    pending, in korva's words (not the driver's, which quote the statement)."""
    caplog.set_level(logging.ERROR, logger=runner_module.__name__)
    url, grants = never_upgraded
    message = NOT_OWNER.format(version=1)
    with application_role(pg_url, url, grants) as role:
        provider = NativeProvider(native_config(asyncpg(role.url(url))))
        try:
            with pytest.raises(MigrationError) as refused:
                await asyncio.wait_for(provider.initialize(), HANG_SECONDS)
        finally:
            await provider.close()
        assert str(refused.value) == message
        # The schema or its version table is missing: creating them is refused.
        without_the_drivers_error(
            refused.value, caplog, "create the korva schema and its version table"
        )
        done = korva_process(["db", "upgrade", "--database-url", asyncpg(role.url(url))], {})
    assert done.returncode == 1, streams(done)
    assert f"Migration failed: {message}" in done.stderr, streams(done)
    assert "Traceback" not in streams(done) and "[SQL" not in streams(done)
    upgraded_by_the_owner(url)


async def test_a_role_that_may_not_read_the_versions_is_told_what_to_grant(
    pending: str, caplog: pytest.LogCaptureFixture
) -> None:
    """A service's start and each `korva db` command as a role that may do all but read the
    version table."""
    caplog.set_level(logging.ERROR, logger=runner_module.__name__)
    commands = {
        "upgrade": [],
        "rollback": ["--steps", "1", "--force"],
        "version": [],
        "pending": [],
        "history": [],
    }
    with role_without(pending, "SELECT ON korva.schema_versions"):
        provider = NativeProvider(native_config(asyncpg(pending)))
        try:
            with pytest.raises(MigrationError) as refused:
                await asyncio.wait_for(provider.initialize(), HANG_SECONDS)
        finally:
            await provider.close()
        done = {
            name: korva_process(["db", name, *args, "--database-url", pending], {})
            for name, args in commands.items()
        }
    assert str(refused.value) == READING_REFUSED
    without_the_drivers_error(refused.value, caplog, "read the applied schema versions")
    for run in done.values():
        assert run.returncode == 1 and run.stdout == "", streams(run)
        assert not [text for text in DRIVERS if text in streams(run)], streams(run)
    assert done["upgrade"].stderr.endswith(
        f"ERROR: korva db upgrade failed: {READING_REFUSED}.\n"
    ), streams(done["upgrade"])
    assert done["history"].stderr.endswith(
        f"ERROR: Failed to read migration history: {READING_REFUSED}\n"
    ), streams(done["history"])
    for name in ("rollback", "version", "pending"):
        assert f"ERROR: korva db {name} failed: {READING_REFUSED}.\n" in done[name].stderr
    upgraded_by_the_owner(pending)
