"""Under a real ASGI server, a view that reads its user in a thread it starts (a thread, an
executor, the loop's executor, `asyncio.to_thread`) sees the user signed in, as under WSGI: the
check runs on the loop that owns the provider's connections. The browser stays signed in, and no
connection is used from another loop."""

from __future__ import annotations

import pytest
from support.django_sign_ins import http_get, http_sign_in, sign_in_form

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
