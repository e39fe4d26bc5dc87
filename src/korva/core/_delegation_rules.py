"""The rules every agent provider applies when it hands a delegation on to an agent: the agent
must be usable, may not exceed its scope ceiling or its depth, must stay on the parent's task,
never outlives the parent, and never binds an id of the chain to a second registration.
Providers differ in where agents and parents come from, never in these rules or their
messages."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from dataclasses import field as dataclass_field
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

# The signed claim binding each registered agent of a token's chain to the registration it was
# minted against (agent id -> registration stamp). Agent ids are names, so one id can stand for
# another agent later (registered again after the first went away): the id alone does not say
# which agent a token was minted for. Every sub-delegation carries the stamps on.
REGISTRATIONS_CLAIM = "agent_registrations"

# The signed claim naming the session a token was minted from (the session row's id, which the
# session's own token carries as its `jti`): every sub-delegation carries it on, and the token
# acts only while that session is live. An identifier, no credential: nothing accepts it as
# proof of the session (every session operation needs the session's signed token). Tokens
# minted from anything other than a session, and by earlier versions, carry none.
SESSION_CLAIM = "sid"

# The signed claim naming the Keycloak session (Keycloak's own id of it) of the access token a
# chain was started from on the Keycloak provider: every sub-delegation carries it on, and the
# token acts only while Keycloak still has that session. Named apart from `sid`: each provider can
# check only its own kind of session, and refuses a token naming the other kind.
KEYCLOAK_SESSION_CLAIM = "keycloak_sid"

# The refusal of a chain whose session (the principal's, or the one it was minted from) has
# ended, whichever kind of session it is.
SESSION_ENDED_MSG = "Principal session is no longer valid."

# The `type` claim that only korva's session tokens carry (their `jti` names the session row).
SESSION_TOKEN_TYPE = "access"

# The refusal of a principal bound to a proof-of-possession key: delegation tokens are bearer
# tokens, and minting one from it would trade the binding away.
PROOF_BOUND_PRINCIPAL_MSG = (
    "Principal token is bound to a proof-of-possession key (cnf); it cannot mint an unbound "
    "delegation token."
)

# Where a registry that dates no registration (Keycloak clients) keeps its own id of the record.
_REGISTRY_RECORD_KEY = "keycloak_internal_id"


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


def is_session_token(claims: Mapping[str, Any]) -> bool:
    """Whether a verified token's claims are those of a korva session's own token (a delegation
    token never is, whatever else it carries)."""
    return "delegation_chain" not in claims and claims.get("type") == SESSION_TOKEN_TYPE


def proof_bound_refusal(*claim_sets: Mapping[str, Any] | None) -> Result[Any] | None:
    """The refusal of a principal that any of `claim_sets` binds to a proof-of-possession key
    (a `cnf` claim): what a decoder made of the principal, its own verified claims, or what its
    issuer's introspection answered about it. None for a bearer principal."""
    if any(claims and claims.get("cnf") for claims in claim_sets):
        return Result.err_from_code(ErrorCode.DPOP_REQUIRED, PROOF_BOUND_PRINCIPAL_MSG)
    return None


def minted_session(claims: Mapping[str, Any], claim: str = SESSION_CLAIM) -> str | None:
    """The session a verified token's claims say it was minted from (a korva session, or under
    `KEYCLOAK_SESSION_CLAIM` a Keycloak one): None when they name none. A claim that is not a
    non-empty text raises ValueError (the token cannot be read)."""
    value = claims.get(claim)
    if value is None:
        return None
    if not isinstance(value, str) or not value:
        raise ValueError(f"malformed {claim} claim")
    return value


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


def _as_utc(moment: datetime) -> datetime:
    """The moment in UTC; a naive time counts as UTC."""
    return (moment if moment.tzinfo is not None else moment.replace(tzinfo=UTC)).astimezone(UTC)


def time_stamp(moment: datetime) -> str:
    """A registration time as a stamp: UTC to the microsecond (a naive time counts as UTC)."""
    return _as_utc(moment).isoformat(timespec="microseconds")


