"""Connection verification against real PostgreSQL."""

from __future__ import annotations

import builtins

import pytest
import sqlalchemy.ext.asyncio as sa_asyncio
from sqlalchemy.engine import Engine
from sqlalchemy.ext.asyncio import AsyncEngine
from support.native import native_config

from korva.providers.native.migrations import MigrationRunner

UNREACHABLE = "postgresql+asyncpg://app:hunter2-pw@127.0.0.1:1/nowhere"
STAGES = ["database_connection", "schema_exists", "migration_version"]


@pytest.fixture
def disposals(monkeypatch):
    """Every engine created during the test, and every engine disposed."""
    created: list[object] = []
    disposed: list[object] = []
    real_create = sa_asyncio.create_async_engine
    real_async_dispose = AsyncEngine.dispose
    real_sync_dispose = Engine.dispose
    real_runner_init = MigrationRunner.__init__

    def create(*args, **kwargs):
        engine = real_create(*args, **kwargs)
        created.append(engine)
        return engine

    async def async_dispose(self, *args, **kwargs):
        disposed.append(self)
        return await real_async_dispose(self, *args, **kwargs)

    def sync_dispose(self, *args, **kwargs):
        disposed.append(self)
        return real_sync_dispose(self, *args, **kwargs)

    def runner_init(self, async_engine):
        real_runner_init(self, async_engine)
        created.append(self._sync_engine)

    monkeypatch.setattr(sa_asyncio, "create_async_engine", create)
    monkeypatch.setattr(AsyncEngine, "dispose", async_dispose)
    monkeypatch.setattr(Engine, "dispose", sync_dispose)
    monkeypatch.setattr(MigrationRunner, "__init__", runner_init)
    return created, disposed


def _all_disposed(disposals) -> bool:
    created, disposed = disposals
    return bool(created) and all(any(e is d for d in disposed) for e in created)


async def test_current_database(core_db_url, disposals):
    config = native_config(core_db_url)
    result = await config.verify_connection()
    assert result.checks_performed[-3:] == STAGES
    assert result.errors == [] and result.warnings == config.verify().warnings
    assert _all_disposed(disposals)


async def test_fresh_database_reports_schema_and_pending(fresh_db_url, disposals):
    result = await native_config(fresh_db_url).verify_connection()
    assert _all_disposed(disposals)
    engine = sa_asyncio.create_async_engine(fresh_db_url)
    runner = MigrationRunner(engine)
    count = len(runner._load_migrations())
    runner._sync_engine.dispose()
    await engine.dispose()
    assert result.is_valid and result.has_warnings
    assert [(w.field, w.message, w.suggestion) for w in result.warnings] == [
        ("schema", "Korva schema 'korva' does not exist", "Run migrations with: korva db upgrade"),
        ("migrations", f"Schema version 0, {count} pending migration(s)", "Run: korva db upgrade"),
    ]
    assert result.checks_performed[-3:] == STAGES


@pytest.mark.parametrize("url", [UNREACHABLE, ""])
async def test_unreachable_or_missing_url(url, disposals):
    result = await native_config(url).verify_connection()
    assert result.checks_performed[-1] == "database_connection"
    last = result.errors[-1]
    assert last.field == "database_url"
    assert last.message.startswith("Cannot connect to database: ")
    assert last.suggestion == "Check database URL, credentials, and network connectivity"
    assert "hunter2-pw" not in last.message
    if not url:
        assert result.errors[0].message == "Database URL is required"
    assert all(any(e is d for d in disposals[1]) for e in disposals[0])


async def test_stage_failures_are_warnings_and_release_engines(core_db_url, disposals, monkeypatch):
    password_url = core_db_url
    calls = []
    real_create = sa_asyncio.create_async_engine

    def flaky(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:  # the schema stage's engine
            raise RuntimeError("permission denied for schema korva")
        return real_create(*args, **kwargs)

    def no_pending(self):
        raise RuntimeError("version table unreadable")

    monkeypatch.setattr(sa_asyncio, "create_async_engine", flaky)
    monkeypatch.setattr(MigrationRunner, "get_pending_migrations", no_pending)
    result = await native_config(password_url).verify_connection()
    assert [(w.field, w.message, w.suggestion) for w in result.warnings] == [
        ("schema", "Could not check schema: permission denied for schema korva", None),
        ("migrations", "Could not check migrations: version table unreadable", None),
    ]
    assert result.checks_performed[-3:] == STAGES
    assert _all_disposed(disposals)


async def test_password_masked_in_connection_errors(monkeypatch):
    url = "postgresql+asyncpg://app:p%40ss-Secret@127.0.0.1:1/db"

    def echoing(*args, **kwargs):
        raise ValueError(f"Could not parse SQLAlchemy URL from string '{args[0]}' (p@ss-Secret)")

    monkeypatch.setattr(sa_asyncio, "create_async_engine", echoing)
    result = await native_config(url).verify_connection()
    assert "Secret" not in result.errors[-1].message
    assert "app:***@127.0.0.1" in result.errors[-1].message


async def test_missing_database_toolkit(monkeypatch):
    real_import = builtins.__import__

    def no_sqlalchemy(name, *args, **kwargs):
        if name.startswith("sqlalchemy"):
            raise ImportError("No module named 'sqlalchemy'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_sqlalchemy)
    result = await native_config(UNREACHABLE).verify_connection()
    assert [(e.message, e.suggestion) for e in result.errors] == [
        (
            "SQLAlchemy async not available: No module named 'sqlalchemy'",
            "Install: pip install sqlalchemy[asyncio] asyncpg",
        )
    ]
    assert result.checks_performed[-1] == "database_connection"
