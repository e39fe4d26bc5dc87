"""A small threaded HTTP server for stand-ins of outside services in tests.

A stand-in is a function from a logged request to a `Reply`; the server keeps a request log
(method, path as sent, headers, body), counts the TCP connections its clients open, and lets a
test script replies ahead of the stand-in's own behaviour: statuses, bodies, dropped connections,
slow answers, answers that never come (the client's timeout ends the wait), and raw bytes made from
the request (a malformed answer that echoes it).
"""

from __future__ import annotations

import json
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, urlsplit

from support.waiting import HANG_SECONDS


@dataclass
class LoggedRequest:
    method: str
    raw_path: str  # path and query exactly as sent
    headers: dict[str, str]  # lower-cased names
    body: bytes

    @property
    def path(self) -> str:
        return urlsplit(self.raw_path).path

    @property
    def query(self) -> dict[str, list[str]]:
        return parse_qs(urlsplit(self.raw_path).query, keep_blank_values=True)

    def json(self) -> Any:
        return json.loads(self.body) if self.body else None


@dataclass
class Reply:
    status: int = 200
    body: Any = None  # bytes/str sent as they are, anything else as JSON
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0  # seconds before answering
    drop: bool = False  # close the connection without answering
    hang: bool = False  # answer nothing until the server's next reset or its stop, then drop
    # The whole answer, status line included, made from the request; the connection then closes.
    raw: Callable[[LoggedRequest], bytes] | None = None

    def encoded(self) -> tuple[bytes, str]:
        if self.body is None:
            return b"", "application/json"
        if isinstance(self.body, bytes):
            return self.body, "application/octet-stream"
        if isinstance(self.body, str):
            return self.body.encode(), "text/plain"
        return json.dumps(self.body).encode(), "application/json"


Handler = Callable[[LoggedRequest], Reply]


@dataclass
class _Scripted:
    method: str
    path: str
    reply: Reply
    always: bool = False


class StandInServer:
    """Serves `handler` on 127.0.0.1 at a free port until `stop`."""

    def __init__(self, handler: Handler) -> None:
        self.handler = handler
        self.log: list[LoggedRequest] = []
        self._scripted: list[_Scripted] = []
        self._lock = threading.Lock()
        # TCP connections the clients opened since the last reset, and those open now.
        self.connections_opened = 0
        self._open_connections = 0
        self._connections_changed = threading.Condition(self._lock)
        # Set to let go of the hanging requests; replaced by a fresh one at each reset.
        self._release = threading.Event()
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), self._request_handler_class())
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)

    @property
    def port(self) -> int:
        return self._httpd.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> StandInServer:
        self._thread.start()
        return self

    def stop(self) -> None:
        self._release.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)

    def reset(self) -> None:
        with self._lock:
            self.connections_opened = 0
            self.log.clear()
            self._scripted.clear()
            self._release.set()
            self._release = threading.Event()

    def script(self, method: str, path: str, *replies: Reply, always: bool = False) -> None:
        """Answer the next requests to `method path` (path without query) with `replies`, in
        order, before the stand-in's own behaviour applies again; with `always`, the last reply
        answers every later one too, until reset."""
        with self._lock:
            self._scripted.extend(_Scripted(method.upper(), path, r) for r in replies[:-1])
            if replies:
                self._scripted.append(_Scripted(method.upper(), path, replies[-1], always))

    def wait_connections_closed(self) -> bool:
        """Whether every client's connection is closed, waiting for it (never longer than a
        test waits for a hang)."""
        with self._connections_changed:
            return self._connections_changed.wait_for(
                lambda: self._open_connections == 0, HANG_SECONDS
            )

    def _connection(self, change: int) -> None:
        with self._connections_changed:
            self._open_connections += change
            self.connections_opened += max(change, 0)
            self._connections_changed.notify_all()

    def requests(self, method: str | None = None, path: str | None = None) -> list[LoggedRequest]:
        with self._lock:
            return [
                r
                for r in self.log
                if (method is None or r.method == method.upper())
                and (path is None or r.path == path)
            ]

    def _take_scripted(self, req: LoggedRequest) -> Reply | None:
        with self._lock:
            for i, s in enumerate(self._scripted):
                if s.method == req.method and s.path == req.path:
                    if not s.always:
                        del self._scripted[i]
                    return s.reply
        return None

    def _dispatch(self, req: LoggedRequest) -> Reply:
        with self._lock:
            self.log.append(req)
        scripted = self._take_scripted(req)
        if scripted is not None:
            return scripted
        try:
            return self.handler(req)
        except Exception as exc:  # a stand-in bug shows up as a 599 in the test, not a hang
            return Reply(599, {"standin_error": repr(exc)})

    def _request_handler_class(self) -> type[BaseHTTPRequestHandler]:
        server = self

        class _Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
                pass

            def setup(self) -> None:
                super().setup()
                server._connection(+1)

            def finish(self) -> None:
                # Reached once the client closed the connection (or the server dropped it).
                try:
                    super().finish()
                finally:
                    server._connection(-1)

            def _handle(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                req = LoggedRequest(
                    method=self.command,
                    raw_path=self.path,
                    headers={k.lower(): v for k, v in self.headers.items()},
                    body=body,
                )
                with server._lock:
                    release = server._release
                reply = server._dispatch(req)
                if reply.delay:
                    time.sleep(reply.delay)
                if reply.hang:
                    release.wait(HANG_SECONDS)
                if reply.drop or reply.hang:
                    self.close_connection = True
                    return
                if reply.raw is not None:
                    self.close_connection = True
                    self.wfile.write(reply.raw(req))
                    return
                data, ctype = reply.encoded()
                self.send_response(reply.status)
                headers = {"Content-Type": ctype, **reply.headers}
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = _handle

        return _Handler


def serve(handler: Handler) -> Iterator[StandInServer]:
    """Generator for a fixture: a started server, stopped afterwards."""
    server = StandInServer(handler).start()
    try:
        yield server
    finally:
        server.stop()
