"""Helpers of the deployment tests: PostgreSQL as operators run it (a pooler in front of it, a role
with an application's rights, TLS), set up as the README says."""

from __future__ import annotations

import asyncio
import os
import sys
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import urlsplit, urlunsplit

import psycopg2

from support.cli import korva
from support.processes import run

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"
# Through a pooler every client logs in with a password (the test server trusts local ones).
POOLED_PASSWORD = "pooled-Secret-1"


def server_user(pg_url: str) -> tuple[str, str]:
    parts = urlsplit(pg_url)
    return parts.username or "postgres", parts.password or POOLED_PASSWORD


def database_of(url: str) -> str:
    return urlsplit(url).path.lstrip("/")


def libpq(url: str) -> str:
    return url.replace("postgresql+asyncpg://", "postgresql://", 1)


def asyncpg(url: str) -> str:
    return url.replace("postgresql://", "postgresql+asyncpg://", 1)


async def service_and_command_log_in(url: str) -> None:
    """The service (the migration runner's check through libpq, then seeding through its pool)
    and `korva db version` both reach the database of `url`, which is up to date."""
    from korva.providers.native import NativeConfig, NativeProvider

    provider = NativeProvider(NativeConfig(database_url=url))
    try:
        await provider.initialize()
        assert await provider.health_check() is True
    finally:
        await provider.close()
    done = await asyncio.to_thread(korva, ["db", "version", "--database-url", url])
    assert done.exit_code == 0, done.output + (done.stderr or "")
    assert "Status: Up to date" in done.output


def upgrade(url: str) -> None:
    """`korva db upgrade` as the schema's owner, straight against the server."""
    done = korva(["db", "upgrade", "--database-url", asyncpg(url)])
    assert done.exit_code == 0, done.output + (done.stderr or "")


def run_demo(database_url: str) -> str:
    """examples/demo.py against `database_url`: its output, once every answer was as expected."""
    env = dict(os.environ, KORVA_DEMO_DATABASE_URL=database_url)
    done = run([sys.executable, str(DEMO)], env=env, timeout=300, grace=60)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-3000:]
    assert "Every answer was the expected one." in done.stdout
    return done.stdout


@dataclass(frozen=True)
class AppRole:
    name: str
    password: str

    def url(self, database_url: str) -> str:
        parts = urlsplit(database_url)
        host = f"{self.name}:{self.password}@{parts.hostname}:{parts.port or 5432}"
        return urlunsplit(parts._replace(netloc=host))


# The grants the README asks of an operator for the role the service runs as; the first alone
# where the owner has not made the schema yet.
CONNECT = """
GRANT CONNECT ON DATABASE "{database}" TO {role};
"""
GRANTS = (
    CONNECT
    + """GRANT USAGE ON SCHEMA korva TO {role};
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA korva TO {role};
GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA korva TO {role};
"""
)


@contextmanager
def application_role(pg_url: str, database_url: str, grants: str = GRANTS) -> Iterator[AppRole]:
    """A login role with the rights the README asks for the service on the (migrated) database
    of `database_url` (or the `grants` given): no DDL anywhere. Dropped again afterwards, its
    sessions ended first."""
    role = AppRole(f"korva_app_{uuid.uuid4().hex[:10]}", "App-Secret-42")
    admin = psycopg2.connect(libpq(database_url))
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f"CREATE ROLE {role.name} LOGIN PASSWORD %s", (role.password,))
            cur.execute(grants.format(database=database_of(database_url), role=role.name))
        yield role
    finally:
        with admin.cursor() as cur:
            cur.execute(f"DROP OWNED BY {role.name}")
        admin.close()
        # The role is the server's, not the database's.
        maintenance = psycopg2.connect(urlunsplit(urlsplit(pg_url)._replace(path="/postgres")))
        maintenance.autocommit = True
        try:
            with maintenance.cursor() as cur:
                cur.execute(
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s",
                    (role.name,),
                )
                cur.execute(f"DROP ROLE IF EXISTS {role.name}")
        finally:
            maintenance.close()