def registration_stamp(agent: AgentIdentity) -> str | None:
    """What tells this registration of an agent id from any later one: the time the registry
    made it or, for a registry that dates none, the registry's own id of the record. None when
    the registry gives neither."""
    if agent.created_at is not None:
        return time_stamp(agent.created_at)
    record = agent.metadata.get(_REGISTRY_RECORD_KEY)
    return record if isinstance(record, str) and record else None


def registration_stamps(claims: Mapping[str, Any]) -> dict[str, str] | None:
    """The registrations that a verified token's claims bind its agents to: empty when the
    claim is absent, None when it is not an object of texts (the token cannot be read)."""
    value = claims.get(REGISTRATIONS_CLAIM)
    if value is None:
        return {}
    if not isinstance(value, dict) or not all(
        isinstance(key, str) and isinstance(stamp, str) for key, stamp in value.items()
    ):
        return None
    return dict(value)


def registrations_after(
    parent_context: Mapping[str, Any], agent_id: str, stamp: str | None
) -> dict[str, str]:
    """The registration stamps of a chain extended to `agent_id`: those of the parent for the
    agents of its chain, then the new agent's own when it is a registered one."""
    parent_chain = parent_context.get("chain")
    links = parent_chain.links if isinstance(parent_chain, DelegationChain) else []
    bound: Mapping[str, str] = parent_context.get(REGISTRATIONS_CLAIM) or {}
    kept = {
        link.principal_id: bound[link.principal_id]
        for link in links
        if link.principal_type == PrincipalType.AGENT and link.principal_id in bound
    }
    if stamp is not None:
        kept[agent_id] = stamp
    return kept


def began_before(chain: DelegationChain, since: datetime) -> bool:
    """Whether the chain was started before `since`, as far as the token can tell.

    A chain starts when its root delegates: the time its first link records (signed, to the
    microsecond as korva writes it), which every hand-on keeps. The token's own `iat` would not
    do: it is the time of the last hop, in whole seconds. A start recorded less precisely is cut
    down, never rounded up, so it can only seem earlier: a chain that cannot be shown to have
    started at or after `since` counts as started before it. A chain without links has no
    start and counts as started before."""
    if not chain.links:
        return True
    return _as_utc(chain.links[0].delegated_at) < _as_utc(since)


def later_registration_message(agent_id: str) -> str:
    """The refusal of a token whose agent id now names another registration than the one the
    token was minted for (no trailing period: callers add their own punctuation)."""
    return f"Agent '{agent_id}' not found: its id now names a later registration"


@dataclass(frozen=True)
class AgentBindings:
    """What a verified token says of the agents of its chain: those of the caller's own
    catalogue (the registry held no such id when they joined), the registration each other one
    was minted against, and when each first joined the chain."""

    caller: frozenset[str] = frozenset()
    stamps: Mapping[str, str] = dataclass_field(default_factory=dict)
    joined: Mapping[str, datetime] = dataclass_field(default_factory=dict)

    @classmethod
    def of(
        cls,
        chain: DelegationChain,
        caller: Iterable[str] = (),
        stamps: Mapping[str, str] | None = None,
    ) -> AgentBindings:
        joined: dict[str, datetime] = {}
        for link in chain.links:
            if link.principal_type == PrincipalType.AGENT:
                joined.setdefault(link.principal_id, link.delegated_at)
        return cls(frozenset(caller), dict(stamps or {}), joined)

    @classmethod
    def of_context(cls, context: Mapping[str, Any]) -> AgentBindings:
        """The bindings of a parent read by the principal decoder (a user's token has none)."""
        chain = context.get("chain")
        return cls.of(
            chain if isinstance(chain, DelegationChain) else DelegationChain(links=[], task_id=""),
            context.get(CALLER_AGENTS_CLAIM) or (),
            context.get(REGISTRATIONS_CLAIM),
        )

    def is_later(self, agent_id: str, stamp: str | None, registered_at: datetime | None) -> bool:
        """Whether the registry's agent of `agent_id` (its stamp and registration time) is a
        later registration than the one this token's agent was minted against.

        A caller's agent had none, so any registration of its id came after. A registered
        agent must be the registration its stamp names. A token minted before agents were
        stamped falls back on time: the registration must be no younger than the hop.
        """
        if agent_id in self.caller:
            return True
        bound = self.stamps.get(agent_id)
        if bound is not None:
            return stamp != bound
        joined = self.joined.get(agent_id)
        if registered_at is None or joined is None:
            return False
        return _as_utc(registered_at) > _as_utc(joined)


