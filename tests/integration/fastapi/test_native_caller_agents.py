"""Agents of the caller's own catalogue (an `AgentIdentity` handed to `delegate_to_agent` instead
of a registry look-up) on the native provider, through the gateway and FastAPI routes: their
tokens validate and hand on, while the registered agents of the same chains stay under the
registry's live checks."""

from __future__ import annotations

import uuid

import pytest
from support.fastapi_support import add_route
from support.tenants import Member, register_agent

from korva.core.types.agent import AgentIdentity, AgentStatus, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.fastapi import (
    get_current_agent,
    get_delegation_chain,
    require_agent_scope,
    set_iam_gateway,
)

from .conftest import ORG

TASK = TaskContext(id="task-catalogue", purpose="outside catalogue")
SCOPE = DelegationScope(scopes=["docs:read"])


def outside_agent(owner_id: str) -> AgentIdentity:
    return AgentIdentity(
        id=f"agent:{ORG}:outside-{uuid.uuid4().hex[:8]}",
        name="Outside",
        agent_type=AgentType.WORKER,
        owner_user_id=owner_id,
        operator_org_id=ORG,
        allowed_scopes=["docs:*"],
        max_delegation_depth=5,
    )


@pytest.fixture
async def world(native, make_gateway, signed_in, app):
    """The gateway, the delegating member, and another member who owns a registered agent."""
    gateway = make_gateway(agent_provider=native)
    set_iam_gateway(gateway, default_organization_id=ORG)
    members = []
    for _ in range(2):
        user, token = await signed_in(gateway)
        members.append(Member(user=user, token=token, org=ORG))
    add_route(app, "/read", require_agent_scope("docs:read"))
    add_route(app, "/chain", get_delegation_chain)
    add_route(app, "/agent", get_current_agent)
    return gateway, members[0], members[1]


async def test_a_supplied_agent_acts_and_hands_on(client, world):
    gateway, member, owner = world
    outside = outside_agent(member.user.id)
    registered = await register_agent(gateway, owner)
    principal = gateway.mint_principal_jwt(member.user.id, ttl_seconds=600).unwrap()

    first = await gateway.delegate_to_agent(principal, outside.id, TASK, SCOPE, agent=outside)
    assert first.is_ok, first.error
    via_outside = first.value.token
    second = await gateway.delegate_to_agent(via_outside, registered.id, TASK, SCOPE)
    assert second.is_ok, second.error
    onward = second.value.token
    assert [link.principal_id for link in second.value.chain.links] == [
        member.user.id,
        outside.id,
        registered.id,
    ]

    for token in (via_outside, onward):
        assert (await gateway.validate_delegation_token(token)).is_ok
        for path in ("/read", "/chain"):
            response = await client.get(path, headers={"X-Delegation-Token": token})
            assert response.status_code == 200, (path, response.json())
    # The agent store answers for its own agents only.
    agent = await client.get("/agent", headers={"X-Delegation-Token": onward})
    assert agent.json() == {"value": registered.id}
    unknown = await client.get("/agent", headers={"X-Delegation-Token": via_outside})
    assert (unknown.status_code, unknown.json()) == (
        401,
        {"detail": f"Agent '{outside.id}' not found"},
    )

    # The registered agent goes with its owner: its tokens stop, the caller's agent's do not.
    assert await gateway.user_store.delete_user(owner.user.id, ORG)
    refused = await gateway.validate_delegation_token(onward)
    assert refused.error.message == f"Agent '{registered.id}' not found."
    response = await client.get("/read", headers={"X-Delegation-Token": onward})
    assert (response.status_code, response.json()) == (
        401,
        {"detail": f"Invalid delegation token: Agent '{registered.id}' not found."},
    )
    assert (await client.get("/read", headers={"X-Delegation-Token": via_outside})).is_success


async def test_a_revoked_agent_supplied_under_its_id_is_refused(client, world):
    gateway, member, owner = world
    registered = await register_agent(gateway, owner)
    principal = gateway.mint_principal_jwt(member.user.id, ttl_seconds=600).unwrap()
    assert (await gateway.revoke_agent(registered.id)).is_ok
    revived = registered.model_copy(update={"status": AgentStatus.ACTIVE})
    refused = await gateway.delegate_to_agent(principal, registered.id, TASK, SCOPE, agent=revived)
    assert refused.error.code.value == "agent_revoked"
