"""Fixtures of the API key and agent store tests: one private database with the native schema,
and a provider made of the native base and the two mixins, built afresh for every test."""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator
from typing import Any

import pytest
from sqlalchemy.ext.asyncio import AsyncEngine
from support.native import native_provider, private_database
from support.native_keys import CountingHasher, insert_org, insert_user

from korva.providers.native.mixins.agent import NativeAgentMixin
from korva.providers.native.mixins.api_key import NativeApiKeyMixin
from korva.providers.native.mixins.base import NativeBaseMixin


class KeyProvider(NativeBaseMixin, NativeApiKeyMixin, NativeAgentMixin):
    """The two stores on the native base, in the order the full provider composes them.

    Tests choose the encryption backend (none by default) and read the hasher's call log.
    """

    backend: Any = None

    @property
    def hasher(self) -> CountingHasher:
        return self._hasher  # type: ignore[return-value]

    def _get_encryption_backend(self) -> Any:
        return self.backend


@pytest.fixture(scope="session")
def keys_db_url(pg_url: str) -> Iterator[str]:
    with private_database(pg_url) as url:
        yield url


@pytest.fixture
async def provider(keys_db_url: str) -> AsyncIterator[KeyProvider]:
    async with native_provider(KeyProvider, keys_db_url) as made:
        made._hasher = CountingHasher()
        yield made


@pytest.fixture
def engine(provider: KeyProvider) -> AsyncEngine:
    return provider.engine


@pytest.fixture
async def org(engine: AsyncEngine) -> str:
    return await insert_org(engine)


@pytest.fixture
async def user(engine: AsyncEngine, org: str) -> str:
    return await insert_user(engine, org)
