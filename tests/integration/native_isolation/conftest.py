"""Fixtures of the isolation tests: a private database per test whose connections run at the
isolation level of the parameter, and connections of the test's own to hold a row while a
request works."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, Iterator
from typing import Any

import asyncpg
import psycopg2
import pytest
from support.native import private_database
from support.waiting import HANG_SECONDS, until

LEVELS = ["serializable", "repeatable read"]


@pytest.fixture(params=LEVELS)
def isolated_url(request, pg_url) -> Iterator[str]:
    """A private database whose connections run at the isolation level of the parameter."""
    with private_database(pg_url) as url:
        admin = psycopg2.connect(pg_url)
        admin.autocommit = True
        try:
            with admin.cursor() as cur:
                name = url.rsplit("/", 1)[1]
                cur.execute(
                    f'ALTER DATABASE "{name}" SET default_transaction_isolation = %s',
                    (request.param,),
                )
        finally:
            admin.close()
        yield url


async def bounded(*calls: Awaitable[Any]) -> list[Any]:
    async with asyncio.timeout(HANG_SECONDS):  # only stops a broken run
        return await asyncio.gather(*calls)


class Holder:
    """A connection of the test's own that writes in an open transaction, as a concurrent request
    in the middle of its work, and a second one that counts the backends waiting for a lock."""

    def __init__(self, url: str) -> None:
        self._url = url.replace("postgresql+asyncpg://", "postgresql://", 1)

    async def __aenter__(self) -> Holder:
        self.conn = await asyncpg.connect(self._url)
        self.monitor = await asyncpg.connect(self._url)
        self.transaction = self.conn.transaction()
        await self.transaction.start()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.conn.close()
        await self.monitor.close()

    async def waiting(self) -> int:
        return await self.monitor.fetchval(
            "SELECT count(*) FROM pg_stat_activity "
            "WHERE datname = current_database() AND wait_event_type = 'Lock'"
        )

    async def until_waiting(self, count: int) -> None:
        async def enough() -> bool:
            return await self.waiting() >= count

        await until(enough, f"{count} statements waiting for a lock")


@pytest.fixture
def holder() -> Callable[[str], Holder]:
    return Holder
