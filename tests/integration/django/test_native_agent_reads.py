"""The agent middleware (synchronous and asynchronous) and the REST framework agent
authentication on the native provider: a request with a delegation token reads the agent's row
once, in the validation's own statement, and decodes the verified token once, also when both the
middleware and REST framework's authentication check it (the authentication takes what the
middleware accepted for that token). An agent provider composed around the native one answers
for its agents itself."""

from __future__ import annotations

from typing import Any

import pytest
from django.test import AsyncClient, Client
from rest_framework.request import Request
from rest_framework.test import APIRequestFactory
from support.agent_reads import agent_reads
from support.composed_agents import RefusingAgents
from support.django_agents import answers, passing

from korva.core import _delegation_rules
from korva.core.gateway import IAMGateway
from korva.django.agent_middleware import ACCEPTED_AGENT
from korva.django.conf import set_iam_gateway
from korva.django.drf.agent_authentication import KORVAAgentAuthentication
from korva.django.utils import run_sync


def _get(path: str, token: str) -> Any:
    headers = {"X-Delegation-Token": token}
    if path == "/awhoami/":
        return run_sync(AsyncClient().get(path, headers=headers))
    return Client().get(path, headers=headers)


@pytest.mark.parametrize(
    "path",
    [
        pytest.param("/whoami/", id="middleware"),
        pytest.param("/awhoami/", id="async-middleware"),
        # The middleware, then the view's authentication class.
        pytest.param("/api/inbox/", id="rest-framework"),
    ],
)
@pytest.mark.parametrize("world", ["native"], indirect=True)
def test_a_request_reads_the_agent_once(world, path, monkeypatch):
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
    assert len(reads) == 1, reads
    assert decodes == []


@pytest.mark.parametrize("world", ["native"], indirect=True)
def test_rest_framework_takes_only_what_the_middleware_accepted_for_its_own_token(world):
    owner, session = world.user()
    agent_id, token = world.agent_token(owner, session, ["mail:read"])
    other_id, other = world.agent_token(owner, session, ["mail:read"])
    accepted = run_sync(world.gateway.validate_delegation_token(other)).unwrap()
    request = APIRequestFactory().get("/", headers={"X-Delegation-Token": token})
    # As if the middleware had accepted another token on this request.
    setattr(request, ACCEPTED_AGENT, (accepted, None))
    with agent_reads(world.provider) as reads:
        user, delegation = KORVAAgentAuthentication().authenticate(Request(request))
    assert (user.id, delegation.agent_id, user.agent.id) == (agent_id, agent_id, agent_id)
    assert len(reads) == 1, reads
    # The middleware's refusal is no acceptance: the authentication answers for itself.
    suspended_id, suspended = world.agent_token(owner, session, ["mail:read"], status="suspended")
    response = Client().get("/api/inbox/", headers={"X-Delegation-Token": suspended})
    assert (response.status_code, response.json()) == (
        401,
        {"detail": f"Invalid delegation token: Agent '{suspended_id}' is suspended."},
    )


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
