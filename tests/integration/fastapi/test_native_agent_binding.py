"""A delegation token acts only as the agent it was minted for, on the native provider, through
the gateway and FastAPI's agent dependencies. Agent ids are names (organization and slug), so an
id can come to stand for another agent: one registered after a token named it as the caller's,
or registered again after the first went with its owner."""

from __future__ import annotations

import uuid

import pytest
from support.fastapi_support import add_route
from support.tenants import TASK, Member, Tenants, build_tenants, register_agent

from korva.core.types.agent import AgentIdentity, AgentType
from korva.core.types.delegation import DelegationScope
from korva.fastapi import (
    get_current_agent,
    get_delegation_chain,
    get_delegation_token,
    require_agent_scope,
    set_iam_gateway,
)

from .conftest import ORG

SCOPE = DelegationScope(scopes=["docs:read"])
PATHS = ("/read", "/chain", "/token", "/agent")


@pytest.fixture
async def tenants(native, make_gateway, signed_in, app) -> Tenants:
    gateway = make_gateway(agent_provider=native)
    set_iam_gateway(gateway, default_organization_id=ORG)
    add_route(app, "/read", require_agent_scope("docs:read"))
    add_route(app, "/chain", get_delegation_chain)
    add_route(app, "/token", get_delegation_token)
    add_route(app, "/agent", get_current_agent)
    return await build_tenants(native, gateway, signed_in, ORG)


def callers_agent(agent_id: str, member: Member) -> AgentIdentity:
    """An agent of the member's own catalogue, which the registry does not hold."""
    return AgentIdentity(
        id=agent_id,
        name="Caller's",
        agent_type=AgentType.WORKER,
        owner_user_id=member.user.id,
        operator_org_id=member.org,
        allowed_scopes=["docs:*"],
        max_delegation_depth=5,
    )


async def mint(t: Tenants, member: Member, agent_id: str, agent: AgentIdentity | None = None):
    minted = await t.gateway.delegate_to_agent(
        t.principal(member), agent_id, TASK, SCOPE, agent=agent
    )
    assert minted.is_ok, minted.error
    return minted.value.token


async def answers(client, token: str) -> dict[str, tuple[int, object]]:
    """Each route's status and what it says: the refusal, or the agent it answers with."""
    headers = {"X-Delegation-Token": token}
    found: dict[str, tuple[int, object]] = {}
    for path in PATHS:
        response = await client.get(path, headers=headers)
        body = response.json()
        said = body.get("detail", body.get("value") if path == "/agent" else None)
        found[path] = (response.status_code, said)
    return found


def passing(agent_id: str, stored: bool) -> dict[str, tuple[int, object]]:
    return {
        "/read": (200, None),
        "/chain": (200, None),
        "/token": (200, None),
        "/agent": (200, agent_id) if stored else (401, f"Agent '{agent_id}' not found"),
    }


def later(agent_id: str) -> dict[str, tuple[int, object]]:
    """Every way in refuses the token: its id names another registration now."""
    message = f"Agent '{agent_id}' not found: its id now names a later registration."
    return dict.fromkeys(PATHS, (401, f"Invalid delegation token: {message}"))


async def refusal(t: Tenants, token: str) -> tuple[str, str] | None:
    result = await t.gateway.validate_delegation_token(token)
    return None if result.is_ok else (result.error.code.value, result.error.message)


async def test_a_callers_agent_never_becomes_an_agent_registered_after_the_token(client, tenants):
    t = tenants
    # A member of A names an agent under B's id pattern, and one of its own organization's.
    cross = callers_agent(f"agent:{t.org_b}:future", t.a)
    local = callers_agent(f"agent:{t.org_a}:mine", t.a)
    untouched = callers_agent(f"agent:{t.org_a}:never-{uuid.uuid4().hex[:6]}", t.a)
    tokens = {agent.id: await mint(t, t.a, agent.id, agent) for agent in (cross, local, untouched)}
    registered_before = await mint(t, t.a, t.a.agent.id)
    for agent_id, token in tokens.items():
        assert await answers(client, token) == passing(agent_id, stored=False)

    # Then B's member registers "future", and A's administrator registers "mine".
    b_future = await register_agent(t.gateway, t.b, name="future")
    a_mine = await register_agent(t.gateway, t.admin, name="mine")
    assert (b_future.id, a_mine.id) == (cross.id, local.id)

    for taken in (cross.id, local.id):
        assert await refusal(t, tokens[taken]) == (
            "agent_not_found",
            f"Agent '{taken}' not found: its id now names a later registration.",
        )
        assert await answers(client, tokens[taken]) == later(taken)
    # Controls: a caller's agent nobody registered, and an agent registered before the token.
    assert await answers(client, tokens[untouched.id]) == passing(untouched.id, stored=False)
    assert await answers(client, registered_before) == passing(t.a.agent.id, stored=True)
    # The new registrations' own tokens are theirs.
    assert await answers(client, await mint(t, t.b, b_future.id)) == passing(b_future.id, True)
    assert await answers(client, await mint(t, t.admin, a_mine.id)) == passing(a_mine.id, True)


async def test_a_reused_id_does_not_revive_an_old_token(client, tenants, signed_in):
    t = tenants
    user, token = await signed_in(t.gateway)
    owner = Member(user=user, token=token, org=t.org_a)
    name = f"reused-{uuid.uuid4().hex[:6]}"
    first = await register_agent(t.gateway, owner, name=name)
    old = await mint(t, owner, first.id)
    assert await answers(client, old) == passing(first.id, stored=True)

    # The agent goes with its owner, and someone registers the same name in that organization.
    assert await t.gateway.user_store.delete_user(owner.user.id, t.org_a)
    assert await refusal(t, old) == ("agent_not_found", f"Agent '{first.id}' not found.")
    second = await register_agent(t.gateway, t.a, name=name)
    assert second.id == first.id
    assert await answers(client, old) == later(first.id)
    assert await answers(client, await mint(t, t.a, second.id)) == passing(second.id, True)


async def test_a_supplied_copy_of_a_registered_agent_widens_nothing(client, tenants):
    t = tenants
    registered = t.a.agent  # allowed docs:*
    wider = registered.model_copy(update={"allowed_scopes": ["*"], "max_delegation_depth": 10})
    beyond = await t.gateway.delegate_to_agent(
        t.principal(t.a), registered.id, TASK, DelegationScope(scopes=["mail:send"]), agent=wider
    )
    assert (beyond.error.code.value, beyond.error.message) == (
        "scope_escalation_denied",
        "Scope 'mail:send' exceeds agent's allowed_scopes ceiling.",
    )
    # Within the registered ceiling it mints a token of the registered agent itself.
    token = await mint(t, t.a, registered.id, wider)
    assert await answers(client, token) == passing(registered.id, stored=True)
