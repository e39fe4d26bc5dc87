"""The database URL's libpq ``options`` hold on every connection korva makes: the service's pool,
`korva db`, the migration runner and the connection that holds its lock. A login role that takes
the schema owner's role by ``?options=-c role=<owner>`` migrates as that owner, whether it
inherits the owner's rights or not, and a service on the same URL starts; with
``?options=-c statement_timeout=0`` (or ``lock_timeout``) a run outlasts the role's own."""

from __future__ import annotations

import asyncio
import subprocess
from collections.abc import Callable, Iterator
from urllib.parse import quote

import psycopg2
import pytest
from sqlalchemy import text
from support.cli import korva_process, korva_running, streams
from support.database_roles import OwnerThroughOptions, owner_through_options
from support.migrations import lookup_indexes, role_setting, table_locked, watcher
from support.native import native_config, native_provider
from support.waiting import HANG_SECONDS, until, wait_until

from korva.providers.native import NativeProvider
from korva.providers.native.migrations import MigrationRunner
from korva.providers.native.migrations.runner import APPLICATION_NAME

# Every role that owns something of korva's schema, the schema included.
OWNERS = """
SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'korva'
UNION SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relnamespace = 'korva'::regnamespace
"""
SETTINGS = (
    "SELECT current_user, current_setting('statement_timeout'), "
    "current_setting('lock_timeout'), current_setting('work_mem'), "
    "current_setting('korva_test.note'), current_setting('search_path')"
)
# The three spellings of a setting, an extension's setting with a space escaped in its value,
# and a search_path of the URL's that korva's own for the connection overrides.
OPTIONS = (
    r"-c role={owner} -c statement_timeout=4321 -clock_timeout=1234 --work-mem=5MB "
    r"-c korva_test.note=two\ words -c search_path=elsewhere"
)
# A role's timeout that a run waiting for a table's lock outlasts.
ROLE_TIMEOUT = "1s"
# The run's statement waiting for a lock, seen by the server for longer than the role's timeout.
WAITED_PAST_TIMEOUT = (
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
    "AND application_name = %s AND wait_event_type = 'Lock' "
    f"AND clock_timestamp() - query_start > interval '{ROLE_TIMEOUT}'"
)


def owners(mig_url: str) -> set[str]:
    conn = psycopg2.connect(mig_url)
    try:
        with conn.cursor() as cur:
            cur.execute(OWNERS)
            return {row[0] for row in cur.fetchall()}
    finally:
        conn.close()


@pytest.fixture(params=[True, False], ids=["inherit", "noinherit"])
def roles(request: pytest.FixtureRequest, db, mig_url: str) -> Iterator[OwnerThroughOptions]:
    with owner_through_options(mig_url, inherit=request.param) as made:
        yield made


@pytest.mark.parametrize("migrates", ["korva db upgrade", "a service's start"])
async def test_the_role_the_url_takes_owns_the_schema_and_a_service_starts(
    roles: OwnerThroughOptions, mig_url: str, migrates: str
) -> None:
    url = roles.url(mig_url)
    if migrates == "korva db upgrade":
        args = ["db", "upgrade", "--database-url", url]
        done = await asyncio.to_thread(korva_process, args, {})
        assert done.returncode == 0, streams(done)
    # The start migrates (or finds nothing pending) and writes the default organization and
    # the standard roles as the owner.
    async with native_provider(NativeProvider, url) as provider:
        assert await provider.health_check() is True
    assert owners(mig_url) == {roles.owner}
    assert all(lookup_indexes(mig_url).values()) and len(lookup_indexes(mig_url)) == 6


async def test_every_connection_sends_the_urls_settings(
    roles: OwnerThroughOptions, mig_url: str, make_runner: Callable[..., MigrationRunner]
) -> None:
    url = roles.url(mig_url, OPTIONS)
    seen: list[tuple[str, ...]] = []

    class Watched(MigrationRunner):
        @staticmethod
        def _lock(conn) -> None:
            seen.append(tuple(conn.execute(text(SETTINGS)).one()))
            MigrationRunner._lock(conn)

    runner = make_runner(url, cls=Watched)
    assert runner.run_migrations()
    with runner._sync_engine.connect() as conn:
        seen.append(tuple(conn.execute(text(SETTINGS)).one()))
    runner_settings = (roles.owner, "4321ms", "1234ms", "5MB", "two words", "korva")
    assert seen == [runner_settings, runner_settings]
    provider = NativeProvider(native_config(url))
    try:
        async with provider.engine.connect() as conn:
            found = tuple((await conn.execute(text(SETTINGS))).one())
    finally:
        await provider.close()
    assert found == (*runner_settings[:-1], "korva,public")


@pytest.mark.parametrize("setting", ["statement_timeout", "lock_timeout"])
@pytest.mark.parametrize("migrates", ["korva db upgrade", "a service's start"])
async def test_a_timeout_of_the_url_outlasts_the_roles(
    runner: MigrationRunner, mig_url: str, migrates: str, setting: str
) -> None:
    """The operator's way past a role's timeout during a long index build: the build waits
    here for a session writing to the table, longer than the role's timeout allows."""
    runner.run_migrations(target_version=15)
    url = f"{mig_url}?options=" + quote(f"-c {setting}=0", safe="")
    with (
        role_setting(mig_url, setting, ROLE_TIMEOUT),
        table_locked(mig_url, "users", "ROW EXCLUSIVE") as writer,
        watcher(mig_url) as count,
    ):

        def waited() -> bool:
            return count(WAITED_PAST_TIMEOUT, APPLICATION_NAME) > 0

        if migrates == "korva db upgrade":
            args = ["db", "upgrade", "--database-url", url]
            with korva_running(args, {}, stderr=subprocess.STDOUT) as run:
                wait_until(lambda: waited() or run.poll() is not None, "the build waiting")
                assert run.poll() is None, run.communicate()
                writer.close()  # the writing session ends: the build goes on
                out, _ = run.communicate(timeout=HANG_SECONDS)
                assert run.returncode == 0, out
        else:
            provider = NativeProvider(native_config(url))
            try:
                start = asyncio.create_task(provider.initialize())
                await until(lambda: waited() or start.done(), "the build waiting")
                assert not start.done(), start.exception()
                writer.close()
                await asyncio.wait_for(start, HANG_SECONDS)
            finally:
                await provider.close()
    assert all(lookup_indexes(mig_url).values()) and len(lookup_indexes(mig_url)) == 6
