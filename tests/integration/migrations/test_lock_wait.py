"""The wait for the migration lock under a `statement_timeout` the database or the role sets: a run
(`korva db upgrade`, or a service's start) waits for as long as another run holds the lock, and
names that run by the application name korva's migration connections carry. The other run is
held up at a known point: it waits for the work of a stopped run, which the test stands in for
by holding that lock."""

from __future__ import annotations

import asyncio
import logging
import re
import subprocess
from collections.abc import Iterator
from contextlib import AbstractContextManager, contextmanager

import psycopg2
import pytest
from support.cli import korva_running
from support.migrations import HOLDER, WAITERS, lookup_indexes, role_setting, watcher
from support.native import native_config
from support.processes import wait_for_line
from support.waiting import HANG_SECONDS, until, wait_until

from korva.providers.native import NativeProvider
from korva.providers.native.migrations import MigrationRunner
from korva.providers.native.migrations import runner as runner_module
from korva.providers.native.migrations.runner import (
    APPLICATION_NAME,
    KORVA_MIGRATION_LOCK_ID,
    KORVA_MIGRATION_WORK_LOCK_ID,
)

# Well under the 5 seconds after which a wait is first reported: a wait that the timeout ends
# is never reported.
TIMEOUT = "2s"
HELD_BY_KORVA = (
    r"Waiting for the migration lock, held by process (\d+) "
    rf"\(application_name '{APPLICATION_NAME}', client 127\.0\.0\.1\)"
)


def asyncpg(url: str) -> str:
    return url.replace("postgresql://", "postgresql+asyncpg://", 1)


def statement_timeout(mig_url: str, where: str) -> AbstractContextManager[None]:
    """New connections to the database run with `statement_timeout` set, on the database or on
    the connecting role in it."""
    return role_setting(mig_url, "statement_timeout", TIMEOUT, where)


@contextmanager
def migrating_run(
    mig_url: str,
) -> Iterator[tuple[subprocess.Popen[str], psycopg2.extensions.connection]]:
    """`korva db upgrade` holding the migration lock while it waits for a stopped run's work
    (the test's connection, yielded with it, holds that work's lock until it is closed)."""
    work = psycopg2.connect(mig_url)
    try:
        work.autocommit = True
        with work.cursor() as cur:
            cur.execute("SELECT pg_advisory_lock_shared(%s)", (KORVA_MIGRATION_WORK_LOCK_ID,))
        args = ["db", "upgrade", "--database-url", asyncpg(mig_url)]
        with korva_running(args, {}, stderr=subprocess.STDOUT) as run, watcher(mig_url) as count:
            wait_until(
                lambda: count(WAITERS, KORVA_MIGRATION_WORK_LOCK_ID) > 0 or run.poll() is not None,
                "the upgrade waiting for the stopped run's work",
            )
            assert run.poll() is None, run.communicate()
            yield run, work
    finally:
        work.close()


def holder_pid(mig_url: str) -> int:
    with watcher(mig_url) as count:
        return count(HOLDER, KORVA_MIGRATION_LOCK_ID)


def finished(run: subprocess.Popen[str], what: str) -> str:
    out, _ = run.communicate(timeout=HANG_SECONDS)
    assert run.returncode == 0, f"{what}:\n{out}"
    assert "Traceback" not in out and "statement timeout" not in out, out
    return out


@pytest.mark.parametrize("where", ["database", "role"])
def test_korva_db_upgrade_waits_for_another_run_whatever_the_timeout(
    runner: MigrationRunner, mig_url: str, where: str
) -> None:
    runner.run_migrations(target_version=15)
    with statement_timeout(mig_url, where), migrating_run(mig_url) as (first, work):
        args = ["db", "upgrade", "--database-url", asyncpg(mig_url)]
        with korva_running(args, {}, stderr=subprocess.STDOUT) as second:
            said = wait_for_line(second, "Waiting for the migration lock, .*")
            named = re.fullmatch(HELD_BY_KORVA, said[0])
            assert named is not None and int(named[1]) == holder_pid(mig_url), said[0]
            work.close()
            assert finished(first, "the first run").endswith(
                "Successfully applied 1 migration(s):\n  V016\n"
            )
            assert finished(second, "the second run").endswith(
                "Successfully applied 0 migration(s):\n"
            )
    assert all(lookup_indexes(mig_url).values()) and len(lookup_indexes(mig_url)) == 6


@pytest.mark.parametrize("where", ["database", "role"])
async def test_a_service_start_waits_for_a_run_whatever_the_timeout(
    runner: MigrationRunner, mig_url: str, where: str, caplog
) -> None:
    caplog.set_level(logging.WARNING, logger=runner_module.__name__)
    runner.run_migrations(target_version=15)

    def said() -> list[str]:
        return [m for m in caplog.messages if m.startswith("Waiting for the migration lock")]

    with statement_timeout(mig_url, where), migrating_run(mig_url) as (first, work):
        provider = NativeProvider(native_config(asyncpg(mig_url)))
        try:
            start = asyncio.create_task(provider.initialize())
            await until(lambda: bool(said()) or start.done(), "the start saying it waits")
            assert not start.done(), start.exception()
            [line] = said()
            match = re.fullmatch(HELD_BY_KORVA, line)
            assert match is not None and int(match[1]) == holder_pid(mig_url), line
            work.close()
            finished(first, "the migrating run")
            await asyncio.wait_for(start, HANG_SECONDS)
        finally:
            await provider.close()
    assert provider._tables_created
