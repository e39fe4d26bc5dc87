"""The one rule every write of the native provider follows: its sessions run at read committed
whatever the database's default, a lost transaction runs again, and one that still loses (or a
database out of reach) is korva's ProviderUnavailableError, never the driver's error."""

from __future__ import annotations

import pytest
from sqlalchemy import text
from support.native import native_config, native_provider, unreachable_database_url

from korva.core.exceptions import ProviderUnavailableError
from korva.providers.native import NativeProvider
from korva.providers.native._writes import writes

pytestmark = pytest.mark.integration


async def _level(provider: NativeProvider) -> str:
    async with provider._session_factory() as session:
        return (await session.execute(text("SHOW transaction_isolation"))).scalar_one()


async def test_a_write_runs_at_read_committed_and_a_read_keeps_the_default(isolated_url) -> None:
    async with native_provider(NativeProvider, isolated_url) as provider:

        @writes()
        async def write() -> str:
            return await _level(provider)

        default = await _level(provider)
        assert default in ("serializable", "repeatable read")
        assert await write() == "read committed"
        # The pooled connection the write used goes back at the database's level.
        assert [await _level(provider) for _ in range(3)] == [default] * 3


@pytest.mark.parametrize("sqlstate", ["40001", "40P01"])
async def test_a_lost_write_runs_again_and_one_that_keeps_losing_is_unavailable(
    isolated_url, sqlstate
) -> None:
    async with native_provider(NativeProvider, isolated_url) as provider:
        runs = 0

        async def raise_conflict() -> None:
            async with provider._session_factory() as session:
                await session.execute(
                    text(
                        f"DO $$ BEGIN RAISE EXCEPTION 'staged' USING ERRCODE = '{sqlstate}'; END $$"
                    )
                )

        @writes()
        async def loses_twice() -> int:
            nonlocal runs
            runs += 1
            if runs <= 2:
                await raise_conflict()
            return runs

        assert await loses_twice() == 3

        @writes("Key store unavailable")
        async def always_loses() -> None:
            await raise_conflict()

        with pytest.raises(ProviderUnavailableError, match="Key store unavailable") as raised:
            await always_loses()
        assert raised.value.__cause__ is not None


async def test_a_write_on_a_database_out_of_reach_is_unavailable() -> None:
    provider = NativeProvider(native_config(unreachable_database_url(), pool_timeout=1))
    provider._tables_created = True  # reach the statement, not the migration

    @writes()
    async def write() -> None:
        async with provider._session_factory() as session:
            await session.execute(text("SELECT 1"))

    try:
        with pytest.raises(ProviderUnavailableError, match="User store unavailable"):
            await write()
    finally:
        await provider.close()
