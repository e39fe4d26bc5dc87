"""Protected views end to end: Django's clients through the project's middleware, with the
gateway registered as a project registers it."""

from __future__ import annotations

import pytest
from django.test import AsyncClient, Client

from korva.django import set_iam_gateway
from korva.django.utils import run_sync


def headers(world, token: str | None = None, **extra: str) -> dict[str, str]:
    base = {"X-Organization-ID": world.org}
    if token:
        base["Authorization"] = f"Bearer {token}"
    return base | extra


@pytest.mark.parametrize("path", ["/doc/intro/", "/adoc/intro/"])
@pytest.mark.parametrize("client_class", [Client, AsyncClient])
def test_permission_views(world, path, client_class):
    reader, reader_token = world.user(permissions=["doc:read"])
    _, stranger_token = world.user()
    client = client_class()

    def get(**h):
        call = client.get(path, headers=h)
        return run_sync(call) if client_class is AsyncClient else call

    allowed = get(**headers(world, reader_token))
    assert allowed.status_code == 200
    assert allowed.json() == {"slug": "intro", "user": reader.id}
    assert get(**headers(world)).status_code == 401
    denied = get(**headers(world, stranger_token))
    assert denied.json() == {
        "error": "permission_denied",
        "message": "Permission 'doc:read' required",
    }
    (event,) = world.denials()
    assert (event.details["permission"], event.organization_id) == ("doc:read", world.org)


def test_class_views_stack(world):
    _, editor = world.user(permissions=["doc:write"], roles=["editor"])
    _, writer = world.user(permissions=["doc:write"])
    client = Client()
    assert client.get("/edit/x/", headers=headers(world, editor)).status_code == 200
    denied = client.get("/edit/x/", headers=headers(world, writer))
    assert denied.json()["message"] == "Role 'editor' required"
    assert [e.details["permission"] for e in world.denials()] == ["role:editor"]


@pytest.mark.parametrize("path", ["/keyed/", "/keyed-view/"])
def test_api_key_views(world, path):
    set_iam_gateway(world.keyed_gateway)
    owner, _ = world.user()
    key_id, good = world.api_key(["doc:*"])
    other_id, narrow = world.api_key(["mail:read"], owner=owner)
    _, bound = world.api_key(["doc:*"], dpop=True)
    client = Client()
    assert client.get(path, headers={"X-API-Key": good}).status_code == 200
    assert client.get(path, headers={"X-API-Key": bound}).status_code == 401
    assert client.get(path, headers={"X-API-Key": narrow}).status_code == 403
    (event,) = world.denials()
    assert (event.user_id, event.details["permission"], event.organization_id) == (
        owner.id,
        "scope:doc:read",
        world.org,
    )


@pytest.mark.parametrize("status", ["active", "suspended", "revoked"])
def test_agent_views(world, status):
    owner, token = world.user()
    agent_id, delegation = world.agent_token(owner, token, ["mail:read"], status)
    client = AsyncClient()
    inbox = run_sync(client.get("/agent/inbox/", headers={"X-Delegation-Token": delegation}))
    chain = Client().get("/chain/", headers={"X-Delegation-Token": delegation})
    if status == "active":
        assert inbox.json() == {"agent": agent_id}
        assert chain.status_code == 200
    else:
        assert inbox.status_code == 401 and inbox.json()["error"] == "delegation_token_required"
        assert chain.status_code == 401