def token_bindings(token: DelegationToken) -> AgentBindings | None:
    """The bindings of a validated token's agents, None when its claims cannot be read (a
    token of another issuer: nothing binds its agents). The signature was checked when it was
    validated, so its claims can be read here."""
    claims = read_unverified_claims(token.token)
    if claims is None:
        return None
    caller = caller_agent_ids(claims)
    stamps = registration_stamps(claims)
    if caller is None or stamps is None:
        return None
    return AgentBindings.of(token.chain, caller, stamps)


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

    A token acts only as the agent it was minted for. One the registry lacks may act only when
    the token names it as the caller's own; a registry agent whose row went away (with its
    owner, say) is never named so, and stays refused. The registry's agent must be the
    registration the token was minted against (a later one under the same id is another agent)
    and must be active.
    """
    return bound_agent_refusal(token, agent, token_bindings(token))


def bound_agent_refusal(
    token: DelegationToken, agent: AgentIdentity | None, bindings: AgentBindings | None
) -> str | None:
    """`acting_agent_refusal` with the bindings of the token's verified claims already read
    (None when they cannot be: nothing binds its agents)."""
    if agent is None:
        if bindings is not None and token.agent_id in bindings.caller:
            return None
        return stored_agent_refusal(token.agent_id, None)
    if bindings is not None and bindings.is_later(
        token.agent_id, registration_stamp(agent), agent.created_at
    ):
        return later_registration_message(token.agent_id)
    return stored_agent_refusal(token.agent_id, agent)


def rebinding_refusal(
    parent_context: Mapping[str, Any], agent_id: str, registered: AgentIdentity | None
) -> Result[Any] | None:
    """The refusal of handing a chain on to `agent_id` when the chain already holds that id
    bound to another registration than the registry's agent of it now (`registered`, None when
    the registry lacks it and the agent comes from the caller's catalogue); None otherwise.

    A chain binds one id to one registration: the token's claim holds one stamp per id, so a
    hop to a later registration of an id already in the chain would overwrite the binding of
    the earlier hop and hand the token over to the new registration. An id the parent names as
    the caller's may be handed on only while the registry still lacks it; one it binds to a
    registration, only to that registration.
    """
    bindings = AgentBindings.of_context(parent_context)
    if agent_id not in bindings.joined:
        return None
    if registered is None:
        if agent_id in bindings.caller:
            return None
        return Result.err_from_code(ErrorCode.AGENT_NOT_FOUND, f"Agent '{agent_id}' not found.")
    if bindings.is_later(agent_id, registration_stamp(registered), registered.created_at):
        return Result.err_from_code(
            ErrorCode.AGENT_NOT_FOUND, later_registration_message(agent_id) + "."
        )
    return None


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
    delegated_at: datetime | None = None,
) -> Result[tuple[DelegationChain, datetime, datetime]]:
    """The parent's chain with the agent's link added: (chain, issued at, expires at).

    The scope must already be an attenuation of the parent's; here the agent's own ceiling, its
    depth limit and the parent's task binding are checked, and the expiry is capped at the
    parent's. The link records `delegated_at` when given (a store's own clock, which its
    membership times come from), else this process's clock.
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
        delegated_at=now if delegated_at is None else delegated_at,
        scope=scope,
    )
    chain = DelegationChain(
        links=[*parent_chain.links, link],
        task_id=task.id,
        max_depth=parent_chain.max_depth,
    )
    return Result.ok((chain, now, expires_at))
