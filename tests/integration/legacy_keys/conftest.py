"""The legacy key migrator on the native API key provider over a private database."""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator
from typing import Any

import pytest
from support.native import native_provider, private_database
from support.native_keys import insert_org, insert_user

from korva.providers.native import NativeApiKeyProvider


@pytest.fixture(scope="package")
def legacy_db_url(pg_url: str) -> Iterator[str]:
    with private_database(pg_url) as url:
        yield url


@pytest.fixture
async def provider(legacy_db_url: str) -> AsyncIterator[Any]:
    async with native_provider(NativeApiKeyProvider, legacy_db_url) as made:
        yield made


@pytest.fixture
async def org(provider: Any) -> str:
    return await insert_org(provider.engine)


@pytest.fixture
async def user(provider: Any, org: str) -> str:
    return await insert_user(provider.engine, org)
