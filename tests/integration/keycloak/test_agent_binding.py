"""A delegation token of the Keycloak provider acts only as the agent it was minted for, through
the gateway and FastAPI's agent dependencies. An agent is a client named "agent:<slug>", so a
client made later under that name (after a token named the agent as the caller's, or after the
first client was deleted) is another agent."""

from __future__ import annotations

import base64
import json

import pytest
from support.fastapi_support import add_route, app, clean_registry, client  # noqa: F401
from support.keycloak_standin import StandInKeycloak

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.fastapi import get_current_agent, require_agent_scope, set_iam_gateway
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider

SECRET = "binding-secret-0123456789abcdef0123"
TASK = TaskContext(id="t1", purpose="report")
SCOPE = DelegationScope(scopes=["reports:read"])


@pytest.fixture
def gateway(config: KeycloakConfig, app) -> IAMGateway:  # noqa: F811
    provider = KeycloakProvider(config)
    gateway = IAMGateway(agent_provider=provider, secret_key=SECRET)
    set_iam_gateway(gateway, default_organization_id="org-1")
    add_route(app, "/read", require_agent_scope("reports:read"))
    add_route(app, "/agent", get_current_agent)
    return gateway


async def register(gateway: IAMGateway, name: str, scopes: list[str]) -> AgentIdentity:
    registration = AgentRegistration(
        name=name,
        agent_type=AgentType.WORKER,
        owner_user_id="u1",
        operator_org_id="org-1",
        allowed_scopes=scopes,
    )
    return (await gateway.register_agent(registration)).unwrap()


def callers(agent_id: str) -> AgentIdentity:
    return AgentIdentity(
        id=agent_id,
        name="Caller's",
        agent_type=AgentType.WORKER,
        owner_user_id="u1",
        operator_org_id="org-1",
        allowed_scopes=["reports:*"],
    )


async def mint(gateway: IAMGateway, agent_id: str, agent: AgentIdentity | None = None) -> str:
    principal = gateway.mint_principal_jwt("u1").unwrap()
    minted = await gateway.delegate_to_agent(principal, agent_id, TASK, SCOPE, agent=agent)
    assert minted.is_ok, minted.error
    return minted.value.token


async def answers(client, token: str) -> list[tuple[int, object]]:  # noqa: F811
    headers = {"X-Delegation-Token": token}
    found = []
    for path in ("/read", "/agent"):
        response = await client.get(path, headers=headers)
        body = response.json()
        found.append((response.status_code, body.get("detail", body.get("value"))))
    return found


def later(agent_id: str) -> list[tuple[int, object]]:
    message = f"Agent '{agent_id}' not found: its id now names a later registration"
    return [(401, message), (401, message)]


def claims(token: str) -> dict:
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


async def test_a_callers_agent_never_becomes_a_client_made_after_the_token(
    kc: StandInKeycloak,
    gateway: IAMGateway,
    client,  # noqa: F811
) -> None:
    pre_minted = await mint(gateway, "agent:future", callers("agent:future"))
    untouched = await mint(gateway, "agent:untouched", callers("agent:untouched"))
    before = await register(gateway, "Before", ["reports:*"])
    before_token = await mint(gateway, before.id)
    assert await answers(client, pre_minted) == [
        (200, None),
        (401, "Agent 'agent:future' not found"),
    ]

    future = await register(gateway, "Future", ["reports:*"])
    assert future.id == "agent:future"
    assert await answers(client, pre_minted) == later(future.id)
    # Controls: no client was made for the other caller's agent; a client made before its token.
    assert await answers(client, untouched) == [
        (200, None),
        (401, "Agent 'agent:untouched' not found"),
    ]
    assert await answers(client, before_token) == [(200, None), (200, before.id)]
    assert await answers(client, await mint(gateway, future.id)) == [(200, None), (200, future.id)]


async def test_a_client_made_again_under_a_deleted_ones_name_does_not_revive_its_token(
    kc: StandInKeycloak,
    gateway: IAMGateway,
    client,  # noqa: F811
) -> None:
    first = await register(gateway, "Reused", ["reports:*"])
    old = await mint(gateway, first.id)
    assert claims(old)["agent_registrations"] == {first.id: first.metadata["keycloak_internal_id"]}
    assert await answers(client, old) == [(200, None), (200, first.id)]
    # An administrator deletes the client in Keycloak; someone registers the name again.
    del kc.clients[first.metadata["keycloak_internal_id"]]
    second = await register(gateway, "Reused", ["reports:*"])
    assert second.id == first.id
    assert await answers(client, old) == later(first.id)
    assert await answers(client, await mint(gateway, second.id)) == [(200, None), (200, second.id)]


async def test_a_supplied_copy_of_an_agent_client_widens_nothing(
    kc: StandInKeycloak,
    gateway: IAMGateway,
    client,  # noqa: F811
) -> None:
    narrow = await register(gateway, "Narrow", ["reports:read"])
    wider = narrow.model_copy(update={"allowed_scopes": ["*"]})
    principal = gateway.mint_principal_jwt("u1").unwrap()
    beyond = await gateway.delegate_to_agent(
        principal, narrow.id, TASK, DelegationScope(scopes=["reports:write"]), agent=wider
    )
    assert beyond.error.message == "Scope 'reports:write' exceeds agent's allowed_scopes ceiling."
    token = await mint(gateway, narrow.id, wider)
    assert "caller_agents" not in claims(token)
    assert await answers(client, token) == [(200, None), (200, narrow.id)]
