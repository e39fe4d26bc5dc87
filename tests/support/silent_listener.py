"""A TCP listener on 127.0.0.1 that takes every connection and never answers on it: a dead primary
as clients often meet one (the kernel, or a half-dead process, still accepts).

    with silent_listener() as hung:
        url = f"postgresql://u@127.0.0.1:{hung.port},127.0.0.1:5432/db?connect_timeout=2"
        ...
        assert hung.accepted >= 1          # connections it took (and held, unanswered)

Every connection it took is closed when the block ends.
"""

from __future__ import annotations

import selectors
import socket
import threading
from collections.abc import Iterator
from contextlib import contextmanager

__all__ = ["SilentListener", "silent_listener"]


class SilentListener:
    def __init__(self) -> None:
        self._server = socket.create_server(("127.0.0.1", 0))
        self._server.setblocking(False)
        self.port: int = self._server.getsockname()[1]
        self._held: list[socket.socket] = []
        self._lock = threading.Lock()
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    @property
    def accepted(self) -> int:
        with self._lock:
            return len(self._held)

    def _accept(self) -> None:
        with selectors.DefaultSelector() as selector:
            selector.register(self._server, selectors.EVENT_READ)
            while not self._stopped.is_set():
                if not selector.select(timeout=0.05):
                    continue
                try:
                    connection, _ = self._server.accept()
                except BlockingIOError:
                    continue
                with self._lock:
                    self._held.append(connection)

    def close(self) -> None:
        self._stopped.set()
        self._thread.join()
        self._server.close()
        with self._lock:
            for connection in self._held:
                connection.close()


@contextmanager
def silent_listener() -> Iterator[SilentListener]:
    listener = SilentListener()
    try:
        yield listener
    finally:
        listener.close()
