"""The native provider's connections are used only on the event loop that opened them: a call on
another loop is refused as an unavailable store before the pool is touched, and a pool whose loop
has closed starts again on the next loop, without a word sent on the old connections."""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Coroutine, Iterator
from typing import Any

import pytest
from support.native import native_config
from support.waiting import HANG_SECONDS

from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.user import User
from korva.providers.native._loop_pool import FOREIGN_LOOP

from .conftest import CoreProvider


@pytest.fixture
def loop_in_thread() -> Iterator[asyncio.AbstractEventLoop]:
    """A loop running on a thread of its own, as a server's or korva's background loop runs."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="owning-loop", daemon=True)
    thread.start()
    try:
        yield loop
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(HANG_SECONDS)
        loop.close()


def _on[T](loop: asyncio.AbstractEventLoop, coro: Coroutine[Any, Any, T]) -> T:
    return asyncio.run_coroutine_threadsafe(coro, loop).result(HANG_SECONDS)


async def _token(provider: CoreProvider, make_user: Any) -> str:
    row = await make_user()
    user = User(id=row.id, email=row.email, organization_id="default")
    return (await provider.create_session(user, "default")).access_token


async def test_a_call_on_another_loop_is_refused_and_touches_nothing(
    core_db_url, provider, make_user, loop_in_thread
):
    token = await _token(provider, make_user)
    owned = CoreProvider(native_config(core_db_url))
    assert owned.owning_loop() is None
    try:
        assert _on(loop_in_thread, owned.validate_session(token, "default")) is not None
        assert owned.owning_loop() is loop_in_thread
        pool = owned.engine.pool
        pooled = pool.checkedin()
        # This test's own loop is not the owner: refused before a connection is taken.
        with pytest.raises(ProviderUnavailableError, match=FOREIGN_LOOP):
            await owned.validate_session(token, "default")
        assert (pool.checkedin(), pool.checkedout()) == (pooled, 0)
        # The owner still serves with the same connections.
        assert _on(loop_in_thread, owned.validate_session(token, "default")) is not None
    finally:
        _on(loop_in_thread, owned.close())


async def test_a_pool_whose_loop_closed_starts_again_on_the_next(core_db_url, provider, make_user):
    token = await _token(provider, make_user)
    owned = CoreProvider(native_config(core_db_url))

    async def check() -> asyncio.AbstractEventLoop:
        assert await owned.validate_session(token, "default") is not None
        return asyncio.get_running_loop()

    first = await asyncio.to_thread(asyncio.run, check())  # the loop is closed when it returns
    assert first.is_closed() and owned.owning_loop() is None
    try:
        assert await check() is owned.owning_loop()
    finally:
        await owned.close()
