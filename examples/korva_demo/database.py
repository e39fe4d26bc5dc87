"""Find a PostgreSQL server on this machine the way the test suite does, and give the service
a database of its own there (created when missing).

Order: `KORVA_TEST_DATABASE_URL` when set; else the server on 127.0.0.1:5432 (started first when
it is installed but stopped); else a throwaway cluster from the local binaries, which lives as
long as the process that started it.
"""

from __future__ import annotations

import glob
import logging
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
from collections.abc import Iterator
from contextlib import contextmanager
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

logger = logging.getLogger(__name__)

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 5432

# Database names are put into SQL as quoted identifiers: keep them to a plain, safe alphabet.
_DATABASE_NAME = re.compile(r"^[a-z_][a-z0-9_]{0,62}$")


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
        if _port_open(DEFAULT_HOST, DEFAULT_PORT):
            return True
        time.sleep(0.2)
    return False


class ThrowawayCluster:
    """A private cluster from the local binaries, for machines with no server running."""

    def __init__(self) -> None:
        initdb, pg_ctl = _pg_bin("initdb"), _pg_bin("pg_ctl")
        if not initdb or not pg_ctl:
            raise RuntimeError("no PostgreSQL server answers and no local binaries to start one")
        self.pg_ctl = pg_ctl
        self.dir = tempfile.mkdtemp(prefix="korva-demo-pg-")
        with socket.socket() as s:
            s.bind((DEFAULT_HOST, 0))
            self.port = s.getsockname()[1]
        self.prefix: list[str] = []
        if os.geteuid() == 0:  # initdb refuses to run as root
            shutil.chown(self.dir, "postgres", "postgres")
            self.prefix = ["runuser", "-u", "postgres", "--"]
        self.data = os.path.join(self.dir, "data")
        subprocess.run(
            [*self.prefix, initdb, "-D", self.data, "-U", "postgres", "--auth=trust", "-E", "UTF8"],
            check=True,
            capture_output=True,
        )
        subprocess.run(
            [
                *self.prefix,
                pg_ctl,
                "-D",
                self.data,
                "-w",
                "-l",
                os.path.join(self.dir, "log"),
                "-o",
                f"-p {self.port} -k {self.dir} -c listen_addresses={DEFAULT_HOST}",
                "start",
            ],
            check=True,
            capture_output=True,
        )

    def stop(self) -> None:
        subprocess.run(
            [*self.prefix, self.pg_ctl, "-D", self.data, "-m", "immediate", "stop"],
            capture_output=True,
            check=False,
        )
        shutil.rmtree(self.dir, ignore_errors=True)


@contextmanager
def server_url() -> Iterator[str]:
    """The libpq URL of the maintenance database of a running server (see the module text)."""
    cluster: ThrowawayCluster | None = None
    base = os.environ.get("KORVA_TEST_DATABASE_URL")
    if not base:
        if _port_open(DEFAULT_HOST, DEFAULT_PORT) or _start_installed_cluster():
            base = f"postgresql://postgres@{DEFAULT_HOST}:{DEFAULT_PORT}/postgres"
        else:
            cluster = ThrowawayCluster()
            base = f"postgresql://postgres@{DEFAULT_HOST}:{cluster.port}/postgres"
    try:
        yield libpq_url(base)
    finally:
        if cluster is not None:
            cluster.stop()


# Options of a service URL that only asyncpg (or SQLAlchemy's dialect for it) knows: libpq, which
# the maintenance connections here use, refuses them.
_ASYNCPG_ONLY = frozenset(
    {
        "prepared_statement_cache_size",
        "statement_cache_size",
        "max_cached_statement_lifetime",
        "max_cacheable_statement_size",
        "command_timeout",
        "timeout",
        "direct_tls",
    }
)
_SSL_BOOLEANS = {"true": "require", "1": "require", "false": "disable", "0": "disable"}


def libpq_url(url: str) -> str:
    """`url` without a SQLAlchemy driver suffix, and with its options as libpq spells them."""
    parts = urlsplit(url.replace("+asyncpg", "").replace("+psycopg2", ""))
    query = dict(parse_qsl(parts.query, keep_blank_values=True))
    ssl = query.pop("ssl", None)
    if ssl is not None:
        query.setdefault("sslmode", _SSL_BOOLEANS.get(ssl.lower(), ssl))
    kept = {name: value for name, value in query.items() if name not in _ASYNCPG_ONLY}
    return urlunsplit(parts._replace(query=urlencode(kept)))


def asyncpg_url(url: str) -> str:
    """The SQLAlchemy URL of `url` for the asyncpg driver (its options as given)."""
    return re.sub(r"^postgres(?:ql)?(?:\+\w+)?://", "postgresql+asyncpg://", url, count=1)


def with_database(url: str, name: str) -> str:
    """`url` pointing at the database `name` on the same server."""
    return urlunsplit(urlsplit(url)._replace(path=f"/{name}"))


def database_name(url: str) -> str:
    return urlsplit(url).path.lstrip("/")


def _checked_name(name: str) -> str:
    if not _DATABASE_NAME.match(name):
        raise ValueError(f"database name {name!r} is not a plain lower-case identifier")
    return name


def ensure_database(url: str) -> bool:
    """Create the database that `url` names when it does not exist; True when it was created."""
    import psycopg2
    from psycopg2 import errors

    name = _checked_name(database_name(url))
    admin = psycopg2.connect(with_database(libpq_url(url), "postgres"))
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute("SELECT 1 FROM pg_database WHERE datname = %s", (name,))
            if cur.fetchone() is not None:
                return False
            try:
                cur.execute(f'CREATE DATABASE "{name}"')
            except errors.DuplicateDatabase:
                return False  # created by a concurrent start
            logger.info("created database %s", name)
            return True
    finally:
        admin.close()


def drop_database(url: str) -> None:
    """Drop the database that `url` names, closing its connections first."""
    import psycopg2

    name = _checked_name(database_name(url))
    admin = psycopg2.connect(with_database(libpq_url(url), "postgres"))
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    finally:
        admin.close()
