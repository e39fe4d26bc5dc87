"""Shared fixtures. The PostgreSQL fixture finds or starts a server and gives each test session
its own database, dropped at the end. The server is found the way the demo service finds it
(examples/korva_demo/database.py): one place says how this repository finds PostgreSQL."""

from __future__ import annotations

import os
import signal
import sys
import time
import uuid
from collections.abc import Iterator
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from korva_demo import database  # noqa: E402 - found through the line above
from support.databases import create_database  # noqa: E402 - tests/ is on the path
from support.waiting import HANG_SECONDS  # noqa: E402


# Every time-stamped input (token, proof, signature, row) is built while its test runs. Two opt-in
# switches check that no test leans on the moment it was collected: KORVA_TEST_COLLECTION_PAUSE
# (seconds) waits between collection and the first test, as a long suite on a slow machine
# does before reaching its last modules; KORVA_TEST_REVERSE=1 runs the tests in reverse order.
def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    if os.environ.get("KORVA_TEST_REVERSE") == "1":
        items.reverse()


def pytest_collection_finish(session: pytest.Session) -> None:
    pause = float(os.environ.get("KORVA_TEST_COLLECTION_PAUSE") or 0)
    if pause > 0 and session.items and not session.config.option.collectonly:
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_line(f"pausing {pause:g} s between collection and the first test")
        time.sleep(pause)


def _running_children() -> dict[int, str]:
    """The processes whose parent is this one and that have not ended (zombies have), by pid:
    their command lines. Linux's /proc; elsewhere none are found."""
    me, found = os.getpid(), {}
    for entry in os.scandir("/proc") if os.path.isdir("/proc") else ():
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat", "rb") as stat:
                state, ppid = stat.read().rsplit(b")", 1)[1].split()[:2]
            if int(ppid) != me or state == b"Z":
                continue
            with open(f"/proc/{entry.name}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # ended meanwhile
            continue
        found[int(entry.name)] = command
    return found


@pytest.fixture(scope="session", autouse=True)
def no_process_left_behind() -> Iterator[None]:
    """Every process a test starts has ended when the session does: one still running is killed
    and reported as an error. Set up first, this is torn down after every other session fixture."""
    yield
    deadline = time.monotonic() + HANG_SECONDS  # for one that is on its way out
    while (left := _running_children()) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in left:
        try:
            # Its whole group when it leads one of its own (as support.processes starts them).
            if os.getpgid(pid) == pid:
                os.killpg(pid, signal.SIGKILL)
            else:
                os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if left:
        listed = "\n".join(f"  {pid}: {command}" for pid, command in sorted(left.items()))
        pytest.fail(f"processes started by the tests were still running (now killed):\n{listed}")


def _admin_connect(dsn: str):
    import psycopg2

    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    return conn


@pytest.fixture(scope="session")
def pg_url() -> Iterator[str]:
    """A libpq URL of a fresh database that lives for the test session."""
    from urllib.parse import urlsplit, urlunsplit

    with database.server_url() as base:
        parts = urlsplit(base)
        name = f"korva_test_{uuid.uuid4().hex[:12]}"
        admin = _admin_connect(urlunsplit(parts))
        try:
            with admin.cursor() as cur:
                create_database(cur, name)
            yield urlunsplit(parts._replace(path=f"/{name}"))
        finally:
            with admin.cursor() as cur:
                cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
            admin.close()


@pytest.fixture(scope="session")
def pg_async_url(pg_url: str) -> str:
    """SQLAlchemy URL for the asyncpg driver."""
    return pg_url.replace("postgresql://", "postgresql+asyncpg://", 1)


@pytest.fixture(scope="session")
def pg_sync_url(pg_url: str) -> str:
    """SQLAlchemy URL for the psycopg2 driver."""
    return pg_url.replace("postgresql://", "postgresql+psycopg2://", 1)
