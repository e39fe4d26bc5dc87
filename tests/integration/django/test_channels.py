"""Channels: a websocket wrapped in korva's `KORVAAuthMiddlewareStack` is signed in as HTTP is,
on the real session store, in synchronous and asynchronous consumers, after a password or a
token sign-in through korva and after one through Django's `ModelBackend`; once its korva
session has ended, it is anonymous and the session is flushed. When the store does not answer,
the stack refuses the connection itself (503, or a close before the accept), in korva's one log
line, and keeps the session. The system check names Channels' own stack in the project's ASGI
routing."""

from __future__ import annotations

import asyncio
import base64
import logging
import os
import re
import socket
from urllib.parse import urlsplit

import pytest
from channels.testing import ApplicationCommunicator
from channels.testing.websocket import WebsocketCommunicator
from django.contrib.auth import get_user_model
from django.contrib.sessions.backends.db import SessionStore
from django.core import checks
from django.test import Client, override_settings
from support.django_outage import unreachable_gateway
from support.django_sign_ins import a_user, client_signed_in, sign_in_form
from support.native import unreachable_database_url
from support.waiting import HANG_SECONDS

from korva.django._sign_in import SESSION_KEY
from korva.django.channels import KORVAAuthMiddlewareStack
from korva.django.utils import run_sync

from .project.routing import AWhoami, Whoami
from .worker import worker

CONSUMERS = {"sync": Whoami, "async": AWhoami}


def seen_on_websocket(consumer: str, cookie: str) -> str:
    """The name of the user the consumer sees on a websocket with the session cookie."""
    application = KORVAAuthMiddlewareStack(CONSUMERS[consumer].as_asgi())

    async def connect() -> str:
        communicator = WebsocketCommunicator(
            application, "/ws/", headers=[(b"cookie", f"sessionid={cookie}".encode())]
        )
        connected, _ = await communicator.connect(timeout=HANG_SECONDS)
        assert connected
        try:
            return await communicator.receive_from(timeout=HANG_SECONDS)
        finally:
            await communicator.disconnect(timeout=HANG_SECONDS)

    return asyncio.run(connect())


@pytest.mark.parametrize("world", ["memory"], indirect=True)
@pytest.mark.parametrize("consumer", list(CONSUMERS))
@pytest.mark.parametrize("sign_in", ["password", "token"])
def test_a_websocket_is_signed_in_as_http_is(world, consumer, sign_in):
    user, token = a_user(world)
    client = client_signed_in(sign_in_form(world, user, token, sign_in))
    cookie = client.cookies["sessionid"].value
    name = client.get("/whoami/").json()["django_user"]
    assert name is not None
    assert seen_on_websocket(consumer, cookie) == name

    assert run_sync(world.provider.revoke_all_sessions(user.id, world.org)) > 0
    assert seen_on_websocket(consumer, cookie) == ""
    assert not SessionStore(cookie).exists(cookie)  # flushed


@pytest.mark.parametrize("world", ["memory"], indirect=True)
@pytest.mark.parametrize("consumer", list(CONSUMERS))
def test_a_model_backend_account_is_signed_in_beside_korvas(world, consumer):
    get_user_model().objects.create_user("ada", "ada@example.com", "local password")
    client = Client()
    assert client.login(username="ada", password="local password")
    assert seen_on_websocket(consumer, client.cookies["sessionid"].value) == "ada"


# ------------------------------------------------------------------ the store does not answer

OUTAGE_BODY = b'{"error": "provider_unavailable", "message": "Service temporarily unavailable."}'


def _signed_in_cookie(world) -> str:
    """The session cookie of a token sign-in, whose korva session only the store can check."""
    user, token = a_user(world)
    return client_signed_in(sign_in_form(world, user, token, "token")).cookies["sessionid"].value


def _still_signed_in(cookie: str) -> bool:
    session = SessionStore(cookie)
    return session.exists(cookie) and SESSION_KEY in session.load()


def _django_lines(caplog) -> list[str]:
    """What korva's Django integration logged (the unreachable provider's own set-up warning
    aside)."""
    return [r.getMessage() for r in caplog.records if r.name.startswith("korva.django")]


# What each kind of connection sends first, and what the stack answers it in an outage.
REFUSALS = {
    "websocket, the server offering HTTP answers": (
        {"type": "websocket", "extensions": {"websocket.http.response": {}}},
        {"type": "websocket.connect"},
        [
            {"type": "websocket.http.response.start", "status": 503},
            {"type": "websocket.http.response.body", "body": OUTAGE_BODY},
        ],
    ),
    "websocket": (
        {"type": "websocket"},
        {"type": "websocket.connect"},
        [{"type": "websocket.close", "code": 1013}],
    ),
    "http": (
        {"type": "http", "method": "GET", "http_version": "1.1"},
        {"type": "http.request", "body": b""},
        [
            {"type": "http.response.start", "status": 503},
            {"type": "http.response.body", "body": OUTAGE_BODY},
        ],
    ),
}


