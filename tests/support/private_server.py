"""A PostgreSQL server of a test's own, to restart or to have end its connections: the shared
server on 127.0.0.1:5432 is never restarted. It is the demo's throwaway cluster (initdb on a
free port, trust authentication), removed when the block ends.

    with private_server() as server:
        url = server.database()             # a new database there (asyncpg URL)
        server.restart()                    # pg_ctl restart -m fast; accepting again on return
        end_connections(server.admin_url, url)  # its client backends ended; gone on return

`end_connections` serves any server: on the shared one, only for a database the test created.
"""

from __future__ import annotations

import os
import subprocess
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from unittest import mock
from urllib.parse import urlsplit

import psycopg2
from korva_demo.database import ThrowawayCluster

from support.databases import create_database
from support.waiting import HANG_SECONDS, wait_until

__all__ = ["PrivateServer", "backends", "end_connections", "private_server"]

# pg_ctl waits for a start or a stop 60 s unless told otherwise: here it only catches a hang.
_PG_CTL_WAIT = {"PGCTLTIMEOUT": str(HANG_SECONDS)}


class PrivateServer:
    """A running throwaway cluster."""

    def __init__(self) -> None:
        with mock.patch.dict(os.environ, _PG_CTL_WAIT):
            self._cluster = ThrowawayCluster()
        self.admin_url = f"postgresql://postgres@127.0.0.1:{self._cluster.port}/postgres"

    def database(self) -> str:
        """A new, empty database on this server: its asyncpg URL."""
        name = f"korva_restart_{uuid.uuid4().hex[:12]}"
        admin = psycopg2.connect(self.admin_url)
        admin.autocommit = True
        try:
            with admin.cursor() as cur:
                create_database(cur, name)
        finally:
            admin.close()
        return f"postgresql+asyncpg://postgres@127.0.0.1:{self._cluster.port}/{name}"

    def restart(self) -> None:
        """``pg_ctl restart -m fast``: every connection ended, the server started again with the
        options it had; returns once it accepts connections."""
        cluster = self._cluster
        subprocess.run(
            [
                *cluster.prefix,
                cluster.pg_ctl,
                "-D",
                cluster.data,
                "-w",
                "-t",
                str(HANG_SECONDS),
                "-m",
                "fast",
                "-l",
                os.path.join(cluster.dir, "log"),
                "restart",
            ],
            check=True,
            capture_output=True,
        )
        wait_until(lambda: _accepting(self.admin_url), "the restarted server accepting")

    def stop(self) -> None:
        with mock.patch.dict(os.environ, _PG_CTL_WAIT):
            self._cluster.stop()


@contextmanager
def private_server() -> Iterator[PrivateServer]:
    server = PrivateServer()
    try:
        yield server
    finally:
        server.stop()


def _accepting(admin_url: str) -> bool:
    try:
        psycopg2.connect(admin_url).close()
    except psycopg2.OperationalError:
        return False
    return True


def backends(admin_url: str, database_url: str) -> set[int]:
    """The process ids of the client connections to the database of `database_url`."""
    name = urlsplit(database_url).path.lstrip("/")
    admin = psycopg2.connect(admin_url)
    try:
        with admin.cursor() as cur:
            cur.execute(
                "SELECT pid FROM pg_stat_activity WHERE datname = %s "
                "AND backend_type = 'client backend' AND pid <> pg_backend_pid()",
                (name,),
            )
            return {pid for (pid,) in cur.fetchall()}
    finally:
        admin.close()


def end_connections(admin_url: str, database_url: str) -> None:
    """End every client connection to the database of `database_url` from the server's side (as
    an administrator's pg_terminate_backend or an idle timeout does), through `admin_url` (a
    libpq URL of another database of the server); returns once they are gone. Blocks: an event
    loop of the caller's thread does not run meanwhile."""
    name = urlsplit(database_url).path.lstrip("/")
    if name == urlsplit(admin_url).path.lstrip("/"):
        raise ValueError("the admin connection must go to another database")
    admin = psycopg2.connect(admin_url)
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                "WHERE datname = %s AND backend_type = 'client backend'",
                (name,),
            )
    finally:
        admin.close()
    wait_until(lambda: not backends(admin_url, database_url), f"the connections to {name} ended")
