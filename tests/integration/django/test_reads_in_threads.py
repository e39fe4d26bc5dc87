"""Under a real ASGI server, a view that reads its user in a thread it starts (a thread, an
executor, the loop's executor, `asyncio.to_thread`) sees the user signed in, as under WSGI: the
check runs on the loop that owns the provider's connections. The browser stays signed in, and no
connection is used from another loop. A fresh worker's first requests, such reads and async
views' reads at once, are all answered, and the server's loop owns the pool from then on."""

from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest
from support.django_sign_ins import client_signed_in, http_get, http_sign_in, sign_in_form
from support.waiting import HANG_SECONDS

from .worker import worker

THREAD_KINDS = [
    ("/read-in/thread/", "threading.Thread"),
    ("/read-in/pool/", "ThreadPoolExecutor"),
    ("/aread-in/run_in_executor/", "loop.run_in_executor"),
    ("/aread-in/to_thread/", "asyncio.to_thread"),
]


@pytest.mark.parametrize(
    "path", [path for path, _ in THREAD_KINDS], ids=[k for _, k in THREAD_KINDS]
)
def test_a_read_in_a_thread_of_the_view_sees_the_user_under_asgi(native, pg_url, path):
    user, token = native.user()
    logs: list[str] = []
    with worker("asgi", pg_url, native.database_url, logs=logs) as base:
        cookie = http_sign_in(base, sign_in_form(native, user, token, "token"))
        signed_in_as = http_get(base, "/whoami/", cookie).json()["django_user"]
        assert signed_in_as is not None

        read = http_get(base, path, cookie)
        assert read.status_code == 200, read.text
        assert read.json()["django_user"] == signed_in_as
        assert read.json()["thread"] != read.json()["view_thread"]
        # The session was not flushed: the browser's next request is still signed in.
        assert http_get(base, "/whoami/", cookie).json()["django_user"] == signed_in_as
    assert "different loop" not in logs[0]
    assert "Unexpected error" not in logs[0]


# The first requests of a fresh worker: sync views reading the user in threads they start, async
# views awaiting it on the server's loop, all at once, before anything has connected to the
# provider's database.
FIRST_REQUESTS = [
    "/read-in/thread/",
    "/read-in/pool/",
    "/aread-in/run_in_executor/",
    "/acan/doc:read/",
] * 3
FRESH_WORKERS = 2


def _burst(base: str, cookie: str, paths: list[str]) -> list[httpx.Response]:
    """`paths` asked all at once, each from a thread of its own released together."""
    start = threading.Barrier(len(paths))

    def ask(path: str) -> httpx.Response:
        start.wait(HANG_SECONDS)
        return http_get(base, path, cookie)

    with ThreadPoolExecutor(len(paths)) as pool:
        return list(pool.map(ask, paths))


@pytest.mark.parametrize(
    "application",
    [
        pytest.param("asgi", id="korva's ASGI application"),
        pytest.param("django-asgi", id="Django's ASGI application"),
    ],
)
def test_a_fresh_workers_first_requests_are_all_answered(native, pg_url, application):
    user, token = native.user(permissions=["doc:read"])
    # Signed in here, not through the worker, so that its first requests are those below.
    cookie = client_signed_in(sign_in_form(native, user, token, "token")).cookies["sessionid"].value
    for _ in range(FRESH_WORKERS):
        logs: list[str] = []
        with worker(application, pg_url, native.database_url, logs=logs) as base:
            answers = _burst(base, cookie, FIRST_REQUESTS)
            refused = [(a.url.path, a.status_code, a.text) for a in answers if a.status_code != 200]
            assert not refused, refused[:3]
            assert all(a.json().get("django_user") or a.json().get("allowed") for a in answers)
            # The server's loop owns the pool, for the worker's life: its calls make no hop.
            assert http_get(base, "/pool-owner/", cookie).json() == {"owner": "server loop"}
        assert "another event loop" not in logs[0]
