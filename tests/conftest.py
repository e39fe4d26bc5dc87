"""Shared fixtures. The PostgreSQL fixture finds or starts a server and gives each test session
its own database, dropped at the end. The server is found the way the demo service finds it
(examples/korva_demo/database.py): one place says how this repository finds PostgreSQL."""

from __future__ import annotations

import os
import sys
import time
import uuid
from collections.abc import Iterator
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from korva_demo import database  # noqa: E402 - found through the line above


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
                cur.execute(f'CREATE DATABASE "{name}"')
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
