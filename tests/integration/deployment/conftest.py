"""Fixtures of the deployment tests: a migrated database and a role with an application's rights
on it."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from support.deployment import AppRole, application_role, libpq, upgrade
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
    with application_role(pg_url, migrated) as role:
        yield role
