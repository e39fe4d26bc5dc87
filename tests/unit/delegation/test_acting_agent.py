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
        pytest.param([], AgentStatus.ACTIVE, None, id="stored-active"),
        pytest.param([], AgentStatus.SUSPENDED, f"Agent '{AGENT}' is suspended", id="suspended"),
        pytest.param([], AgentStatus.REVOKED, f"Agent '{AGENT}' is revoked", id="revoked"),
        # The token's agent was the caller's: a registration of its id is another agent.
        pytest.param([AGENT], AgentStatus.ACTIVE, LATER, id="callers-then-registered"),
        pytest.param([AGENT], AgentStatus.SUSPENDED, LATER, id="callers-then-suspended"),
        # Not in the registry: only an agent the token names as the caller's acts.
        pytest.param([AGENT], None, None, id="callers"),
        pytest.param(["agent:orchestrator", AGENT], None, None, id="callers-in-chain"),
        pytest.param([], None, f"Agent '{AGENT}' not found", id="unknown"),
        pytest.param(
            ["agent:orchestrator"], None, f"Agent '{AGENT}' not found", id="another-callers"
        ),
    ],
)
def test_the_acting_agent(three_link_chain, named, stored, refusal):
    agent = None if stored is None else _stored(stored)
    assert acting_agent_refusal(_token(three_link_chain, named), agent) == refusal


KC = "keycloak_internal_id"


@pytest.mark.parametrize(
    ("stamps", "stored", "refusal"),
    [
        # Bound to the registration it was minted against: that one acts, a later one does not.
        pytest.param(
            {AGENT: "2025-01-01T03:04:05.000000+00:00"},
            (AgentStatus.ACTIVE, BEFORE, {}),
            None,
            id="bound",
        ),
        pytest.param(
            {AGENT: "2025-01-01T03:04:05.000001+00:00"},
            (AgentStatus.ACTIVE, BEFORE, {}),
            LATER,
            id="other-stamp",
        ),
        pytest.param(
            {AGENT: "2025-01-01T03:04:05.000000+00:00"},
            (AgentStatus.ACTIVE, AFTER, {}),
            LATER,
            id="later-row",
        ),
        # The binding is checked before the status: a later, suspended agent is still another.
        pytest.param({AGENT: "x"}, (AgentStatus.SUSPENDED, BEFORE, {}), LATER, id="later-first"),
        # A registry that dates no registration is bound by its own id of the record.
        pytest.param({AGENT: "kc-1"}, (AgentStatus.ACTIVE, None, {KC: "kc-1"}), None, id="kc"),
        pytest.param({AGENT: "kc-1"}, (AgentStatus.ACTIVE, None, {KC: "kc-2"}), LATER, id="kc2"),
        # Another agent's binding says nothing of this one.
        pytest.param(
            {"agent:orchestrator": "x"}, (AgentStatus.ACTIVE, BEFORE, {}), None, id="other-agent"
        ),
        # Without a binding (a token minted before agents were bound): registered no later
        # than the agent joined the chain.
        pytest.param(None, (AgentStatus.ACTIVE, BEFORE, {}), None, id="unbound-older"),
        pytest.param(None, (AgentStatus.ACTIVE, JOINED, {}), None, id="unbound-same-time"),
        pytest.param(None, (AgentStatus.ACTIVE, AFTER, {}), LATER, id="unbound-younger"),
        pytest.param(None, (AgentStatus.ACTIVE, None, {}), None, id="unbound-undated"),
    ],
)
def test_the_acting_agent_is_the_registration_the_token_was_minted_for(
    three_link_chain, stamps, stored, refusal
):
    status, created_at, metadata = stored
    agent = _stored(status, created_at, metadata=metadata)
    token = _token(three_link_chain, [], stamps=stamps)
    assert acting_agent_refusal(token, agent) == refusal


@pytest.mark.parametrize("text", ["opaque-handle", "a.b.c", "a.bm90LWpzb24.c"])
def test_a_token_whose_claims_cannot_be_read_names_no_agent(three_link_chain, text):
    token = _token(three_link_chain, [AGENT], text=text)
    assert acting_agent_refusal(token, None) == f"Agent '{AGENT}' not found"


def test_the_stored_agent_alone_never_counts_the_callers():
    assert stored_agent_refusal(AGENT, None) == f"Agent '{AGENT}' not found"
    assert stored_agent_refusal(AGENT, _stored(AgentStatus.ACTIVE)) is None
