"""The rules every agent provider applies when it hands a delegation on to an agent: the agent
must be usable, may not exceed its scope ceiling or its depth, must stay on the parent's task,
and never outlives the parent. Providers differ in where agents and parents come from, never in
these rules or their messages."""

from __future__ import annotations

from collections.abc import Mapping
from datetime import UTC, datetime, timedelta
from typing import Any

from korva.core._token_claims import read_unverified_claims
from korva.core._unfit_text import holds_unfit_text
from korva.core.types.agent import AgentIdentity, AgentStatus
from korva.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from korva.core.types.result import ErrorCode, Result

INVALID_TOKEN_PREFIX = "Invalid delegation token: "

# The signed claim naming the agents of a token's chain that came from the caller's own catalogue
# (an `AgentIdentity` handed to the minting call) rather than from the provider's registry. A
# token carries it only when its chain has such an agent; every sub-delegation carries it on.
CALLER_AGENTS_CLAIM = "caller_agents"


def invalid_token_message(reason: str) -> str:
    """The refusal text of a delegation token: the prefix and the reason, the prefix once
    (a verifier's own refusals may already carry it)."""
    return reason if reason.startswith(INVALID_TOKEN_PREFIX) else INVALID_TOKEN_PREFIX + reason


def caller_agent_ids(claims: Mapping[str, Any]) -> frozenset[str] | None:
    """The agents that a verified token's claims name as the caller's own: empty when the claim
    is absent, None when it is not a list of texts (the token cannot be read)."""
    value = claims.get(CALLER_AGENTS_CLAIM)
    if value is None:
        return frozenset()
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        return None
    return frozenset(value)


def caller_agents_after(
    parent_context: Mapping[str, Any], agent_id: str, *, from_caller: bool
) -> list[str]:
    """The caller's agents of a chain extended to `agent_id`: those of the parent that are agents
    of its chain (a principal that is no delegation token names none), then the new agent when it
    came from the caller."""
    parent_chain = parent_context.get("chain")
    links = parent_chain.links if isinstance(parent_chain, DelegationChain) else []
    named = parent_context.get(CALLER_AGENTS_CLAIM) or frozenset()
    found = [
        link.principal_id
        for link in links
        if link.principal_type == PrincipalType.AGENT and link.principal_id in named
    ]
    if from_caller:
        found.append(agent_id)
    return list(dict.fromkeys(found))


def names_caller_agent(token: DelegationToken) -> bool:
    """Whether a validated token names its own agent as one of the caller's catalogue (supplied
    when the token was minted), which the provider's registry need not hold. The token's
    signature was checked when it was validated, so its claims can be read here."""
    claims = read_unverified_claims(token.token)
    named = caller_agent_ids(claims) if claims is not None else None
    return named is not None and token.agent_id in named


def stored_agent_refusal(agent_id: str, agent: AgentIdentity | None) -> str | None:
    """Why the registry's agent of a validated delegation token may not act (None when it may):
    the registry must hold it, and it must be active.

    Delegation tokens are stateless: without this look-up a revoked or suspended agent would
    keep every right its unexpired tokens carry.
    """
    if agent is None:
        return f"Agent '{agent_id}' not found"
    if not agent.is_active:
        status = getattr(agent.status, "value", agent.status)
        return f"Agent '{agent_id}' is {status}"
    return None


def acting_agent_refusal(token: DelegationToken, agent: AgentIdentity | None) -> str | None:
    """Why the agent of a validated delegation token may not act on a request (None when it
    may), given the registry's agent of that id (`agent`, None when the registry holds none).

    An agent of the registry must be active. One the registry lacks may act only when the token
    names it as the caller's own; a registry agent whose row went away (with its owner, say) is
    never named so, and stays refused.
    """
    if agent is None and names_caller_agent(token):
        return None
    return stored_agent_refusal(token.agent_id, agent)


