"""What the providers over an outside service (Keycloak, Stack Auth) share of their road to it:
how a transport failure is named in the log, the closing of an HTTP client when its event loop
ends, and one attempt shared by the callers that wait on the same thing.

A transport failure's text is what the server, or a proxy in front of it, chose to send: an
illegal status or header line is quoted whole, and a server that echoes the request echoes its
`Authorization` header, its form (a password grant) or its keys. So it is logged by its kind and
the host it met, never by its text.

An HTTP client's connections belong to the event loop that opened them, and once that loop has
closed they can no longer be closed: the garbage collector reclaims their sockets and warns about
each one. A `LoopCloser` closes a client on its own loop as that loop ends, and leaves no task
behind: it is an async generator the loop keeps track of, which asyncio.run, asyncio.Runner,
asgiref and pytest's loops finalize (`loop.shutdown_asyncgens()`) after their last task ended and
before they close the loop. Shutdown code that waits for the loop's other tasks thus never waits
for it.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import logging
import sys
import threading
from collections.abc import AsyncGenerator, Awaitable, Callable, Hashable

import httpx

logger = logging.getLogger(__name__)

__all__ = ["LoopCloser", "SharedAttempts", "transport_failure"]


def transport_failure(exc: httpx.RequestError) -> str:
    """A transport failure as korva's log names it: its kind and the host and port it met
    ("RemoteProtocolError (127.0.0.1:8080)"), none of its text."""
    try:
        url = exc.request.url
    except RuntimeError:  # raised by korva itself, about no request
        return type(exc).__name__
    where = url.host if url.port is None else f"{url.host}:{url.port}"
    return f"{type(exc).__name__} ({where})"


async def _closed_at_end(client: httpx.AsyncClient) -> AsyncGenerator[None]:
    # Suspended at its yield while the client serves. Its loop throws GeneratorExit in as it
    # shuts down its async generators, or, once the generator is dropped unfinished (its owner
    # collected), in a task of its own on that loop; a loop closed by then does neither.
    try:
        yield
    finally:
        if not client.is_closed:
            try:
                await client.aclose()
            except Exception as exc:  # the loop is ending: nobody is left to answer
                logger.debug(
                    "Closing an HTTP client as its loop ended failed: %s", type(exc).__name__
                )


class LoopCloser:
    """Closes `client`, made on the running event loop, on that loop as the loop ends (unless
    it is closed already), with no task: the loop holds the closer among its async generators.

    A loop that keeps no track of async generators, or has shut them down already, ends without
    closing it; so does a loop closed without `shutdown_asyncgens()`: the client is then left to
    its owner's close, or to the garbage collector."""

    def __init__(self, client: httpx.AsyncClient) -> None:
        self._end: AsyncGenerator[None] | None = None
        loop = asyncio.get_running_loop()
        if sys.get_asyncgen_hooks().finalizer is None or getattr(
            loop, "_asyncgens_shutdown_called", False
        ):
            return
        end = _closed_at_end(client)
        # Its first step, taken here without a task, runs to its yield and so registers it with
        # the running loop (the hooks asyncio installs on the loop's thread).
        try:
            end.asend(None).send(None)
        except StopIteration:
            self._end = end

    async def close(self) -> None:
        """End the closer on its own loop, the running one, closing the client if still open."""
        end, self._end = self._end, None
        if end is not None:
            await end.aclose()


def _observe(task: asyncio.Task[object]) -> None:
    # Every waiter may have been cancelled: the outcome is read here, so a failure is not
    # reported as an exception nobody retrieved.
    if not task.cancelled():
        task.exception()


class SharedAttempts[K: Hashable, V]:
    """One attempt per key and event loop, shared by every caller that comes while it runs.

    The attempt runs as a task of its own: a caller that is cancelled leaves it to the others,
    and its outcome, a value or an exception, answers every caller waiting on it at once. Once
    it has ended the next caller starts a new one: an outcome is shared, never kept."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._running: dict[tuple[int, K], asyncio.Task[V]] = {}

    async def run(self, key: K, attempt: Callable[[], Awaitable[V]]) -> V:
        loop = asyncio.get_running_loop()
        slot = (id(loop), key)
        with self._lock:
            task = self._running.get(slot)
            # A loop id may come back for a later loop; a task that ended answers nobody new.
            if task is None or task.get_loop() is not loop or task.done():
                task = loop.create_task(_awaited(attempt))
                task.add_done_callback(_observe)
                task.add_done_callback(functools.partial(self._land, slot))
                self._running[slot] = task
        return await asyncio.shield(task)

    def _land(self, slot: tuple[int, K], task: asyncio.Task[V]) -> None:
        with self._lock:
            if self._running.get(slot) is task:
                with contextlib.suppress(KeyError):
                    del self._running[slot]


async def _awaited[V](attempt: Callable[[], Awaitable[V]]) -> V:
    return await attempt()
