"""One slow verification for many concurrent first validations of one key.

After a restart (or when a key is new) the verification memo is empty, and every request that
presents the key runs two bcrypt or Argon2 verifications until one of them has filled the memo:
a burst of 50 requests runs 100. `SingleFlight` lets the first validation start the verification
in a worker thread and the others that arrive while it runs wait for its answer. Each flight is
keyed by what decides the answer (the key's digest and the stored hashes it is checked against),
lives only while its verification runs, and at most `capacity` flights are tracked: beyond that a
validation verifies on its own. Nothing is locked: a validation of another key never waits here.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
from collections.abc import Callable, Hashable

__all__ = ["SingleFlight"]


def _observe(task: asyncio.Task[bool]) -> None:
    # Every waiter may have been cancelled: the outcome is then read here, so a failed
    # verification is not reported as an exception nobody retrieved.
    if not task.cancelled():
        task.exception()


class SingleFlight:
    """Concurrent runs of one keyed verification share one run in a worker thread."""

    def __init__(self, capacity: int) -> None:
        self._capacity = capacity
        self._flights: dict[Hashable, asyncio.Task[bool]] = {}

    def __len__(self) -> int:
        return len(self._flights)

    async def run(self, key: Hashable, verify: Callable[[], bool]) -> bool:
        """The answer of `verify()` (run in a worker thread), shared with every concurrent
        call for the same `key` on this event loop."""
        loop = asyncio.get_running_loop()
        task = self._flights.get(key)
        if task is None or task.get_loop() is not loop:
            task = loop.create_task(asyncio.to_thread(verify))
            task.add_done_callback(_observe)
            if key not in self._flights and len(self._flights) < self._capacity:
                self._flights[key] = task
                task.add_done_callback(functools.partial(self._land, key))
        # Shielded: a waiter that is cancelled leaves the verification to the others.
        return await asyncio.shield(task)

    def _land(self, key: Hashable, task: asyncio.Task[bool]) -> None:
        if self._flights.get(key) is task:
            with contextlib.suppress(KeyError):
                del self._flights[key]
