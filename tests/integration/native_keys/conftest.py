"""Fixtures of the API key and agent store tests: one private database with the native schema,
and a provider made of the native base and the two mixins, built afresh for every test."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Iterator
from types import SimpleNamespace
from typing import Any

import pytest
from sqlalchemy.ext.asyncio import AsyncEngine, async_sessionmaker, create_async_engine

from korva.providers.native.migrations import MigrationRunner
from korva.providers.native.mixins.agent import NativeAgentMixin
from korva.providers.native.mixins.api_key import NativeApiKeyMixin
from support.native_keys import CountingHasher, insert_org, insert_user, private_database


def _async_engine(url: str) -> AsyncEngine:
    return create_async_engine(
        url.replace("postgresql://", "postgresql+asyncpg://", 1),
        connect_args={"server_settings": {"search_path": "korva", "timezone": "UTC"}},
        execution_options={"schema_translate_map": {None: "korva"}},
    )


class _Base:
    def __init__(self, engine: AsyncEngine, **config: Any) -> None:
        self.config = SimpleNamespace(
            api_key_prefix=config.get("api_key_prefix", "korva"),
            api_key_default_expiry_days=config.get("api_key_default_expiry_days"),
        )
        self._engine = engine
        self._session_factory = async_sessionmaker(engine, expire_on_commit=False)
        self.hasher = CountingHasher()
        self.backend: Any = None

    async def _ensure_tables(self) -> None:
        return None

    def _get_hasher(self) -> CountingHasher:
        return self.hasher

    def _get_encryption_backend(self) -> Any:
        return self.backend


class KeyProvider(_Base, NativeApiKeyMixin, NativeAgentMixin):
    """The two stores on a minimal base, as the full provider composes them."""


@pytest.fixture(scope="session")
def keys_db_url(pg_url: str) -> Iterator[str]:
    with private_database(pg_url, "korva_keys") as url:
        runner = MigrationRunner(_async_engine(url))
        runner.run_migrations()
        yield url


@pytest.fixture
async def engine(keys_db_url: str) -> AsyncIterator[AsyncEngine]:
    eng = _async_engine(keys_db_url)
    try:
        yield eng
    finally:
        await eng.dispose()


@pytest.fixture
async def provider(engine: AsyncEngine) -> KeyProvider:
    return KeyProvider(engine)


@pytest.fixture
async def org(engine: AsyncEngine) -> str:
    return await insert_org(engine)


@pytest.fixture
async def user(engine: AsyncEngine, org: str) -> str:
    return await insert_user(engine, org)
