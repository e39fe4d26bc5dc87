"""Handing a chain on to an agent id it already holds: the agent must be the registration the
parent binds that id to, the rule every provider applies when it mints (one stamp per id, so a
second registration would take over the binding of the first)."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta

import pytest
from unit.delegation._helpers import SECRET, in_one_hour

from korva.core._delegation_rules import rebinding_refusal
from korva.core.delegation_utils import decode_principal_token, encode_delegation_jwt
from korva.core.types.agent import AgentIdentity, AgentType
from korva.core.types.delegation import DelegationScope
from korva.core.types.result import ErrorCode

WORKER = "agent:worker"  # the parent's own agent, the leaf of the three-link chain
ORCHESTRATOR = "agent:orchestrator"  # an earlier agent of that chain
JOINED = datetime(2025, 1, 2, 3, 4, 5, tzinfo=UTC)  # when the worker joined
KC = "keycloak_internal_id"


def _parent(chain, caller_agents: list[str], stamps: dict[str, str] | None) -> dict:
    """The parent as the minting providers read it: a signed delegation token, decoded."""
    scope = DelegationScope(scopes=["docs:read"])
    token = encode_delegation_jwt(
        chain,
        scope,
        "task-1",
        "p",
        "standard",
        WORKER,
        SECRET,
        in_one_hour(),
        caller_agents=caller_agents,
        agent_registrations=stamps,
    )
    return decode_principal_token(token, SECRET).unwrap()


def _registered(agent_id: str, created_at: datetime | None, record: str = "") -> AgentIdentity:
    return AgentIdentity(
        id=agent_id,
        name="Bot",
        agent_type=AgentType.WORKER,
        owner_user_id="user:alice",
        operator_org_id="acme",
        created_at=created_at,
        metadata={KC: record} if record else {},
    )


def later(agent_id: str) -> tuple[ErrorCode, str]:
    message = f"Agent '{agent_id}' not found: its id now names a later registration."
    return ErrorCode.AGENT_NOT_FOUND, message


def gone(agent_id: str) -> tuple[ErrorCode, str]:
    return ErrorCode.AGENT_NOT_FOUND, f"Agent '{agent_id}' not found."


OLDER = JOINED - timedelta(days=1)
OLDER_STAMP = "2025-01-01T03:04:05.000000+00:00"


@pytest.mark.parametrize(
    ("callers", "stamps", "target", "registered", "refusal"),
    [
        # Bound to a registration: only that one takes the id on.
        pytest.param([], {WORKER: "kc-1"}, WORKER, (None, "kc-1"), None, id="same-client"),
        pytest.param([], {WORKER: "kc-1"}, WORKER, (None, "kc-2"), later(WORKER), id="new-client"),
        pytest.param([], {WORKER: OLDER_STAMP}, WORKER, (OLDER, ""), None, id="same-row"),
        pytest.param([], {WORKER: OLDER_STAMP}, WORKER, (JOINED, ""), later(WORKER), id="new-row"),
        # ... never a copy from the caller's catalogue once the registration went away.
        pytest.param([], {WORKER: "kc-1"}, WORKER, None, gone(WORKER), id="bound-then-callers"),
        # The caller's: only while the registry lacks the id.
        pytest.param([WORKER], None, WORKER, None, None, id="callers-again"),
        pytest.param(
            [WORKER], None, WORKER, (None, "kc-1"), later(WORKER), id="callers-then-client"
        ),
        # An earlier agent of the chain is held to its binding too.
        pytest.param(
            [],
            {ORCHESTRATOR: "kc-1"},
            ORCHESTRATOR,
            (None, "kc-2"),
            later(ORCHESTRATOR),
            id="earlier-agent",
        ),
        # Bound by the time it joined (a token minted before agents were stamped).
        pytest.param([], None, WORKER, (OLDER, ""), None, id="unbound-older"),
        pytest.param(
            [],
            None,
            WORKER,
            (JOINED + timedelta(seconds=1), ""),
            later(WORKER),
            id="unbound-younger",
        ),
        pytest.param([], None, WORKER, None, gone(WORKER), id="unbound-then-callers"),
        # An id the chain does not hold yet binds nothing.
        pytest.param([], {WORKER: "kc-1"}, "agent:new", (None, "kc-9"), None, id="new-id"),
        pytest.param([], {WORKER: "kc-1"}, "agent:new", None, None, id="new-callers"),
    ],
)
def test_an_id_of_the_chain_is_handed_on_only_to_its_registration(
    three_link_chain, callers, stamps, target, registered, refusal
):
    parent = _parent(three_link_chain, callers, stamps)
    agent = None if registered is None else _registered(target, *registered)
    refused = rebinding_refusal(parent, target, agent)
    assert (None if refused is None else (refused.error.code, refused.error.message)) == refusal


def test_a_principal_that_is_no_delegation_token_binds_nothing():
    user_token = {"chain": None, "scope": DelegationScope(scopes=["*"])}
    assert rebinding_refusal(user_token, WORKER, None) is None
    assert rebinding_refusal(user_token, WORKER, _registered(WORKER, None, "kc-1")) is None
