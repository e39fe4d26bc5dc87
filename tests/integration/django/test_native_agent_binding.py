"""A delegation token acts only as the agent it was minted for, through the project's agent
middleware, decorators, mixins and REST framework views on the native provider. Agent ids are
names, so an id can come to stand for another agent: one registered after a token named it as
the caller's, or registered again after the first went with its owner."""

from __future__ import annotations

import uuid

import pytest
from django.test import AsyncClient, Client
from support.django_world import TASK

from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope
from korva.django.utils import run_sync

native = pytest.mark.parametrize("world", ["native"], indirect=True)
SCOPES = ["mail:read"]


def _callers(agent_id: str, owner_id: str, org: str) -> AgentIdentity:
    return AgentIdentity(
        id=agent_id,
        name="Caller's",
        agent_type=AgentType.WORKER,
        owner_user_id=owner_id,
        operator_org_id=org,
        allowed_scopes=["mail:*"],
        max_delegation_depth=5,
    )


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
    minted = run_sync(
        world.gateway.delegate_to_agent(
            principal, agent_id, TASK, DelegationScope(scopes=SCOPES), agent=agent
        )
    )
    assert minted.is_ok, minted.error
    return minted.value.token


def _answers(token: str) -> dict[str, object]:
    """The middleware's request state (WSGI, ASGI), then what the decorated views, the mixin
    views and the REST framework views answer."""
    headers = {"X-Delegation-Token": token}
    wsgi, asgi = Client(), AsyncClient()
    state = wsgi.get("/whoami/", headers=headers).json()
    drf = wsgi.get("/api/inbox/", headers=headers)
    typed = wsgi.get("/agent/typed/", headers=headers)
    drf_typed = wsgi.get("/api/typed/", headers=headers)
    return {
        "state": (state["delegation"], state["chain"], state["agent"]),
        "async state": run_sync(asgi.get("/awhoami/", headers=headers)).json()["agent"],
        "decorator": wsgi.get("/agent/inbox/", headers=headers).status_code,
        "async decorator": run_sync(asgi.get("/agent/inbox/", headers=headers)).status_code,
        "chain mixin": wsgi.get("/chain/", headers=headers).status_code,
        "async scope mixin": run_sync(asgi.get("/async/agent-scope/", headers=headers)).status_code,
        "drf": (drf.status_code, drf.json()),
        "typed": typed.status_code,
        "drf typed": drf_typed.status_code,
    }


def _registered(agent_id: str, root: str) -> dict[str, object]:
    return {
        "state": (agent_id, True, agent_id),
        "async state": agent_id,
        "decorator": 200,
        "async decorator": 200,
        "chain mixin": 200,
        "async scope mixin": 200,
        "drf": (200, {"agent": agent_id, "acting_for": root}),
        "typed": 200,
        "drf typed": 200,
    }


def _callers_passing(agent_id: str, root: str) -> dict[str, object]:
    # No stored identity: the type gates refuse it, everything else lets it act.
    return {
        **_registered(agent_id, root),
        "state": (agent_id, True, None),
        "async state": None,
        "typed": 401,
        "drf typed": 403,
    }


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
    cross = _callers(f"agent:{org_b}:future-{suffix}", member.id, world.org)
    local = _callers(f"agent:{world.org}:mine-{suffix}", member.id, world.org)
    untouched = _callers(f"agent:{world.org}:never-{suffix}", member.id, world.org)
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
