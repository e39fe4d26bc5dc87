"""Fixtures of the deployment tests: a migrated database and a role with an application's rights
on it."""

from __future__ import annotations

import uuid
from collections.abc import Iterator
from urllib.parse import urlsplit, urlunsplit

import psycopg2
import pytest
from support.deployment import GRANTS, AppRole, database_of, libpq, upgrade
from support.native import private_database


@pytest.fixture
def migrated(pg_url: str) -> Iterator[str]:
    """A new database brought to the newest schema by its owner: its libpq URL."""
    with private_database(pg_url) as url:
        upgrade(url)
        yield libpq(url)


@pytest.fixture
def app_role(pg_url: str, migrated: str) -> Iterator[AppRole]:
    """A login role with an application's rights on the migrated database: no DDL anywhere."""
    role = AppRole(f"korva_app_{uuid.uuid4().hex[:10]}", "App-Secret-42")
    admin = psycopg2.connect(migrated)
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f"CREATE ROLE {role.name} LOGIN PASSWORD %s", (role.password,))
            cur.execute(GRANTS.format(database=database_of(migrated), role=role.name))
        yield role
    finally:
        with admin.cursor() as cur:
            cur.execute(f"DROP OWNED BY {role.name}")
        admin.close()
        # The database goes with the fixture `migrated`; the role is the server's.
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