def agent_status_refusal(agent_id: str, agent: AgentIdentity) -> Result[Any] | None:
    """The refusal for a revoked or suspended agent (None for a usable one)."""
    return status_refusal(agent_id, agent.status)


def status_refusal(agent_id: str, status: AgentStatus | str) -> Result[Any] | None:
    """The refusal for an agent in `status` (None for an active one); a status that names no
    known state counts as suspended."""
    if status == AgentStatus.ACTIVE:
        return None
    if status == AgentStatus.REVOKED:
        return Result.err_from_code(
            ErrorCode.AGENT_REVOKED, f"Agent '{agent_id}' has been revoked."
        )
    return Result.err_from_code(ErrorCode.AGENT_SUSPENDED, f"Agent '{agent_id}' is suspended.")


def unfit_delegation_text(
    agent_id: str,
    task: TaskContext,
    scope: DelegationScope,
    principal_scope: DelegationScope | None = None,
) -> Result[Any] | None:
    """The VALIDATION_ERROR naming the first text of a delegation request that holds a NUL or a
    lone surrogate, else None.

    Such text has no place in a token (a lone surrogate cannot even be encoded), in the audit
    trail or in an answer that quotes it, so it is refused before anything else looks at it;
    the message names the field, never the text.
    """
    fields: list[tuple[str, object]] = [
        ("agent_id", agent_id),
        ("task.id", task.id),
        ("task.purpose", task.purpose),
        ("task.data_sensitivity", task.data_sensitivity),
        ("scope.scopes", scope.scopes),
        ("scope.resource_constraints", scope.resource_constraints),
    ]
    if principal_scope is not None:
        fields.append(("principal_scope.scopes", principal_scope.scopes))
        fields.append(
            ("principal_scope.resource_constraints", principal_scope.resource_constraints)
        )
    for field, value in fields:
        if holds_unfit_text(value):
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"{field} must not contain NUL or lone surrogate characters",
                details={"field": field},
            )
    return None


def extend_chain(
    parent_chain: DelegationChain,
    parent_task_id: str | None,
    parent_expiry: datetime | None,
    agent: AgentIdentity,
    agent_id: str,
    task: TaskContext,
    scope: DelegationScope,
) -> Result[tuple[DelegationChain, datetime, datetime]]:
    """The parent's chain with the agent's link added: (chain, issued at, expires at).

    The scope must already be an attenuation of the parent's; here the agent's own ceiling, its
    depth limit and the parent's task binding are checked, and the expiry is capped at the
    parent's.
    """
    for requested in scope.scopes:
        if not agent.has_scope(requested):
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                f"Scope '{requested}' exceeds agent's allowed_scopes ceiling.",
            )

    new_depth = parent_chain.depth + 1
    if new_depth > agent.max_delegation_depth:
        return Result.err_from_code(
            ErrorCode.DELEGATION_DEPTH_EXCEEDED,
            f"Delegation depth {new_depth} exceeds agent max {agent.max_delegation_depth}.",
        )

    if parent_task_id and parent_task_id != task.id:
        return Result.err_from_code(
            ErrorCode.TASK_BINDING_VIOLATION,
            f"Token bound to task '{parent_task_id}', cannot delegate for task '{task.id}'.",
        )

    now = datetime.now(UTC)
    try:
        expires_at = now + timedelta(seconds=scope.expires_in_seconds)
    except OverflowError:
        # Beyond what a time can hold: the caller's value is refused, not a crash.
        return Result.err_from_code(
            ErrorCode.VALIDATION_ERROR,
            "expires_in_seconds is out of range",
            details={"field": "expires_in_seconds"},
        )
    if parent_expiry is not None:
        expires_at = min(expires_at, parent_expiry)

    link = DelegationLink(
        principal_id=agent_id,
        principal_type=PrincipalType.AGENT,
        delegated_at=now,
        scope=scope,
    )
    chain = DelegationChain(
        links=[*parent_chain.links, link],
        task_id=task.id,
        max_depth=parent_chain.max_depth,
    )
    return Result.ok((chain, now, expires_at))
