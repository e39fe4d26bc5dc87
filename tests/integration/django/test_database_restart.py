"""A restart of the database costs a Django server no request once the database takes
connections again: the connections it closed are replaced before use, on the gateway's
background loop (the test client, a WSGI worker) and on the server's own loop (an ASGI worker).
The shared test server is never restarted: the native store lives on a private one."""

from __future__ import annotations

from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest
from django.test import Client
from support.django_world import NativeWorld
from support.private_server import PrivateServer, private_server
from support.waiting import HANG_SECONDS

from korva.django.conf import set_iam_gateway

from .worker import worker

REQUESTS = 10


@pytest.fixture(scope="module")
def restartable(django_project) -> Iterator[tuple[PrivateServer, NativeWorld]]:
    with private_server() as server:
        world = NativeWorld(server.database())
        try:
            yield server, world
        finally:
            world.close()


def _headers(token: str, world: NativeWorld) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}


def test_the_test_client_answers_every_request_after_a_restart(restartable):
    server, world = restartable
    set_iam_gateway(world.gateway)
    user, token = world.user()
    headers = _headers(token, world)

    def whoami() -> tuple[int, str | None]:
        response = Client().get("/whoami/", headers=headers)
        return response.status_code, response.json().get("user")

    # The pool holds connections from before the restart.
    with ThreadPoolExecutor(4) as threads:
        assert list(threads.map(lambda _: whoami(), range(4))) == [(200, user.id)] * 4
    server.restart()
    assert [whoami() for _ in range(REQUESTS)] == [(200, user.id)] * REQUESTS


@pytest.mark.parametrize("mode", ["wsgi", "asgi"])
def test_a_worker_answers_every_request_after_a_restart(restartable, pg_url, mode):
    server, world = restartable
    user, token = world.user()
    headers = _headers(token, world)
    with worker(mode, pg_url, world.database_url) as base:
        with httpx.Client(base_url=base, headers=headers, timeout=HANG_SECONDS) as client:

            def whoami() -> tuple[int, str | None]:
                response = client.get("/whoami/")
                return response.status_code, response.json().get("user")

            with ThreadPoolExecutor(4) as threads:
                assert list(threads.map(lambda _: whoami(), range(4))) == [(200, user.id)] * 4
            server.restart()
            answers = [whoami() for _ in range(REQUESTS)]
    assert answers == [(200, user.id)] * REQUESTS
