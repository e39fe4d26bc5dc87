"""Shared fixtures. The PostgreSQL fixture finds or starts a server and gives each test session
its own database, dropped at the end."""

from __future__ import annotations

import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time
import uuid
from collections.abc import Iterator

import pytest

_DEFAULT_HOST = "127.0.0.1"
_DEFAULT_PORT = 5432


def _port_open(host: str, port: int) -> bool:
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def _pg_bin(name: str) -> str | None:
    found = shutil.which(name)
    if found:
        return found
    candidates = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"), reverse=True)
    return candidates[0] if candidates else None


def _start_installed_cluster() -> bool:
    if not shutil.which("pg_ctlcluster") or not os.path.isdir("/etc/postgresql"):
        return False
    for version in sorted(os.listdir("/etc/postgresql"), reverse=True):
        subprocess.run(
            ["pg_ctlcluster", "--skip-systemctl-redirect", version, "main", "start"],
            capture_output=True,
            check=False,
        )
    for _ in range(50):
        if _port_open(_DEFAULT_HOST, _DEFAULT_PORT):
            return True
        time.sleep(0.2)
    return False


class _ThrowawayCluster:
    """A private cluster from the local binaries, for machines with no server running."""

    def __init__(self) -> None:
        initdb, pg_ctl = _pg_bin("initdb"), _pg_bin("pg_ctl")
        if not initdb or not pg_ctl:
            raise RuntimeError("no PostgreSQL server answers and no local binaries to start one")
        self.pg_ctl = pg_ctl
        self.dir = tempfile.mkdtemp(prefix="korva-pg-")
        with socket.socket() as s:
            s.bind((_DEFAULT_HOST, 0))
            self.port = s.getsockname()[1]
        self.prefix: list[str] = []
        if os.geteuid() == 0:  # initdb refuses to run as root
            shutil.chown(self.dir, "postgres", "postgres")
            self.prefix = ["runuser", "-u", "postgres", "--"]
        data = os.path.join(self.dir, "data")
        subprocess.run(
            [*self.prefix, initdb, "-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8"],
            check=True,
            capture_output=True,
        )
        subprocess.run(
            [
                *self.prefix,
                pg_ctl,
                "-D",
                data,
                "-w",
                "-l",
                os.path.join(self.dir, "log"),
                "-o",
                f"-p {self.port} -k {self.dir} -c listen_addresses={_DEFAULT_HOST}",
                "start",
            ],
            check=True,
            capture_output=True,
        )
        self.data = data

    def stop(self) -> None:
        subprocess.run(
            [*self.prefix, self.pg_ctl, "-D", self.data, "-m", "immediate", "stop"],
            capture_output=True,
            check=False,
        )
        shutil.rmtree(self.dir, ignore_errors=True)


def _admin_connect(dsn: str):
    import psycopg2

    conn = psycopg2.connect(dsn)
    conn.autocommit = True
    return conn


@pytest.fixture(scope="session")
def pg_url() -> Iterator[str]:
    """A libpq URL of a fresh database that lives for the test session."""
    from urllib.parse import urlsplit, urlunsplit

    cluster: _ThrowawayCluster | None = None
    base = os.environ.get("KORVA_TEST_DATABASE_URL")
    if not base:
        if _port_open(_DEFAULT_HOST, _DEFAULT_PORT) or _start_installed_cluster():
            base = f"postgresql://postgres@{_DEFAULT_HOST}:{_DEFAULT_PORT}/postgres"
        else:
            cluster = _ThrowawayCluster()
            base = f"postgresql://postgres@{_DEFAULT_HOST}:{cluster.port}/postgres"
    parts = urlsplit(base.replace("+asyncpg", "").replace("+psycopg2", ""))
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
        if cluster is not None:
            cluster.stop()


@pytest.fixture(scope="session")
def pg_async_url(pg_url: str) -> str:
    """SQLAlchemy URL for the asyncpg driver."""
    return pg_url.replace("postgresql://", "postgresql+asyncpg://", 1)


@pytest.fixture(scope="session")
def pg_sync_url(pg_url: str) -> str:
    """SQLAlchemy URL for the psycopg2 driver."""
    return pg_url.replace("postgresql://", "postgresql+psycopg2://", 1)
