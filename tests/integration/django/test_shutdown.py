"""Audit events buffered by the gateway's providers outlive the worker that emitted them: the
gateway is closed when the process exits normally and when an ASGI worker shuts down."""

from __future__ import annotations

import signal
import socket
import subprocess
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from urllib.parse import urlsplit

import httpx
import pytest
from support.audit_lines import unwritten
from support.audit_lock import AuditTableHeld, audit_table_held
from support.processes import running, stop, wait_for_line
from support.waiting import HANG_SECONDS

from korva.django.asgi import with_lifespan
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync

from .worker import TESTS, process_env, worker


@pytest.mark.parametrize("mode", ["wsgi", "asgi"])
def test_a_worker_takes_connections_once_it_has_announced_its_port(native_world, pg_url, mode):
    """The tests below reach a worker at once, however long it took to start: the port it prints
    takes connections from that moment."""
    with worker(mode, pg_url, native_world.database_url) as base:
        address = urlsplit(base)
        socket.create_connection((address.hostname, address.port), timeout=HANG_SECONDS).close()


@pytest.mark.parametrize("mode", ["wsgi", "asgi"])
def test_a_denial_answered_right_before_the_worker_stops_is_written(native_world, pg_url, mode):
    world = native_world
    world.mark()
    user, token = world.user()
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    with worker(mode, pg_url, world.database_url) as base:
        denied = httpx.get(f"{base}/doc/intro/", headers=headers, timeout=HANG_SECONDS)
        assert denied.status_code == 403
    (event,) = world.denials()
    assert (event.user_id, event.details["permission"]) == (user.id, "doc:read")


@contextmanager
def audit_table_locked(url: str) -> Iterator[AuditTableHeld]:
    """`audit_table_held` driven from synchronous code, on the gateway's loop."""
    holding = audit_table_held(url)
    held = run_sync(holding.__aenter__())
    try:
        yield held
    finally:
        run_sync(holding.__aexit__(None, None, None))


@pytest.mark.parametrize("mode", ["wsgi", "asgi"])
def test_a_worker_stopped_while_the_audit_table_is_locked_exits_and_counts_the_loss(
    native_world, pg_url, mode
):
    """The last denials wait for the locked table when the worker stops: the close is cut short
    (by the bound Django puts on it), the worker exits by itself, the write's statement is
    cancelled on the server, and the log counts the events not stored."""
    world = native_world
    user, token = world.user()
    world.mark()  # this process's own buffer is written now: only the worker writes below
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    logs: list[str] = []
    with audit_table_locked(world.database_url) as held:
        with worker(mode, pg_url, world.database_url, logs=logs) as base:
            for _ in range(3):
                denied = httpx.get(f"{base}/doc/intro/", headers=headers, timeout=HANG_SECONDS)
                assert denied.status_code == 403
        assert run_sync(held.waiting()) == 0
    assert world.denials() == []
    # Counted lost, or apart as in doubt, for the rows that the write cut short may have stored
    # (the close cannot look them up in the locked table).
    closing = [line for line in logs[0].splitlines() if "Audit events " in line]
    assert closing and all("(the close was cancelled)" in line for line in closing), closing
    lost, doubt = unwritten(closing)
    assert lost + (doubt.count if doubt else 0) == 3, logs[0][-3000:]


