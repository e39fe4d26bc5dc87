"""Class-based views with ``async def`` handlers, guarded by each mixin, served by Django's test
client (WSGI), its asynchronous client and a real ASGI server: a refusal is answered in the
view's own mode, and the gateway is awaited rather than bridged."""

from __future__ import annotations

import asyncio
import socket

import httpx
import pytest
from django.test import AsyncClient, Client
from support.waiting import HANG_SECONDS, wait_until

from korva.django import set_iam_gateway
from korva.django.utils import _gateway_loop, run_sync

# view: (admitted credentials, refused credentials, refusal status, refusal error); credentials
# are ("user", fields of world.user), ("key", scopes), ("agent", delegated scopes) or none.
CASES = {
    "login": (("user", {}), None, 401, "authentication_required"),
    "permission": (
        ("user", {"permissions": ["doc:read"]}),
        ("user", {}),
        403,
        "permission_denied",
    ),
    "all-permissions": (
        ("user", {"permissions": ["doc:read", "doc:write"]}),
        ("user", {"permissions": ["doc:read"]}),
        403,
        "permission_denied",
    ),
    "role": (("user", {"roles": ["editor"]}), ("user", {}), 403, "permission_denied"),
    "any-role": (("user", {"roles": ["owner"]}), ("user", {}), 403, "permission_denied"),
    "standard-role": (
        ("user", {"roles": ["org_member"]}),
        ("user", {"roles": ["editor"]}),
        403,
        "permission_denied",
    ),
    "org-admin": (
        ("user", {"roles": ["org_admin"]}),
        ("user", {"roles": ["org_member"]}),
        403,
        "permission_denied",
    ),
    "org-member": (
        ("user", {"roles": ["org_member"]}),
        ("user", {"roles": ["editor"]}),
        403,
        "permission_denied",
    ),
    "platform-admin": (
        ("user", {"roles": ["platform_admin"]}),
        ("user", {"roles": ["org_admin"]}),
        403,
        "permission_denied",
    ),
    "api-key": (("key", ["doc:read"]), None, 401, "authentication_required"),
    "api-key-scope": (("key", ["doc:*"]), ("key", ["mail:read"]), 403, "permission_denied"),
    "agent-scope": (
        ("agent", ["mail:read"]),
        ("agent", ["mail:send"]),
        403,
        "agent_permission_denied",
    ),
    "chain": (("agent", ["mail:read"]), None, 401, "delegation_token_required"),
    "stacked": (
        ("user", {"permissions": ["doc:write"], "roles": ["editor"]}),
        ("user", {"permissions": ["doc:write"]}),
        403,
        "permission_denied",
    ),
    "own-check": (
        ("user", {"permissions": ["doc:read", "doc:approve"]}),
        ("user", {"permissions": ["doc:read"]}),
        403,
        "permission_denied",
    ),
}


# The audit label of each refusal that is audited (a missing permission, role or key scope).
LABELS = {
    "permission": "doc:read",
    "all-permissions": "doc:write",
    "role": "role:editor",
    "any-role": "role:any(editor|owner)",
    "standard-role": "role:org_member",
    "org-admin": "role:org_admin",
    "org-member": "role:org_member",
    "platform-admin": "role:platform_admin",
    "api-key-scope": "scope:doc:read",
    "stacked": "role:editor",
    "own-check": "doc:approve",
}


def credentials(world, wanted) -> dict[str, str]:
    if wanted is None:
        return {}
    kind, detail = wanted
    if kind == "user":
        _, token = world.user(**detail)
        return {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    if kind == "key":
        _, plain = world.api_key(detail)
        return {"X-API-Key": plain}
    owner, token = world.user()
    _, delegation = world.agent_token(owner, token, detail)
    return {"X-Delegation-Token": delegation}


@pytest.fixture(scope="module")
def asgi_server(django_project):
    """Uvicorn serving the project on the gateway's loop, where the native pool lives (as a
    server's loop owns it in a deployment)."""
    import uvicorn
    from django.core.asgi import get_asgi_application

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    config = uvicorn.Config(get_asgi_application(), lifespan="off", log_level="warning")
    server = uvicorn.Server(config)
    serving = asyncio.run_coroutine_threadsafe(server.serve(sockets=[sock]), _gateway_loop())
    wait_until(lambda: server.started or serving.done(), "uvicorn serving")
    assert server.started, serving.exception()
    yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    server.should_exit = True
    serving.result(HANG_SECONDS)


@pytest.fixture(params=["wsgi", "asgi", "uvicorn"])
def get(request):
    """A GET through one of the three ways a project serves its views: (status, JSON body)."""
    if request.param == "wsgi":

        def send(path, headers):
            response = Client().get(path, headers=headers)
            return response.status_code, response.json()

    elif request.param == "asgi":

        def send(path, headers):
            response = run_sync(AsyncClient().get(path, headers=headers))
            return response.status_code, response.json()

    else:
        base = request.getfixturevalue("asgi_server")

        def send(path, headers):
            response = httpx.get(base + path, headers=headers, timeout=HANG_SECONDS)
            return response.status_code, response.json()

    return send


@pytest.mark.parametrize("view", list(CASES))
def test_async_class_based_views(world, get, view):
    set_iam_gateway(world.keyed_gateway)
    admitted, refused, status, error = CASES[view]
    path = f"/async/{view}/"
    assert get(path, credentials(world, admitted)) == (200, {"ok": True})
    answer_status, body = get(path, credentials(world, refused))
    assert (answer_status, body["error"]) == (status, error)
    labels = [event.details["permission"] for event in world.denials()]
    assert labels == ([LABELS[view]] if view in LABELS else [])
