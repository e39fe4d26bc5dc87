"""Every test here runs on each DPoP replay store: in process, PostgreSQL (a database of its own,
migrated once) and Redis (the local server; keys under a prefix of the test's own)."""

from __future__ import annotations

import pytest
from support.dpop_stores import KINDS, REDIS_URL, StoreBackend
from support.native import private_database


@pytest.fixture(scope="session")
def dpop_database(pg_url: str):
    from sqlalchemy.ext.asyncio import create_async_engine

    from korva.providers.native.config import _dispose_sync_engines
    from korva.providers.native.migrations import MigrationRunner

    with private_database(pg_url) as url:
        runner = MigrationRunner(create_async_engine(url))
        try:
            runner.run_migrations()
        finally:
            _dispose_sync_engines(runner)
        yield url


@pytest.fixture(scope="session")
def redis_url() -> str:
    import redis

    client = redis.Redis.from_url(REDIS_URL)
    try:
        client.ping()
    except redis.ConnectionError:
        pytest.fail(f"no Redis server answers at {REDIS_URL} (scripts/test starts one)")
    finally:
        client.close()
    return REDIS_URL


@pytest.fixture(params=KINDS)
async def backend(request):
    kind = request.param
    url = None
    if kind == "postgresql":
        url = request.getfixturevalue("dpop_database")
        import asyncpg

        conn = await asyncpg.connect(url.replace("postgresql+asyncpg", "postgresql", 1))
        try:
            await conn.execute("TRUNCATE korva.dpop_replay")
        finally:
            await conn.close()
    elif kind == "redis":
        url = request.getfixturevalue("redis_url")
    built = StoreBackend(kind, url)
    try:
        yield built
    finally:
        await built.close()
