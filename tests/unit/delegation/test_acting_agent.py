"""Whether the agent of a validated delegation token may act on a request: the one rule that
FastAPI's gates, the Django agent middleware and the REST framework agent authentication apply."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta

import pytest
from unit.delegation._helpers import SECRET, in_one_hour

from korva.core._delegation_rules import acting_agent_refusal, stored_agent_refusal
from korva.core.delegation_utils import encode_delegation_jwt
from korva.core.types.agent import AgentIdentity, AgentStatus, AgentType
from korva.core.types.delegation import DelegationScope, DelegationToken, TaskContext

AGENT = "agent:worker"  # the leaf of the three-link chain
TASK = TaskContext(id="task-1", purpose="p")


# When the worker joined the three-link chain.
JOINED = datetime(2025, 1, 2, 3, 4, 5, tzinfo=UTC)
BEFORE, AFTER = JOINED - timedelta(days=1), JOINED + timedelta(seconds=1)


def _token(
    three_link_chain,
    caller_agents: list[str],
    text: str | None = None,
    stamps: dict[str, str] | None = None,
) -> DelegationToken:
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
        agent_registrations=stamps,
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


def _stored(status: AgentStatus, created_at: datetime | None = None, **extra) -> AgentIdentity:
    return AgentIdentity(
        id=AGENT,
        name="Bot",
        agent_type=AgentType.WORKER,
        owner_user_id="user:alice",
        operator_org_id="acme",
        status=status,
        created_at=created_at,
        **extra,
    )


LATER = f"Agent '{AGENT}' not found: its id now names a later registration"


@pytest.mark.parametrize(
    ("named", "stored", "refusal"),
    [
        # In the registry: it must be active.
        ([], AgentStatus.ACTIVE, None),
        ([], AgentStatus.SUSPENDED, f"Agent '{AGENT}' is suspended"),
        ([], AgentStatus.REVOKED, f"Agent '{AGENT}' is revoked"),
        # The token's agent was the caller's: a registration of its id is another agent.
        ([AGENT], AgentStatus.ACTIVE, LATER),
        ([AGENT], AgentStatus.SUSPENDED, LATER),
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


@pytest.mark.parametrize(
    ("stamps", "stored", "refusal"),
    [
        # Bound to the registration it was minted against: that one acts, a later one does not.
        ({AGENT: "2025-01-01T03:04:05.000000+00:00"}, _stored(AgentStatus.ACTIVE, BEFORE), None),
        ({AGENT: "2025-01-01T03:04:05.000001+00:00"}, _stored(AgentStatus.ACTIVE, BEFORE), LATER),
        ({AGENT: "2025-01-01T03:04:05.000000+00:00"}, _stored(AgentStatus.ACTIVE, AFTER), LATER),
        # The binding is checked before the status: a later, suspended agent is still another.
        ({AGENT: "x"}, _stored(AgentStatus.SUSPENDED, BEFORE), LATER),
        # A registry that dates no registration is bound by its own id of the record.
        (
            {AGENT: "kc-1"},
            _stored(AgentStatus.ACTIVE, metadata={"keycloak_internal_id": "kc-1"}),
            None,
        ),
        (
            {AGENT: "kc-1"},
            _stored(AgentStatus.ACTIVE, metadata={"keycloak_internal_id": "kc-2"}),
            LATER,
        ),
        # Another agent's binding says nothing of this one.
        ({"agent:orchestrator": "x"}, _stored(AgentStatus.ACTIVE, BEFORE), None),
        # Without a binding (a token minted before agents were bound): registered no later
        # than the agent joined the chain.
        (None, _stored(AgentStatus.ACTIVE, BEFORE), None),
        (None, _stored(AgentStatus.ACTIVE, JOINED), None),
        (None, _stored(AgentStatus.ACTIVE, AFTER), LATER),
        (None, _stored(AgentStatus.ACTIVE), None),
    ],
)
def test_the_acting_agent_is_the_registration_the_token_was_minted_for(
    three_link_chain, stamps, stored, refusal
):
    token = _token(three_link_chain, [], stamps=stamps)
    assert acting_agent_refusal(token, stored) == refusal


@pytest.mark.parametrize("text", ["opaque-handle", "a.b.c", "a.bm90LWpzb24.c"])
def test_a_token_whose_claims_cannot_be_read_names_no_agent(three_link_chain, text):
    token = _token(three_link_chain, [AGENT], text=text)
    assert acting_agent_refusal(token, None) == f"Agent '{AGENT}' not found"


def test_the_stored_agent_alone_never_counts_the_callers():
    assert stored_agent_refusal(AGENT, None) == f"Agent '{AGENT}' not found"
    assert stored_agent_refusal(AGENT, _stored(AgentStatus.ACTIVE)) is None
