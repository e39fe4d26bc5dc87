"""Audit events buffered by the gateway's providers outlive the worker that emitted them: the
gateway is closed when the process exits normally and when an ASGI worker shuts down."""

from __future__ import annotations

import signal
import subprocess
import sys

import httpx
import pytest
from support.processes import running, stop, wait_for_line

from korva.django.asgi import with_lifespan
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync

from .worker import TESTS, process_env, worker


@pytest.mark.parametrize("mode", ["wsgi", "asgi"])
def test_a_denial_answered_right_before_the_worker_stops_is_written(native_world, pg_url, mode):
    world = native_world
    world.mark()
    user, token = world.user()
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    with worker(mode, pg_url, world.database_url) as base:
        denied = httpx.get(f"{base}/doc/intro/", headers=headers, timeout=30)
        assert denied.status_code == 403
    (event,) = world.denials()
    assert (event.user_id, event.details["permission"]) == (user.id, "doc:read")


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
        base = wait_for_line(process, r"server at (http://127\.0\.0\.1:\d+)/", timeout=60)[1]
        for _ in range(3):
            denied = httpx.get(f"{base}/doc/intro/", headers=headers, timeout=30)
            assert denied.status_code == 403
        _, stderr = stop(process, signum=signal.SIGTERM, timeout=60)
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
