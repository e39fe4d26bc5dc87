"""A TCP proxy on 127.0.0.1 before a PostgreSQL server (or a pooler) that loses, once and on
demand, what a database connection can lose:

- the answer of a statement the server has completed and committed: what a crash, a network cut
  or a backend ended while its commit waited leaves a client with (`lose_answer`);
- the connection, as a statement is sent on it, so that the server never sees the statement: a
  restart or an idle timeout that the client has not noticed yet (`close_before`);
- every open connection at once (`close_connections`), or every new one for a while (`down`);
- one statement, answered with an error of a given SQLSTATE and never passed on
  (`refuse_next`): a server refusing it as it goes down;
- nothing yet, but the server's goodbye is said on every open connection (`say_goodbye`): the
  error a server sends as it ends a connection, before the close itself.

    with pg_proxy(url) as proxy:                 # url: an asyncpg URL, or libpq's
        provider_url = proxy.url                 # the same database, through the proxy
        proxy.lose_answer("INSERT")              # the next statement completed with that tag
        ...
        assert proxy.lost_answers == 1
        proxy.executed("COPY")                   # how many such statements reached the server

It runs on an event loop of its own in a thread, so it goes on while the test's loop is busy. It
answers a client's request for TLS itself ("no"), so what it relays is the plain protocol.
"""

from __future__ import annotations

import asyncio
import struct
import threading
from collections.abc import Iterator
from contextlib import contextmanager, suppress
from urllib.parse import urlsplit, urlunsplit

from support.waiting import HANG_SECONDS

__all__ = ["PgProxy", "pg_proxy", "proxied"]

_SSL_REQUEST = 80877103
_GSSENC_REQUEST = 80877104
_CANCEL_REQUEST = 80877102


def _message(kind: bytes, body: bytes) -> bytes:
    return kind + struct.pack("!I", len(body) + 4) + body


def _error(sqlstate: str) -> bytes:
    fields = [(b"S", b"FATAL"), (b"V", b"FATAL"), (b"C", sqlstate.encode()), (b"M", b"refused")]
    return _message(b"E", b"".join(code + value + b"\0" for code, value in fields) + b"\0")


_READY = _message(b"Z", b"I")


async def _untyped(reader: asyncio.StreamReader) -> bytes:
    head = await reader.readexactly(4)
    (length,) = struct.unpack("!I", head)
    return head + await reader.readexactly(length - 4)


async def _typed(reader: asyncio.StreamReader) -> tuple[bytes, bytes]:
    head = await reader.readexactly(5)
    (length,) = struct.unpack("!I", head[1:])
    return head[:1], head + await reader.readexactly(length - 4)


def _strings(body: bytes, count: int) -> list[str]:
    return [part.decode(errors="replace") for part in body.split(b"\0", count)[:count]]


class _Statements:
    """The statements of one client connection: the text of each prepared one by its name, so
    that a Bind (which names a statement prepared earlier) is known by its text too."""

    def __init__(self) -> None:
        self._prepared: dict[str, str] = {}

    def starting(self, kind: bytes, message: bytes) -> str | None:
        """The text of the statement that `message` prepares or runs, or None."""
        body = message[5:]
        if kind == b"Q":
            return _strings(body, 1)[0]
        if kind == b"P":
            name, text = _strings(body, 2)
            self._prepared[name] = text
            return text
        if kind == b"B":
            return self._prepared.get(_strings(body, 2)[1], "")
        return None


