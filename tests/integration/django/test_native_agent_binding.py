"""A delegation token acts only as the agent it was minted for, through the project's agent
middleware, decorators, mixins and REST framework views on the native provider. Agent ids are
names, so an id can come to stand for another agent: one registered after a token named it as
the caller's, or registered again after the first went with its owner."""

from __future__ import annotations

import uuid

import pytest
from django.test import Client
from support.django_agents import answers, callers_agent, delegate, passing

from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from korva.django.utils import run_sync

native = pytest.mark.parametrize("world", ["native"], indirect=True)


def _register(world, name: str, owner_id: str, org: str) -> AgentIdentity:
    registration = AgentRegistration(
        name=name,
        agent_type=AgentType.WORKER,
        owner_user_id=owner_id,
        operator_org_id=org,
        allowed_scopes=["mail:*"],
    )
    return run_sync(world.gateway.register_agent(registration)).unwrap()


def _mint(world, user_id: str, agent_id: str, agent: AgentIdentity | None = None) -> str:
    principal = world.gateway.mint_principal_jwt(sub=user_id).unwrap()
    return delegate(world, principal, agent_id, agent)


def _answers(token: str) -> dict[str, object]:
    """Every gate's answer, the agent-type gates' (which read the stored agent) included."""
    headers = {"X-Delegation-Token": token}
    typed = Client().get("/agent/typed/", headers=headers).status_code
    drf_typed = Client().get("/api/typed/", headers=headers).status_code
    return {**answers(token), "typed": typed, "drf typed": drf_typed}


def _registered(agent_id: str, root: str) -> dict[str, object]:
    return {**passing(agent_id, agent_id, root), "typed": 200, "drf typed": 200}


def _callers_passing(agent_id: str, root: str) -> dict[str, object]:
    # No stored identity: the type gates refuse it, everything else lets it act.
    return {**passing(agent_id, None, root), "typed": 401, "drf typed": 403}


def _later(agent_id: str) -> dict[str, object]:
    detail = (
        f"Invalid delegation token: Agent '{agent_id}' not found: its id now names a later "
        "registration."
    )
    return {
        "state": (None, False, None),
        "async state": None,
        "decorator": 401,
        "async decorator": 401,
        "chain mixin": 401,
        "async scope mixin": 401,
        "drf": (401, {"detail": detail}),
        "typed": 401,
        "drf typed": 401,
    }


@native
def test_a_callers_agent_never_becomes_an_agent_registered_after_the_token(world):
    member, _ = world.user()
    colleague, _ = world.user()
    org_b = world.other_organization()
    b_member, _ = world.user(organization=org_b)
    suffix = uuid.uuid4().hex[:6]
    cross = callers_agent(f"agent:{org_b}:future-{suffix}", member.id, world.org)
    local = callers_agent(f"agent:{world.org}:mine-{suffix}", member.id, world.org)
    untouched = callers_agent(f"agent:{world.org}:never-{suffix}", member.id, world.org)
    before = _register(world, f"before-{suffix}", member.id, world.org)
    tokens = {agent.id: _mint(world, member.id, agent.id, agent) for agent in (cross, local)}
    untouched_token = _mint(world, member.id, untouched.id, untouched)
    before_token = _mint(world, member.id, before.id)
    for agent_id, token in tokens.items():
        assert _answers(token) == _callers_passing(agent_id, member.id)

    # B's member registers "future-…"; a colleague in the member's organization "mine-…".
    taken = [
        _register(world, f"future-{suffix}", b_member.id, org_b),
        _register(world, f"mine-{suffix}", colleague.id, world.org),
    ]
    assert [agent.id for agent in taken] == [cross.id, local.id]
    for agent_id, token in tokens.items():
        assert _answers(token) == _later(agent_id)
    # Controls: a caller's agent nobody registered, an agent registered before its token, and
    # the new registrations' own tokens.
    assert _answers(untouched_token) == _callers_passing(untouched.id, member.id)
    assert _answers(before_token) == _registered(before.id, member.id)
    assert _answers(_mint(world, b_member.id, cross.id)) == _registered(cross.id, b_member.id)
    assert _answers(_mint(world, colleague.id, local.id)) == _registered(local.id, colleague.id)


@native
def test_a_reused_id_does_not_revive_an_old_token(world):
    owner, _ = world.user()
    successor, _ = world.user()
    name = f"reused-{uuid.uuid4().hex[:6]}"
    first = _register(world, name, owner.id, world.org)
    old = _mint(world, owner.id, first.id)
    assert _answers(old) == _registered(first.id, owner.id)

    assert run_sync(world.gateway.user_store.delete_user(owner.id, world.org))
    second = _register(world, name, successor.id, world.org)
    assert second.id == first.id
    assert _answers(old) == _later(first.id)
    assert _answers(_mint(world, successor.id, second.id)) == _registered(second.id, successor.id)
