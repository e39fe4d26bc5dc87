"""What the providers over an outside service (Keycloak, Stack Auth) share of their road to it:
how a transport failure is named in the log, the closing of an HTTP client when its event loop
ends, and one attempt shared by the callers that wait on the same thing.

A transport failure's text is what the server, or a proxy in front of it, chose to send: an
illegal status or header line is quoted whole, and a server that echoes the request echoes its
`Authorization` header, its form (a password grant) or its keys. So it is logged by its kind and
the host it met, never by its text.

An HTTP client's connections belong to the event loop that opened them, and once that loop has
closed they can no longer be closed: the garbage collector reclaims their sockets and warns about
each one. `close_with_loop` closes a client on its own loop as that loop ends: asyncio.run,
asyncio.Runner, asgiref and pytest's loops cancel every task left before they close the loop.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import logging
import threading
from collections.abc import Awaitable, Callable, Hashable

import httpx

logger = logging.getLogger(__name__)

__all__ = ["SharedAttempts", "close_with_loop", "stop_closer", "transport_failure"]


def transport_failure(exc: httpx.RequestError) -> str:
    """A transport failure as korva's log names it: its kind and the host and port it met
    ("RemoteProtocolError (127.0.0.1:8080)"), none of its text."""
    try:
        url = exc.request.url
    except RuntimeError:  # raised by korva itself, about no request
        return type(exc).__name__
    where = url.host if url.port is None else f"{url.host}:{url.port}"
    return f"{type(exc).__name__} ({where})"


async def _close_at_end(client: httpx.AsyncClient) -> None:
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        # Only a cancellation closes: a closer collected with its unclosed owner is closed by
        # the collector, from whatever task runs then, and must not touch the client there.
        if not client.is_closed:
            try:
                await client.aclose()
            except Exception as exc:  # the loop is ending: nobody is left to answer
                logger.debug(
                    "Closing an HTTP client as its loop ended failed: %s", type(exc).__name__
                )
        raise


def close_with_loop(client: httpx.AsyncClient) -> asyncio.Task[None]:
    """A task of the running loop that waits until it is cancelled (as the loop ends, or by
    `stop_closer`) and then closes `client` there, unless it is closed already."""
    closer = asyncio.get_running_loop().create_task(_close_at_end(client))
    # A loop closed without cancelling its tasks drops the closer unfinished: that is no fault,
    # and the client is then left to the garbage collector as before.
    closer._log_destroy_pending = False  # type: ignore[attr-defined]
    return closer


def stop_closer(closer: asyncio.Task[None]) -> None:
    """End a `close_with_loop` task from any thread (closing its client if still open); one
    whose loop has closed is left as it is."""
    loop = closer.get_loop()
    try:
        running = asyncio.get_running_loop()
    except RuntimeError:
        running = None
    try:
        if loop is running:
            closer.cancel()
        elif not loop.is_closed():
            loop.call_soon_threadsafe(closer.cancel)
    except RuntimeError:  # its loop closed meanwhile
        pass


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
