"""A database that goes down under a running service and comes back.

    with database_down(pg_url, url):
        ...     # no connection to the database of `url` is open or can be made

The server keeps running: the database refuses new connections (`ALLOW_CONNECTIONS false`) and the
ones open to it are ended, as a restart or a failover ends them. Afterwards it takes connections
again; a pool finds out about its ended connections when it next uses them.
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from urllib.parse import urlsplit

import psycopg2

from support.waiting import wait_until

__all__ = ["database_down"]


@contextmanager
def database_down(admin_url: str, database_url: str) -> Iterator[None]:
    """Take the database of `database_url` out of reach for the block, through a connection to
    another database of the server (`admin_url`, a libpq URL: the session's `pg_url`)."""
    name = urlsplit(database_url).path.lstrip("/")
    if name == urlsplit(admin_url).path.lstrip("/"):
        raise ValueError("the admin connection must go to another database")
    admin = psycopg2.connect(admin_url)
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS false')
            try:
                others = "FROM pg_stat_activity WHERE datname = %s AND pid <> pg_backend_pid()"
                cur.execute(f"SELECT pg_terminate_backend(pid) {others}", (name,))
                # Ended backends leave the activity view a moment later (longer on a busy
                # machine).

                def all_ended() -> bool:
                    cur.execute(f"SELECT count(*) {others}", (name,))
                    return cur.fetchone() == (0,)

                wait_until(all_ended, f"the connections to {name} ended")
                yield
            finally:
                cur.execute(f'ALTER DATABASE "{name}" ALLOW_CONNECTIONS true')
    finally:
        admin.close()
