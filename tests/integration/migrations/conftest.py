"""Fixtures for the migration tests: a database of their own (the runner owns the fixed schema
"korva" and the database-wide advisory lock key), emptied before every test."""

from __future__ import annotations

import uuid
from collections.abc import Callable, Iterator
from urllib.parse import urlsplit, urlunsplit

import psycopg2
import pytest
from sqlalchemy import Engine, create_engine, text
from sqlalchemy.ext.asyncio import create_async_engine
from support.databases import create_database

from korva.providers.native.migrations import MigrationRunner


def _admin(url: str):
    conn = psycopg2.connect(urlunsplit(urlsplit(url)._replace(path="/postgres")))
    conn.autocommit = True
    return conn


def _database_url(url: str, name: str) -> str:
    return urlunsplit(urlsplit(url)._replace(path=f"/{name}"))


@pytest.fixture(scope="session")
def make_database(pg_url: str) -> Iterator[Callable[[], str]]:
    """Creates further databases on the session's server; all are dropped at the end."""
    admin = _admin(pg_url)
    made: list[str] = []

    def make() -> str:
        name = f"korva_mig_{uuid.uuid4().hex[:12]}"
        with admin.cursor() as cur:
            create_database(cur, name)
        made.append(name)
        return _database_url(pg_url, name)

    try:
        yield make
    finally:
        with admin.cursor() as cur:
            for name in made:
                cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.close()


@pytest.fixture(scope="session")
def mig_url(make_database: Callable[[], str]) -> str:
    """libpq URL of the migration tests' database."""
    return make_database()


@pytest.fixture
def db(mig_url: str) -> Iterator[Engine]:
    """A plain psycopg2 engine on the emptied database, for arranging and checking."""
    engine = create_engine(mig_url.replace("postgresql://", "postgresql+psycopg2://", 1))
    with engine.begin() as conn:
        conn.execute(text("DROP SCHEMA IF EXISTS korva CASCADE"))
    try:
        yield engine
    finally:
        engine.dispose()


def async_url(url: str) -> str:
    return url.replace("postgresql://", "postgresql+asyncpg://", 1)


@pytest.fixture
def make_runner(db: Engine, mig_url: str) -> Iterator[Callable[..., MigrationRunner]]:
    """Runners built the way the provider builds them, from an asyncpg engine (never connected)."""
    runners: list[MigrationRunner] = []

    def make(url: str | None = None, cls: type[MigrationRunner] = MigrationRunner):
        runner = cls(create_async_engine(async_url(url or mig_url)))
        runners.append(runner)
        return runner

    try:
        yield make
    finally:
        for runner in runners:
            runner._sync_engine.dispose()


@pytest.fixture
def runner(make_runner: Callable[..., MigrationRunner]) -> MigrationRunner:
    return make_runner()


@pytest.fixture
def versions_package(
    tmp_path, monkeypatch, make_runner: Callable[..., MigrationRunner]
) -> Callable[..., MigrationRunner]:
    """A runner whose versions come from a package written for the test: files name -> source."""
    monkeypatch.syspath_prepend(str(tmp_path))

    def make(files: dict[str, str], url: str | None = None) -> MigrationRunner:
        package = f"test_versions_{uuid.uuid4().hex[:8]}"
        directory = tmp_path / package
        directory.mkdir()
        (directory / "__init__.py").write_text("")
        for name, source in files.items():
            (directory / name).write_text(source)

        class PackageRunner(MigrationRunner):
            _versions_package = package

            def _versions_dir(self) -> str:
                return str(directory)

        return make_runner(url, cls=PackageRunner)

    return make
