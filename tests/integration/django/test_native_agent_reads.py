"""The agent middleware (synchronous and asynchronous) and the REST framework agent
authentication on the native provider: each check of a delegation token reads the agent's row
once, in the validation's own statement, and decodes the verified token once. An agent provider
composed around the native one answers for its agents itself."""

from __future__ import annotations

from typing import Any

import pytest
from django.test import AsyncClient, Client
from support.agent_reads import agent_reads
from support.composed_agents import RefusingAgents
from support.django_agents import answers, passing

from korva.core import _delegation_rules
from korva.core.gateway import IAMGateway
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync


def _get(path: str, token: str) -> Any:
    headers = {"X-Delegation-Token": token}
    if path == "/awhoami/":
        return run_sync(AsyncClient().get(path, headers=headers))
    return Client().get(path, headers=headers)


@pytest.mark.parametrize(
    ("path", "checks"),
    [
        pytest.param("/whoami/", 1, id="middleware"),
        pytest.param("/awhoami/", 1, id="async-middleware"),
        # The middleware, then the view's authentication class: two checks.
        pytest.param("/api/inbox/", 2, id="rest-framework"),
    ],
)
@pytest.mark.parametrize("world", ["native"], indirect=True)
def test_each_check_reads_the_agent_once(world, path, checks, monkeypatch):
    owner, session = world.user()
    agent_id, token = world.agent_token(owner, session, ["mail:read"])
    decodes: list[str] = []
    unverified = _delegation_rules.read_unverified_claims

    def read_again(text: str) -> Any:
        decodes.append(text)
        return unverified(text)

    monkeypatch.setattr(_delegation_rules, "read_unverified_claims", read_again)
    with agent_reads(world.provider) as reads:
        response = _get(path, token)
    assert response.status_code == 200
    assert response.json()["agent"] == agent_id
    assert len(reads) == checks, reads
    assert decodes == []


@pytest.mark.parametrize("world", ["native"], indirect=True)
def test_an_agent_provider_composed_around_the_native_one_is_asked(world):
    owner, session = world.user()
    refused, refused_token = world.agent_token(owner, session, ["mail:read"])
    kept, kept_token = world.agent_token(owner, session, ["mail:read"])
    native = world.provider
    wrapper = RefusingAgents(native)
    wrapper.refused = {refused}
    set_iam_gateway(
        IAMGateway(
            auth_provider=native,
            user_store=native,
            session_provider=native,
            organization_provider=native,
            agent_provider=wrapper,
        )
    )
    assert answers(refused_token) == {
        "state": (None, False, None),
        "async state": None,
        "decorator": 401,
        "async decorator": 401,
        "chain mixin": 401,
        "async scope mixin": 401,
        "drf": (401, {"detail": f"Agent '{refused}' not found"}),
    }
    assert answers(kept_token) == passing(kept, kept, owner.id)
