"""The agent a validated token acts as on a request: taken from what the validation noted for that
very token object when the agent provider itself read the registry, otherwise asked of the agent
provider (judged with the noted bindings when there are, so the token is not decoded again)."""

from __future__ import annotations

from datetime import UTC, datetime
from typing import Any

import pytest
from unit.delegation._helpers import in_one_hour

from korva.core._acting_agent import ActingAgent, VerifiedDelegation, acting_agent, note_verified
from korva.core._delegation_rules import AgentBindings
from korva.core.types.agent import AgentIdentity, AgentType
from korva.core.types.delegation import DelegationScope, DelegationToken, TaskContext

AGENT = "agent:worker"
NOT_FOUND = f"Agent '{AGENT}' not found"


class Registry:
    """An agent provider's look-up that answers `agent` and counts its calls."""

    def __init__(self, agent: AgentIdentity | None) -> None:
        self.agent = agent
        self.calls: list[str] = []

    async def get_agent(self, agent_id: str, organization_id: str | None = None) -> Any:
        self.calls.append(agent_id)
        return self.agent


@pytest.fixture
def token(three_link_chain) -> DelegationToken:
    # Text no decoder reads: only a note can say anything of its bindings.
    return DelegationToken(
        token="not-a-token",
        chain=three_link_chain,
        scope=DelegationScope(scopes=["docs:read"]),
        task=TaskContext(id="task-1", purpose="p"),
        issued_at=datetime.now(UTC),
        expires_at=in_one_hour(),
        agent_id=AGENT,
    )


@pytest.fixture
def stored() -> AgentIdentity:
    return AgentIdentity(
        id=AGENT, name="Bot", agent_type=AgentType.WORKER, owner_user_id="u", operator_org_id="o"
    )


async def test_a_note_that_read_the_registry_answers(token, stored):
    registry = Registry(None)
    note_verified(VerifiedDelegation(token, AgentBindings(), stored, read_by=registry))
    assert await acting_agent(registry, token) == ActingAgent(stored, None)
    assert registry.calls == []
    # Taken once: the next question about the token goes to the provider.
    assert await acting_agent(registry, token) == ActingAgent(None, NOT_FOUND)
    assert registry.calls == [AGENT]


async def test_a_note_speaks_only_for_its_own_token_object(token, stored):
    registry = Registry(None)
    note_verified(VerifiedDelegation(token, AgentBindings(), stored, read_by=registry))
    assert await acting_agent(registry, token.model_copy()) == ActingAgent(None, NOT_FOUND)
    assert registry.calls == [AGENT]


@pytest.mark.parametrize(
    ("caller", "refusal"),
    [
        pytest.param(frozenset({AGENT}), None, id="named-the-callers"),
        pytest.param(frozenset(), NOT_FOUND, id="named-nothing"),
    ],
)
async def test_bindings_alone_are_judged_against_the_providers_answer(token, caller, refusal):
    registry = Registry(None)
    note_verified(VerifiedDelegation(token, AgentBindings(caller=caller)))
    assert await acting_agent(registry, token) == ActingAgent(None, refusal)
    assert registry.calls == [AGENT]


async def test_a_note_read_by_another_provider_leaves_the_answer_to_this_one(token, stored):
    # An application's provider that forwards validation to korva's and looks agents up itself.
    wrapper, inner = Registry(None), Registry(stored)
    note_verified(VerifiedDelegation(token, AgentBindings(), stored, read_by=inner))
    assert await acting_agent(wrapper, token) == ActingAgent(None, NOT_FOUND)
    assert (wrapper.calls, inner.calls) == ([AGENT], [])


async def test_without_a_provider_there_is_no_answer(token, stored):
    note_verified(VerifiedDelegation(token, AgentBindings(), stored, read_by=Registry(stored)))
    assert await acting_agent(None, token) is None
