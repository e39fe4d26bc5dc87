"""Forcing a race in a test: every party reads before any of them goes on to write."""

from __future__ import annotations

import asyncio
from typing import Any


def hold_until_all_have_read(monkeypatch: Any, store: Any, method: str, parties: int) -> None:
    """The first `parties` calls of `store.<method>` return only once all of them have read;
    later calls (a re-read after losing the race) pass straight through."""
    original = getattr(store, method)
    barrier = asyncio.Barrier(parties)
    calls = 0

    async def read(*args: Any, **kwargs: Any) -> Any:
        nonlocal calls
        calls += 1
        held = calls <= parties
        found = await original(*args, **kwargs)
        if held:
            await barrier.wait()
        return found

    monkeypatch.setattr(store, method, read)
