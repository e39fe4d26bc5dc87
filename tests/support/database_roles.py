"""Connections that run as a role lacking some privileges, to make the server refuse statements
(as after a revoked grant) while it stays reachable.

    with role_without(url, "SELECT ON korva.sessions"):
        ...     # connections opened from now on to this database run as a role that may do
                # everything in the korva schema except read korva.sessions

The role is the database's default ``role`` setting, so the connecting user (and its password)
stay as they are; open connections keep their role. The role is dropped again afterwards.
"""

from __future__ import annotations

import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from urllib.parse import urlsplit

import psycopg2

__all__ = ["role_without"]


def _libpq(url: str) -> str:
    return url.replace("postgresql+asyncpg://", "postgresql://", 1)


@contextmanager
def role_without(database_url: str, *revoked: str) -> Iterator[str]:
    """Run new connections to the database of `database_url` (asyncpg or libpq URL) as a new
    role holding every privilege on the korva schema but the `revoked` ones ("SELECT ON
    korva.sessions"); yields the role's name."""
    role = f"korva_limited_{uuid.uuid4().hex[:12]}"
    database = urlsplit(database_url).path.lstrip("/")
    admin = psycopg2.connect(_libpq(database_url))
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f'CREATE ROLE "{role}" NOLOGIN')
            try:
                cur.execute(f'GRANT USAGE ON SCHEMA korva TO "{role}"')
                cur.execute(f'GRANT ALL ON ALL TABLES IN SCHEMA korva TO "{role}"')
                cur.execute(f'GRANT ALL ON ALL SEQUENCES IN SCHEMA korva TO "{role}"')
                for privilege in revoked:
                    cur.execute(f'REVOKE {privilege} FROM "{role}"')
                cur.execute(f'ALTER DATABASE "{database}" SET role = %s', (role,))
                try:
                    yield role
                finally:
                    cur.execute(f'ALTER DATABASE "{database}" RESET role')
            finally:
                # Its privileges here first: a role that holds any cannot be dropped.
                cur.execute(f'DROP OWNED BY "{role}"')
                cur.execute(f'DROP ROLE "{role}"')
    finally:
        admin.close()
