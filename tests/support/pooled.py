"""What the driver connections waiting in an engine's pool have seen of their server, read without
I/O of their own: for tests that wait until the client has read what the server sent.

    await until(lambda: seen_closed(engine), "the driver reading the server's close")
    await until(lambda: all_read(engine), "the driver reading the server's goodbye")
"""

from __future__ import annotations

import os
import socket
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncEngine

__all__ = ["all_read", "seen_closed", "waiting"]


def waiting(engine: AsyncEngine) -> list[Any]:
    """The asyncpg connections waiting in the pool for a checkout."""
    # The async pool's queue wraps one of asyncio's, whose deque holds the pool's records.
    records = list(engine.pool._pool._queue._queue)  # type: ignore[attr-defined]
    return [record.driver_connection for record in records if record.driver_connection]


def seen_closed(engine: AsyncEngine) -> bool:
    """Whether the driver has read the server's close of every connection waiting in the pool."""
    return all(connection.is_closed() for connection in waiting(engine))


def all_read(engine: AsyncEngine) -> bool:
    """Whether the driver has read everything that arrived on the connections waiting in the
    pool: nothing is left in their sockets (a peek, on a duplicate of each)."""
    for connection in waiting(engine):
        descriptor = connection._transport.get_extra_info("socket").fileno()
        with socket.socket(fileno=os.dup(descriptor)) as duplicate:
            try:
                if duplicate.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                    return False
            except BlockingIOError:
                pass
    return True
