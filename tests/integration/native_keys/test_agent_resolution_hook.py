"""Minting resolves its agent through `_resolve_and_validate_agent(agent_id, agent)`: a subclass
may replace that hook with its listed two parameters, and what it answers decides the mint. The
stock hook takes the registry's answer from the minting call's own chain read."""

from __future__ import annotations

from typing import Any

import pytest
from support.agent_reads import agent_reads

from korva.core.delegation_utils import mint_principal_jwt
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.result import ErrorCode, Result

SECRET = "delegation-test-secret-0123456789abcdef"
TASK = TaskContext(id="t1", purpose="report")
SCOPE = DelegationScope(scopes=["docs:read"])


@pytest.fixture
async def agent(provider, org, user) -> AgentIdentity:
    registration = AgentRegistration(
        name="Hooked Bot",
        agent_type=AgentType.WORKER,
        owner_user_id=user,
        operator_org_id=org,
        allowed_scopes=["docs:read"],
    )
    return (await provider.register_agent(registration)).unwrap()


async def mint(provider: Any, agent: AgentIdentity) -> Result[Any]:
    """A delegation to `agent` through the gateway, from its owner."""
    gateway = IAMGateway.for_agent_auth(provider, secret_key=SECRET)
    principal = mint_principal_jwt(agent.owner_user_id, SECRET, ttl_seconds=600)
    return await gateway.delegate_to_agent(principal, agent.id, TASK, SCOPE)


@pytest.mark.parametrize("answer", ["the stock resolution", "a refusal"])
async def test_an_override_with_the_listed_parameters_decides_the_mint(provider, agent, answer):
    calls: list[tuple[str, AgentIdentity | None]] = []

    class Resolving(type(provider)):
        async def _resolve_and_validate_agent(
            self, agent_id: str, agent: AgentIdentity | None
        ) -> Result[AgentIdentity]:
            calls.append((agent_id, agent))
            if answer == "a refusal":
                return Result.err_from_code(ErrorCode.AGENT_SUSPENDED, "Held by policy.")
            return await super()._resolve_and_validate_agent(agent_id, agent)

    resolving = Resolving(provider.config)
    try:
        minted = await mint(resolving, agent)
    finally:
        await resolving.close()
    assert calls == [(agent.id, None)]
    if answer == "a refusal":
        assert (minted.error.code, minted.error.message) == (
            ErrorCode.AGENT_SUSPENDED,
            "Held by policy.",
        )
    else:
        assert minted.is_ok, minted.error
        assert minted.value.agent_id == agent.id


async def test_a_mint_reads_its_agent_once(provider, agent):
    with agent_reads(provider) as reads:
        minted = await mint(provider, agent)
    assert minted.is_ok, minted.error
    assert len(reads) == 1, reads


async def test_a_replaced_look_up_answers_for_the_registry(provider, agent):
    class Elsewhere(type(provider)):
        async def get_agent(self, agent_id: str, organization_id: str | None = None) -> Any:
            return None

    elsewhere = Elsewhere(provider.config)
    try:
        minted = await mint(elsewhere, agent)
    finally:
        await elsewhere.close()
    assert minted.error.code is ErrorCode.AGENT_NOT_FOUND
    assert minted.error.message.startswith(f"Agent '{agent.id}' not found. The target agent")