@pytest.mark.parametrize(("scope", "first", "expected"), REFUSALS.values(), ids=list(REFUSALS))
def test_a_connection_whose_user_the_store_cannot_check_is_refused(
    native, caplog, scope, first, expected
):
    cookie = _signed_in_cookie(native)
    application = KORVAAuthMiddlewareStack(Whoami.as_asgi())
    scope = scope | {"path": "/ws/", "headers": [(b"cookie", f"sessionid={cookie}".encode())]}

    async def connect() -> list[dict]:
        communicator = ApplicationCommunicator(application, scope)
        await communicator.send_input(first)
        # The application answers and ends, raising nothing.
        await communicator.wait(HANG_SECONDS)
        return [await communicator.receive_output(HANG_SECONDS) for _ in expected]

    with unreachable_gateway(), caplog.at_level(logging.WARNING, logger="korva"):
        answers = asyncio.run(connect())
    for answer in answers:
        answer.pop("headers", None)
    assert answers == expected
    (line,) = _django_lines(caplog)
    assert line.startswith("Identity provider unavailable during ")
    assert _still_signed_in(cookie)


def _handshake(base: str, path: str, cookie: str) -> int:
    """The status of a server's answer to a websocket handshake on `path` with the cookie."""
    address = urlsplit(base)
    key = base64.b64encode(os.urandom(16)).decode()
    request = (
        f"GET {path} HTTP/1.1\r\nHost: {address.netloc}\r\nUpgrade: websocket\r\n"
        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
        f"Origin: {base}\r\nCookie: sessionid={cookie}\r\n\r\n"
    )
    with socket.create_connection((address.hostname, address.port), HANG_SECONDS) as client:
        client.sendall(request.encode())
        answer = b""
        while b"\r\n" not in answer and (chunk := client.recv(4096)):
            answer += chunk
    found = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    assert found, answer
    return int(found[1])


@pytest.mark.parametrize(
    ("mode", "status"),
    [("channels", 403), ("channels-uvicorn", 503)],
    ids=["daphne", "uvicorn"],
)
def test_a_websocket_refused_in_an_outage_through_a_server(native, pg_url, mode, status):
    """Served by a server whose provider's database does not answer: each handshake is refused,
    by uvicorn with korva's 503 (it offers ASGI's websocket HTTP answers), by daphne with its 403
    (a close before the accept), and the log has korva's one line for each connection and no
    traceback (the worker fails on one)."""
    cookie = _signed_in_cookie(native)
    logs: list[str] = []
    with worker(mode, pg_url, unreachable_database_url(), logs=logs) as base:
        statuses = [_handshake(base, "/ws/whoami/", cookie) for _ in range(3)]
    assert statuses == [status] * 3
    lines = [line for line in logs[0].splitlines() if " korva.django" in line]
    assert len(lines) == 3, logs[0]
    assert all("Identity provider unavailable during " in line for line in lines), lines
    assert _still_signed_in(cookie)


# ------------------------------------------------------------------ the system check

ROUTING = "integration.django.project.routing."
KORVA_ONLY = ["korva.django.backends.KORVABackend"]
# (ASGI_APPLICATION, AUTHENTICATION_BACKENDS, the korva checks that speak)
STACK_CHECKS = {
    "Channels' own stack": (ROUTING + "channels_own", KORVA_ONLY, ["korva_django.W010"]),
    "Channels' own, nested": (ROUTING + "channels_own_nested", KORVA_ONLY, ["korva_django.W010"]),
    "korva's stack": (ROUTING + "application", KORVA_ONLY, []),
    "a routing that cannot be read": (ROUTING + "nowhere", KORVA_ONLY, []),
    "korva's backend not listed": (
        ROUTING + "channels_own",
        ["django.contrib.auth.backends.ModelBackend"],
        [],
    ),
}


@pytest.mark.parametrize(
    ("routing", "backends", "expected"), STACK_CHECKS.values(), ids=list(STACK_CHECKS)
)
def test_the_system_check_names_channels_own_stack(routing, backends, expected):
    with override_settings(ASGI_APPLICATION=routing, AUTHENTICATION_BACKENDS=backends):
        said = [m for m in checks.run_checks() if m.id and m.id.startswith("korva_django")]
    assert [m.id for m in said] == expected
    for message in said:
        assert routing in message.msg and "anonymous" in message.msg
        assert message.hint == (
            "Wrap the consumers in korva.django.channels.KORVAAuthMiddlewareStack in place of "
            "channels.auth.AuthMiddlewareStack."
        )