def test_runserver_stopped_by_sigterm_writes_the_last_denials(native_world, pg_url):
    """Django's development server leaves SIGTERM to its default action, which ends the process
    at once: the gateway is closed first."""
    world = native_world
    world.mark()
    user, token = world.user()
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    env = process_env(
        KORVA_TEST_DJANGO_DB=pg_url,
        KORVA_TEST_NATIVE_DB=world.database_url,
        PYTHONUNBUFFERED="1",
    )
    with running(
        [sys.executable, "-m", "integration.django.worker", "runserver"],
        cwd=TESTS,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as process:
        base = wait_for_line(process, r"server at (http://127\.0\.0\.1:\d+)/")[1]
        for _ in range(3):
            denied = httpx.get(f"{base}/doc/intro/", headers=headers, timeout=HANG_SECONDS)
            assert denied.status_code == 403
        _, stderr = stop(process, signum=signal.SIGTERM, timeout=HANG_SECONDS)
    # ended by the signal, as before
    assert process.returncode == -signal.SIGTERM, f"{process.returncode}: {stderr[-3000:]}"
    assert "Traceback" not in stderr, stderr[-3000:]
    events = world.denials()
    assert [(e.user_id, e.details["permission"]) for e in events] == [(user.id, "doc:read")] * 3


class ClosingGateway:
    def __init__(self) -> None:
        self.closed = 0

    async def close(self) -> None:
        self.closed += 1


def test_lifespan_closes_the_gateway_once_at_shutdown():
    gateway = ClosingGateway()
    set_iam_gateway(gateway)  # type: ignore[arg-type]
    served: list[str] = []

    async def app(scope, receive, send):
        served.append(scope["type"])

    async def lifespan():
        application = with_lifespan(app)
        incoming = [{"type": "lifespan.startup"}, {"type": "lifespan.shutdown"}]
        sent: list[dict] = []

        async def receive():
            return incoming.pop(0)

        async def send(message):
            sent.append(message)

        await application({"type": "lifespan"}, receive, send)
        await application({"type": "http"}, receive, send)
        return [m["type"] for m in sent]

    assert run_sync(lifespan()) == ["lifespan.startup.complete", "lifespan.shutdown.complete"]
    assert (gateway.closed, served) == (1, ["http"])


def test_a_servers_own_sigterm_handler_is_kept(monkeypatch):
    """gunicorn and uvicorn handle SIGTERM themselves and stop in order: their handler stays."""
    from korva.django import _shutdown

    monkeypatch.setattr(_shutdown, "_sigterm_handled", False)

    def servers_handler(signum, frame):
        pass

    previous = signal.signal(signal.SIGTERM, servers_handler)
    try:
        set_iam_gateway(ClosingGateway())  # type: ignore[arg-type]
        assert signal.getsignal(signal.SIGTERM) is servers_handler
    finally:
        signal.signal(signal.SIGTERM, previous)


class HangingGateway:
    async def close(self) -> None:
        import asyncio

        await asyncio.Event().wait()


@pytest.mark.parametrize("where", ["exit", "lifespan"])
def test_a_gateway_that_does_not_close_cannot_hold_the_worker(monkeypatch, caplog, where):
    from korva.django import _shutdown

    monkeypatch.setattr(_shutdown, "CLOSE_TIMEOUT_SECONDS", 0.05)
    set_iam_gateway(HangingGateway())  # type: ignore[arg-type]
    run_sync(_noop())  # the synchronous paths' loop is running, as in a worker that served
    if where == "exit":
        _shutdown.close_at_exit()
    else:
        run_sync(_shutdown.close_gateway())
    assert "did not finish within 0.05 s" in caplog.text


async def _noop() -> None:
    return None


class WindingDownGateway:
    """Its close waits until cancelled, then takes a moment to wind down (as the native provider
    cancels its audit writes on the server and logs what they lose)."""

    def __init__(self) -> None:
        self.wound_down = False

    async def close(self) -> None:
        import asyncio

        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            await asyncio.sleep(0.2)
            self.wound_down = True
            raise


def test_the_exit_hook_lets_a_close_cut_short_wind_down(monkeypatch, caplog):
    from korva.django import _shutdown

    monkeypatch.setattr(_shutdown, "CLOSE_TIMEOUT_SECONDS", 0.05)
    # The wind-down's own bound is not what this is about: no slow run reaches it.
    monkeypatch.setattr(_shutdown, "CLOSE_CANCEL_SECONDS", HANG_SECONDS)
    gateway = WindingDownGateway()
    set_iam_gateway(gateway)  # type: ignore[arg-type]
    run_sync(_noop())
    _shutdown.close_at_exit()
    assert gateway.wound_down
    assert "did not finish within 0.05 s" in caplog.text