class PgProxy:
    """See the module's text."""

    def __init__(self, url: str) -> None:
        parts = urlsplit(url)
        self._upstream = (parts.hostname or "127.0.0.1", parts.port or 5432)
        self._lock = threading.Lock()
        self._lose: bytes | None = None
        self._down_after_loss = False
        self._close_before: str | None = None
        self._refuse: str | None = None
        self._down = False
        self._executed: list[str] = []
        self.lost_answers = 0
        self.closed_before = 0
        self.refused = 0
        self.turned_away = 0
        self._connections: set[asyncio.StreamWriter] = set()
        self._clients: set[asyncio.StreamWriter] = set()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._server = self._run(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port: int = self._server.sockets[0].getsockname()[1]
        # The same database, through the proxy.
        user = parts.netloc.rpartition("@")[0]
        host = f"127.0.0.1:{self.port}"
        self.url = urlunsplit(parts._replace(netloc=f"{user}@{host}" if user else host))

    def _run(self, coroutine):  # type: ignore[no-untyped-def]
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(HANG_SECONDS)

    # -- what to lose ----------------------------------------------------------------------------

    def lose_answer(self, tag: str, *, then_down: bool = False) -> None:
        """The next statement whose command tag starts with `tag` ("INSERT", "COPY") is completed
        by the server, and its answer never reaches the client: once the server is ready for the
        next query (the statement committed), both sides of that connection are closed. With
        `then_down`, the proxy is `down` from that moment on."""
        with self._lock:
            self._lose = tag.encode()
            self._down_after_loss = then_down

    def close_before(self, text: str) -> None:
        """The next statement whose text starts with `text` closes its connection, both sides,
        as it arrives: the server never sees it."""
        with self._lock:
            self._close_before = text

    def refuse_next(self, sqlstate: str) -> None:
        """The next statement is answered with a FATAL error of `sqlstate` (and, as the server
        does after an error, a ready-for-query once the client syncs) and never passed on."""
        with self._lock:
            self._refuse = sqlstate

    def down(self) -> None:
        """Close every new connection at once, until `up`."""
        with self._lock:
            self._down = True

    def up(self) -> None:
        with self._lock:
            self._down = False

    def say_goodbye(self, sqlstate: str) -> None:
        """Send the client of every open connection the FATAL error of `sqlstate` that a server
        sends as it ends a connection, and keep the connection open (until `close_connections`
        or the client closes it): what a client sees between the server's goodbye and its
        close. Returns once it is sent."""

        async def send_all() -> None:
            for writer in list(self._clients):
                writer.write(_error(sqlstate))
                await writer.drain()

        self._run(send_all())

    def close_connections(self) -> None:
        """Close every connection open now, both sides, nothing in flight passed on; returns
        once they are closed. Blocks: an event loop of the caller's thread does not run."""

        async def close_all() -> None:
            for writer in list(self._connections):
                writer.transport.abort()

        self._run(close_all())

    def executed(self, text: str) -> int:
        """How many statements whose text starts with `text` reached the server to be run."""
        with self._lock:
            return sum(statement.lstrip().startswith(text) for statement in self._executed)

    # -- relaying --------------------------------------------------------------------------------

    async def _serve(self, client_reader, client_writer) -> None:  # type: ignore[no-untyped-def]
        upstream_writer = None
        self._connections.add(client_writer)
        try:
            with self._lock:
                down = self._down
                self.turned_away += down
            if down:
                return
            first = await _untyped(client_reader)
            code = struct.unpack("!I", first[4:8])[0]
            if code in (_SSL_REQUEST, _GSSENC_REQUEST):
                client_writer.write(b"N")
                first = await _untyped(client_reader)
            upstream_reader, upstream_writer = await asyncio.open_connection(*self._upstream)
            self._connections.add(upstream_writer)
            upstream_writer.write(first)
            if struct.unpack("!I", first[4:8])[0] == _CANCEL_REQUEST:
                await upstream_writer.drain()
                return
            self._clients.add(client_writer)
            pumps = [
                asyncio.ensure_future(
                    self._to_server(client_reader, upstream_writer, client_writer)
                ),
                asyncio.ensure_future(
                    self._to_client(upstream_reader, client_writer, upstream_writer)
                ),
            ]
            _done, pending = await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
            for pump in pending:
                pump.cancel()
            await asyncio.gather(*pumps, return_exceptions=True)
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            self._clients.discard(client_writer)
            for writer in (client_writer, upstream_writer):
                if writer is not None:
                    self._connections.discard(writer)
                    writer.transport.abort()

    async def _to_server(self, reader, upstream, client) -> None:  # type: ignore[no-untyped-def]
        statements = _Statements()
        swallowing = False
        with suppress(OSError, asyncio.IncompleteReadError):
            while True:
                kind, message = await _typed(reader)
                if swallowing:
                    # The rest of a refused statement, up to the client's sync.
                    if kind == b"S":
                        swallowing = False
                        client.write(_READY)
                    continue
                text = statements.starting(kind, message)
                if text is not None:
                    with self._lock:
                        sqlstate, self._refuse = self._refuse, None
                        close = self._close_before is not None and text.lstrip().startswith(
                            self._close_before
                        )
                        if close:
                            self._close_before = None
                            self.closed_before += 1
                        elif sqlstate is None and kind != b"P":
                            self._executed.append(text)
                    if close:
                        client.transport.abort()
                        upstream.transport.abort()
                        return
                    if sqlstate is not None:
                        self.refused += 1
                        client.write(_error(sqlstate))
                        swallowing = kind != b"Q"
                        if not swallowing:
                            client.write(_READY)
                        continue
                upstream.write(message)
                await upstream.drain()

    async def _to_client(self, reader, client, upstream) -> None:  # type: ignore[no-untyped-def]
        holding = False
        with suppress(OSError, asyncio.IncompleteReadError):
            while True:
                kind, message = await _typed(reader)
                if not holding and kind == b"C":
                    with self._lock:
                        tag = self._lose
                        if tag is not None and message[5:].startswith(tag):
                            self._lose = None
                            holding = True
                if holding:
                    if kind == b"Z":
                        # Committed, and the client has not heard of it.
                        with self._lock:
                            self.lost_answers += 1
                            self._down = self._down_after_loss
                        client.transport.abort()
                        upstream.transport.abort()
                        return
                    continue
                client.write(message)
                await client.drain()

    def stop(self) -> None:
        async def shut() -> None:
            self._server.close()
            for writer in list(self._connections):
                writer.transport.abort()
            # Until every connection's transport has left the server: one collected later, on
            # another thread, would find the server gone.
            await self._server.wait_closed()

        try:
            self._run(shut())
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(HANG_SECONDS)
            self._loop.close()


@contextmanager
def pg_proxy(url: str) -> Iterator[PgProxy]:
    """A proxy before the server of `url`; `proxy.url` is `url` through it."""
    proxy = PgProxy(url)
    try:
        yield proxy
    finally:
        proxy.stop()


@contextmanager
def proxied(pg_url: str, database: str, through: str) -> Iterator[PgProxy]:
    """A proxy before the server (`through` "PostgreSQL"), or before a PgBouncer in transaction
    mode before it ("PgBouncer"); `database` is the asyncpg URL of the database to reach."""
    if through == "PostgreSQL":
        with pg_proxy(database) as proxy:
            yield proxy
        return
    # Only the pooled case needs PgBouncer and the deployment helpers.
    from support.deployment import asyncpg, database_of, server_user
    from support.pgbouncer import pgbouncer

    user, password = server_user(pg_url)
    with pgbouncer(pg_url, users={user: password}, pool_mode="transaction") as bouncer:
        url = bouncer.url(user, password, database_of(database), "?prepared_statement_cache_size=0")
        with pg_proxy(asyncpg(url)) as proxy:
            yield proxy
