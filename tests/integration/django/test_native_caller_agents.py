"""Agents of the caller's own catalogue (an `AgentIdentity` handed to `delegate_to_agent` instead
of a registry look-up) on the native provider, through the project's middleware, decorators,
mixins and REST framework views: their tokens act and hand on, while the registered agents of
the same chains stay under the registry's live checks."""

from __future__ import annotations

import uuid

import pytest
from django.test import Client
from support.django_agents import SCOPES, answers, callers_agent, delegate, passing

from korva.core.types.agent import AgentIdentity
from korva.django.utils import run_sync

native = pytest.mark.parametrize("world", ["native"], indirect=True)


def _outside(world, owner_id: str) -> AgentIdentity:
    """An agent of the caller's catalogue, which the registry does not hold."""
    return callers_agent(f"agent:{world.org}:outside-{uuid.uuid4().hex[:8]}", owner_id, world.org)


@native
def test_a_callers_agent_acts_and_hands_on_while_registered_agents_stay_checked(world):
    member, _ = world.user()
    owner, owner_session = world.user()
    registered, _ = world.agent_token(owner, owner_session, SCOPES)
    principal = world.gateway.mint_principal_jwt(sub=member.id).unwrap()
    outside, helper = _outside(world, member.id), _outside(world, member.id)

    via_outside = delegate(world, principal, outside.id, outside)
    tokens = {
        "outside": via_outside,
        "outside -> helper": delegate(world, via_outside, helper.id, helper),
        "outside -> registered": delegate(world, via_outside, registered),
    }
    # The caller's agents have no stored identity (`korva_agent` stays None); a registered
    # agent's is its own.
    expected = {
        "outside": passing(outside.id, None, member.id),
        "outside -> helper": passing(helper.id, None, member.id),
        "outside -> registered": passing(registered, registered, member.id),
    }
    assert {name: answers(token) for name, token in tokens.items()} == expected

    # The registered agent goes with its owner: it is not taken for one of the caller's.
    assert run_sync(world.gateway.user_store.delete_user(owner.id, world.org))
    expected["outside -> registered"] = {
        "state": (None, False, None),
        "async state": None,
        "decorator": 401,
        "async decorator": 401,
        "chain mixin": 401,
        "async scope mixin": 401,
        "drf": (401, {"detail": f"Invalid delegation token: Agent '{registered}' not found."}),
    }
    assert {name: answers(token) for name, token in tokens.items()} == expected


@native
def test_the_agent_type_gates_want_a_registered_agent(world):
    member, session = world.user()
    registered, via_registered = world.agent_token(member, session, SCOPES)
    principal = world.gateway.mint_principal_jwt(sub=member.id).unwrap()
    outside = _outside(world, member.id)
    via_outside = delegate(world, principal, outside.id, outside)

    def typed(token: str) -> list[tuple[int, object]]:
        headers = {"X-Delegation-Token": token}
        return [
            (response.status_code, response.json())
            for response in (
                Client().get("/agent/typed/", headers=headers),
                Client().get("/api/typed/", headers=headers),
            )
        ]

    assert typed(via_registered) == [(200, {"agent": registered}), (200, {"agent": registered})]
    # A caller's agent has no stored type to check: the view refuses it, saying so, without an
    # error.
    assert typed(via_outside) == [
        (
            401,
            {
                "error": "agent_type_unknown",
                "message": "Agent type unknown: the agent is not in the registry",
            },
        ),
        (403, {"detail": "Agent type required."}),
    ]


@native
def test_a_failed_look_up_is_no_missing_agent(world, monkeypatch):
    member, _ = world.user()
    principal = world.gateway.mint_principal_jwt(sub=member.id).unwrap()
    outside = _outside(world, member.id)
    headers = {"X-Delegation-Token": delegate(world, principal, outside.id, outside)}

    async def unanswered(agent_id: str, *args: object) -> None:
        raise RuntimeError("registry down")

    # The registry could not say whether it holds the agent: it is not taken for the caller's,
    # nor refused: the look-up judged nothing, so the request is answered as an outage.
    monkeypatch.setattr(world.gateway.agent_provider, "get_agent", unanswered)
    page = Client().get("/whoami/", headers=headers)
    assert (page.status_code, page.json()["error"]) == (503, "provider_unavailable")
    drf = Client().get("/api/inbox/", headers=headers)
    assert (drf.status_code, drf.json()) == (503, {"detail": "Service temporarily unavailable."})
