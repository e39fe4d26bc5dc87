"""The native provider's connection pool, bound to the event loop that first connected through it.

An asyncpg connection lives on the loop that opened it: used from another loop it fails with
"attached to a different loop", or worse, two loops drive one socket at once. So the pool records
its owning loop (and the process) at its first connection, and from then on:

- a connection asked for on another loop is refused before the pool is touched, with
  `ProviderUnavailableError`: the store could not be asked, nothing was done;
- once the owning loop is closed, or the pool is seen in a forked child, its connections are
  abandoned without a word sent on them (they cannot be closed from here) and the pool binds to
  the loop that asks next;
- a disposal from a loop that does not own the pool abandons the connections the same way.

Callers that can choose where a coroutine runs (Django's synchronous bridge) ask `owning_loop()`
and run there.
"""

from __future__ import annotations

import asyncio
import os
import threading
from typing import Any

from sqlalchemy.pool import AsyncAdaptedQueuePool

from korva.core.exceptions import ProviderUnavailableError

__all__ = ["FOREIGN_LOOP", "LoopBoundPool"]

FOREIGN_LOOP = "Database connection pool belongs to another event loop"


def _running_loop() -> asyncio.AbstractEventLoop | None:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


class LoopBoundPool(AsyncAdaptedQueuePool):
    """SQLAlchemy's asyncio queue pool, used only from the loop that owns its connections."""

    # SQLAlchemy's own pool log (the driver's connect errors, at DEBUG) stays under its name.
    _sqla_logger_namespace = "sqlalchemy.pool.impl.AsyncAdaptedQueuePool"

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._owner: tuple[asyncio.AbstractEventLoop, int] | None = None
        self._owner_lock = threading.Lock()

    def owning_loop(self) -> asyncio.AbstractEventLoop | None:
        """The loop this process's connections live on, while it is open; None before the first
        connection, and once that loop is closed or the record is a parent process's."""
        owner = self._owner
        if owner is None or owner[1] != os.getpid() or owner[0].is_closed():
            return None
        return owner[0]

    def connect(self) -> Any:
        loop = _running_loop()
        owner = self._owner
        if loop is not None and (owner is None or owner[0] is not loop or owner[1] != os.getpid()):
            self._bind(loop)
        return super().connect()

    def _bind(self, loop: asyncio.AbstractEventLoop) -> None:
        with self._owner_lock:
            owner = self._owner
            if owner is not None and owner[0] is loop and owner[1] == os.getpid():
                return
            if owner is not None:
                if self.owning_loop() is not None:
                    raise ProviderUnavailableError(FOREIGN_LOOP)
                self._abandon()
            self._owner = (loop, os.getpid())

    def _abandon(self) -> None:
        """Forget the pooled connections without touching them: what `dispose` does, less the
        close of each, which would drive another loop's (or process's) socket."""
        self._pool = self._queue_class(self._pool.maxsize, use_lifo=self._pool.use_lifo)
        self._overflow = 0 - self.size()

    def dispose(self) -> None:
        owner = self._owner
        if owner is not None and (
            owner[1] != os.getpid() or owner[0].is_closed() or owner[0] is not _running_loop()
        ):
            self._abandon()
            return
        super().dispose()
