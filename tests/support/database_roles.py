"""Connections that run as a role lacking some privileges, to make the server refuse statements
(as after a revoked grant) while it stays reachable; and a login role that takes the schema
owner's role through the URL's options, as operators set it up.

    with role_without(url, "SELECT ON korva.sessions"):
        ...     # connections opened from now on to this database run as a role that may do
                # everything in the korva schema except read korva.sessions
    with owner_through_options(url, inherit=False) as roles:
        roles.url(url)  # logs in as roles.login, takes roles.owner by ?options=-c role=...

The role of `role_without` is the database's default ``role`` setting, so the connecting user
(and its password) stay as they are; open connections keep their role. The roles are dropped
again afterwards.
"""

from __future__ import annotations

import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from urllib.parse import quote, urlsplit, urlunsplit

import psycopg2

__all__ = ["OwnerThroughOptions", "owner_through_options", "role_without"]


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


@dataclass(frozen=True)
class OwnerThroughOptions:
    owner: str
    login: str
    password: str

    def url(self, database_url: str, options: str = "-c role={owner}") -> str:
        """The libpq URL of `database_url`'s database as the login role, with `options` (where
        "{owner}" stands for the owner's name) URL-encoded."""
        parts = urlsplit(_libpq(database_url))
        netloc = f"{self.login}:{self.password}@{parts.hostname}:{parts.port or 5432}"
        query = "options=" + quote(options.format(owner=self.owner), safe="")
        return urlunsplit(parts._replace(netloc=netloc, query=query))


@contextmanager
def owner_through_options(database_url: str, *, inherit: bool) -> Iterator[OwnerThroughOptions]:
    """A role that may create in the database of `database_url` and cannot log in (the schema's
    owner), and a login role with no rights of its own that is a member of it, inheriting its
    rights or not (NOINHERIT: only ``SET ROLE`` gives them). Both are dropped afterwards with
    what they own in that database, their sessions ended first."""
    tag = uuid.uuid4().hex[:10]
    roles = OwnerThroughOptions(f"korva_owner_{tag}", f"korva_login_{tag}", "Login-Secret-42")
    database = urlsplit(database_url).path.lstrip("/")
    admin = psycopg2.connect(_libpq(database_url))
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f'CREATE ROLE "{roles.owner}" NOLOGIN')
            cur.execute(f'GRANT CREATE ON DATABASE "{database}" TO "{roles.owner}"')
            cur.execute(
                f'CREATE ROLE "{roles.login}" LOGIN {"INHERIT" if inherit else "NOINHERIT"} '
                f'PASSWORD %s IN ROLE "{roles.owner}"',
                (roles.password,),
            )
        yield roles
    finally:
        try:
            with admin.cursor() as cur:
                cur.execute(
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s",
                    (roles.login,),
                )
                cur.execute(f'DROP OWNED BY "{roles.owner}", "{roles.login}"')
                cur.execute(f'DROP ROLE IF EXISTS "{roles.login}"')
                cur.execute(f'DROP ROLE IF EXISTS "{roles.owner}"')
        finally:
            admin.close()
