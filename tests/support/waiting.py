"""Waiting for an event (a port that accepts, a backend that waits for a lock, a row that appears)
rather than for a time: as long as the machine needs, busy or not. The bound only turns a hang
into a failure; nothing a slow machine does comes near it.

    wait_until(lambda: process.poll() is not None, "the process ended")
    await until(lambda: stored() == 5, "the first events stored")   # sync or async condition
    httpx.get(url, timeout=HANG_SECONDS)                             # an answer is an event too
"""

from __future__ import annotations

import asyncio
import inspect
import time
from collections.abc import Awaitable, Callable

__all__ = ["HANG_SECONDS", "until", "wait_until"]

# Minutes: a start, an answer or a wait that takes longer is a hung run, on any machine.
HANG_SECONDS = 300


def wait_until(check: Callable[[], bool], what: str, interval: float = 0.02) -> None:
    """Return once `check()` is true; AssertionError naming `what` if it hangs."""
    deadline = time.monotonic() + HANG_SECONDS
    while not check():
        assert time.monotonic() < deadline, f"{what}: not within {HANG_SECONDS:g} s"
        time.sleep(interval)


async def until(
    check: Callable[[], bool | Awaitable[bool]], what: str, interval: float = 0.01
) -> None:
    """`wait_until` on an event loop: `check()` may be a coroutine function."""
    deadline = time.monotonic() + HANG_SECONDS
    while True:
        met = check()
        if inspect.isawaitable(met):
            met = await met
        if met:
            return
        assert time.monotonic() < deadline, f"{what}: not within {HANG_SECONDS:g} s"
        await asyncio.sleep(interval)
