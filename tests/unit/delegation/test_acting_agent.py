"""Whether the agent of a validated delegation token may act on a request: the one rule that
FastAPI's gates, the Django agent middleware and the REST framework agent authentication apply."""

from __future__ import annotations

from datetime import UTC, datetime

import pytest
from unit.delegation._helpers import SECRET, in_one_hour

from korva.core._delegation_rules import acting_agent_refusal, stored_agent_refusal
from korva.core.delegation_utils import encode_delegation_jwt
from korva.core.types.agent import AgentIdentity, AgentStatus, AgentType
from korva.core.types.delegation import DelegationScope, DelegationToken, TaskContext

AGENT = "agent:worker"  # the leaf of the three-link chain
TASK = TaskContext(id="task-1", purpose="p")


def _token(three_link_chain, caller_agents: list[str], text: str | None = None) -> DelegationToken:
    scope = DelegationScope(scopes=["docs:read"])
    signed = encode_delegation_jwt(
        three_link_chain,
        scope,
        TASK.id,
        TASK.purpose,
        "standard",
        AGENT,
        SECRET,
        in_one_hour(),
        caller_agents=caller_agents,
    )
    return DelegationToken(
        token=signed if text is None else text,
        chain=three_link_chain,
        scope=scope,
        task=TASK,
        issued_at=datetime.now(UTC),
        expires_at=in_one_hour(),
        agent_id=AGENT,
    )


def _stored(status: AgentStatus) -> AgentIdentity:
    return AgentIdentity(
        id=AGENT,
        name="Bot",
        agent_type=AgentType.WORKER,
        owner_user_id="user:alice",
        operator_org_id="acme",
        status=status,
    )


@pytest.mark.parametrize(
    ("named", "stored", "refusal"),
    [
        # In the registry: it must be active, whatever the token names.
        ([], AgentStatus.ACTIVE, None),
        ([AGENT], AgentStatus.ACTIVE, None),
        ([AGENT], AgentStatus.SUSPENDED, f"Agent '{AGENT}' is suspended"),
        ([AGENT], AgentStatus.REVOKED, f"Agent '{AGENT}' is revoked"),
        # Not in the registry: only an agent the token names as the caller's acts.
        ([AGENT], None, None),
        (["agent:orchestrator", AGENT], None, None),
        ([], None, f"Agent '{AGENT}' not found"),
        (["agent:orchestrator"], None, f"Agent '{AGENT}' not found"),
    ],
)
def test_the_acting_agent(three_link_chain, named, stored, refusal):
    agent = None if stored is None else _stored(stored)
    assert acting_agent_refusal(_token(three_link_chain, named), agent) == refusal


@pytest.mark.parametrize("text", ["opaque-handle", "a.b.c", "a.bm90LWpzb24.c"])
def test_a_token_whose_claims_cannot_be_read_names_no_agent(three_link_chain, text):
    token = _token(three_link_chain, [AGENT], text=text)
    assert acting_agent_refusal(token, None) == f"Agent '{AGENT}' not found"


def test_the_stored_agent_alone_never_counts_the_callers():
    assert stored_agent_refusal(AGENT, None) == f"Agent '{AGENT}' not found"
    assert stored_agent_refusal(AGENT, _stored(AgentStatus.ACTIVE)) is None
