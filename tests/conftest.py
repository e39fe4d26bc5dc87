"""Shared fixtures. The PostgreSQL fixture finds or starts a server and gives each test session
its own database, dropped at the end. The server is found the way the demo service finds it
(examples/korva_demo/database.py): one place says how this repository finds PostgreSQL."""

from __future__ import annotations

import sys
import uuid
from collections.abc import Iterator
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from korva_demo import database  # noqa: E402 - found through the line above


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
