"""Fixtures of the outage tests: a database URL whose port nobody listens on, and a migrated
database of a module's own."""

from __future__ import annotations

import asyncio
from collections.abc import Iterator

import pytest
from support.native import native_provider, private_database, unreachable_database_url

from korva.providers.native import NativeProvider


@pytest.fixture
def closed_port_url() -> str:
    """An asyncpg URL of 127.0.0.1 on a port that was free a moment ago (nothing listens)."""
    return unreachable_database_url()


@pytest.fixture(scope="module")
def database(pg_url: str) -> Iterator[str]:
    """A database of the test module, migrated (straight, not through a pooler): its asyncpg
    URL."""

    async def migrate(url: str) -> None:
        async with native_provider(NativeProvider, url):
            pass

    with private_database(pg_url) as url:
        asyncio.run(migrate(url))
        yield url
