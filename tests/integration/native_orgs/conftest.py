"""Fixtures for the native organization and third-party stores: providers over a migrated
database of this package's own, emptied and re-seeded before each test."""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator

import pytest
from support.native_stores import (
    StoreHarness,
    create_migrated_database,
    drop_database,
    make_harness,
)


@pytest.fixture(scope="package")
def stores_url(pg_url: str) -> Iterator[str]:
    url = create_migrated_database(pg_url)
    try:
        yield url
    finally:
        drop_database(url)


@pytest.fixture
async def harness(stores_url: str) -> AsyncIterator[StoreHarness]:
    h = await make_harness(stores_url)
    try:
        yield h
    finally:
        await h.close()
