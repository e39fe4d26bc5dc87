"""Whether a delegation chain may still act: what the native store knows of a chain's agents, of
its root user and of the session it was minted from, read in one statement, and the refusals
that follow from it.

A delegation token is stateless, so without this a revoked or suspended agent anywhere in the
chain, a deactivated user at its root, a user who has left the organization its agents work in,
or a session signed out since, would keep every right the token carries until it expires.
Minting and validation judge their chains here, and the rows read are handed on as the
registry's answer for the rest of the call (`MINT_READ`, `verified_delegation`).
"""

from __future__ import annotations

from contextvars import ContextVar
from dataclasses import dataclass, field, replace
from datetime import datetime
from typing import TYPE_CHECKING, Any, NamedTuple, cast

from sqlalchemy import (
    DateTime,
    String,
    Table,
    any_,
    bindparam,
    case,
    func,
    literal_column,
    null,
    or_,
    select,
    union_all,
)
from sqlalchemy.dialects.postgresql import ARRAY

from korva.core._acting_agent import VerifiedDelegation
from korva.core._delegation_rules import (
    KEYCLOAK_SESSION_CLAIM,
    SESSION_ENDED_MSG,
    SESSION_TOKEN_TYPE,
    AgentBindings,
    began_before,
    later_registration_message,
    minted_session,
    status_refusal,
    time_stamp,
)
from korva.core.types.delegation import PrincipalType
from korva.core.types.result import ErrorCode, Result
from korva.providers.native._db_errors import unavailable_on_outage
from korva.providers.native._driver import (
    DriverSession,
    DriverStatement,
    driver_engine,
    schema_table,
)
from korva.providers.native.mappers import _aware_utc
from korva.providers.native.mixins._sql import database_clock
from korva.providers.native.models import (
    AgentModel,
    SessionModel,
    UserModel,
    UserOrganizationModel,
)
from korva.providers.native.utils import storable_text

if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping

    from korva.core.types.agent import AgentIdentity
    from korva.core.types.delegation import DelegationChain, DelegationToken

_agents = schema_table(cast(Table, AgentModel.__table__))
_users = schema_table(cast(Table, UserModel.__table__))
_memberships = schema_table(cast(Table, UserOrganizationModel.__table__))
_sessions = schema_table(cast(Table, SessionModel.__table__))

# The columns of an agent's row beyond those every kind of row fills; the other kinds pad them
# with typed nulls.
_AGENT_DETAIL = (
    _agents.c.name,
    _agents.c.agent_type,
    _agents.c.model,
    _agents.c.owner_user_id,
    _agents.c.max_delegation_depth,
    _agents.c.allowed_scopes_json,
    _agents.c.metadata_json,
    _agents.c.updated_at,
    _agents.c.revoked_at,
)
_NO_AGENT_DETAIL = tuple(null().cast(column.type) for column in _AGENT_DETAIL)

# The chain's agents (their whole rows: status, organization and registration time first), the
# root user (active flag and primary organization), the root user's other organizations (and
# when each membership began), the session of the principal or the one the token was minted
# from ("live" or "ended", and its user), and the database's clock as the statement read them,
# as rows of (kind, id, state, org, since, agent detail...). The clock is the one that stamps
# when a membership began: a membership this statement sees began at or before it, whatever
# the clocks of the workers. The store keeps naive UTC times, so a session's expiry compares
# with the UTC wall time, whatever the connection's TimeZone. One statement on the request
# path: compiled once, prepared once per driver connection (the agents come as one array
# parameter).
_CHAIN_FACTS = DriverStatement(
    union_all(
        select(
            literal_column("'agent'").label("kind"),
            _agents.c.id,
            _agents.c.status.label("state"),
            _agents.c.operator_org_id.label("org"),
            _agents.c.created_at.label("since"),
            *_AGENT_DETAIL,
        ).where(_agents.c.id == any_(bindparam("agent_ids", type_=ARRAY(String)))),
        select(
            literal_column("'user'"),
            _users.c.id,
            _users.c.is_active.cast(String),
            _users.c.organization_id,
            null().cast(DateTime),
            *_NO_AGENT_DETAIL,
        ).where(_users.c.id == bindparam("user_id", type_=String)),
        select(
            literal_column("'member'"),
            _memberships.c.user_id,
            literal_column("'true'"),
            _memberships.c.organization_id,
            _memberships.c.joined_at,
            *_NO_AGENT_DETAIL,
        ).where(_memberships.c.user_id == bindparam("user_id", type_=String)),
        select(
            literal_column("'session'"),
            _sessions.c.id,
            case(
                (
                    or_(
                        _sessions.c.is_revoked.is_(True),
                        _sessions.c.expires_at < func.timezone("UTC", func.now()),
                    ),
                    literal_column("'ended'"),
                ),
                else_=literal_column("'live'"),
            ),
            _sessions.c.user_id,
            null().cast(DateTime),
            *_NO_AGENT_DETAIL,
        ).where(_sessions.c.id == bindparam("session_id", type_=String)),
        select(
            literal_column("'clock'"),
            null().cast(String),
            null().cast(String),
            null().cast(String),
            database_clock(),
            *_NO_AGENT_DETAIL,
        ),
    )
)


class StoredAgent(NamedTuple):
    """A registered agent's row as the chain read finds it, under the agent model's attribute
    names (so the model's mapping makes the `AgentIdentity` of it). Its status, its organization
    and when it was registered (which tells this registration from a later one under the same
    id) decide whether a chain may act."""

    id: str
    status: str
    operator_org_id: str
    created_at: datetime | None
    name: str
    agent_type: str
    model: str | None
    owner_user_id: str
    max_delegation_depth: int
    allowed_scopes_json: str | None
    metadata_json: str | None
    updated_at: datetime | None
    revoked_at: datetime | None

    @property
    def org(self) -> str:
        return self.operator_org_id

    @property
    def since(self) -> datetime | None:
        return _aware_utc(self.created_at)

    @property
    def stamp(self) -> str | None:
        return None if self.created_at is None else time_stamp(self.created_at)


@dataclass(frozen=True)
class ChainFacts:
    """What the store holds on a chain: its agents by id (`StoredAgent`), whether its
    root user is active (None for no such user), the root user's organizations, when the user's
    membership of each organization other than the primary one began (`joined`, aware UTC), the
    principal's session as (state, user) when one was asked for and exists, and the database's
    clock as it read them (`now`, aware UTC)."""

    agents: dict[str, StoredAgent] = field(default_factory=dict)
    user_active: bool | None = None
    user_orgs: frozenset[str] = frozenset()
    session: tuple[str, str] | None = None
    joined: Mapping[str, datetime] = field(default_factory=dict)
    now: datetime | None = None


def chain_agent_ids(chain: DelegationChain) -> list[str]:
    """The agents of the chain, in order, each once."""
    return list(
        dict.fromkeys(
            link.principal_id for link in chain.links if link.principal_type == PrincipalType.AGENT
        )
    )


def root_user_id(chain: DelegationChain) -> str | None:
    """The user at the root of the chain (None when the root is no user)."""
    if not chain.links or chain.links[0].principal_type != PrincipalType.USER:
        return None
    return chain.links[0].principal_id


def principal_session_id(claims: dict[str, Any] | None) -> str | None:
    """The session a principal token stands for: a session token ("type" "access") names its
    session row in `jti`, a delegation token the session it was minted from in its `sid`
    (handed on with it). Other principal tokens stand for no session."""
    if not claims:
        return None
    if "delegation_chain" in claims:
        return delegation_session_id(claims)
    if claims.get("type") != SESSION_TOKEN_TYPE:
        return None
    session_id = claims.get("jti")
    return session_id if isinstance(session_id, str) and session_id else None


def delegation_session_id(claims: dict[str, Any]) -> str | None:
    """The session a verified delegation token was minted from (None: it names none, as every
    token minted from another principal, or by an earlier version, does). A malformed claim
    names a session no row has, so the token is judged as one whose session has ended."""
    try:
        return minted_session(claims)
    except ValueError:
        return ""


@unavailable_on_outage("Agent store unavailable")
async def load_chain_facts(
    provider: Any, agent_ids: Iterable[str], user_id: str | None, session_id: str | None = None
) -> ChainFacts:
    """Read the agents, the root user and the principal's session in one statement: on the
    driver when the provider's request path runs there (see `driver_engine`), otherwise in a
    session of its factory. A database out of reach is `ProviderUnavailableError`."""
    ids = list(dict.fromkeys(agent_id for agent_id in agent_ids if storable_text(agent_id)))
    if user_id is not None and not storable_text(user_id):
        # Text no row can hold names no user: the same as an unknown user.
        user_id = None
    if session_id is not None and not storable_text(session_id):
        session_id = ""
    params = {"agent_ids": ids, "user_id": user_id, "session_id": session_id}
    ensure = getattr(provider, "_ensure_tables", None)
    if ensure is not None:
        await ensure()
    engine = driver_engine(provider)
    if engine is not None:
        async with DriverSession(engine) as db:
            rows = [tuple(row) for row in await db.fetch(_CHAIN_FACTS, params)]
    else:
        async with provider._session_factory() as db_session:
            rows = [tuple(row) for row in await db_session.execute(_CHAIN_FACTS.statement, params)]
    agents: dict[str, StoredAgent] = {}
    user_active: bool | None = None
    home: str | None = None
    orgs: set[str] = set()
    joined: dict[str, datetime] = {}
    principal_session: tuple[str, str] | None = None
    now: datetime | None = None
    for kind, found_id, state, org, since, *rest in rows:
        if kind == "clock":
            now = _aware_utc(since)
        elif kind == "agent":
            agents[found_id] = StoredAgent(found_id, state, org, since, *rest)
        elif kind == "session":
            principal_session = (state, org)
        elif kind == "user":
            user_active = state == "true"
            home = org
            orgs.add(org)
        else:
            orgs.add(org)
            joined[org] = cast(datetime, _aware_utc(since))
    if user_active is None:
        return ChainFacts(agents, None, frozenset(), principal_session, now=now)
    if home is not None:
        # The primary organization is the user's without a beginning, whatever row joins it too.
        joined.pop(home, None)
    return ChainFacts(agents, user_active, frozenset(orgs), principal_session, joined, now)


def agent_refusal(
    facts: ChainFacts, agent_ids: Iterable[str], bindings: AgentBindings | None = None
) -> Result[Any] | None:
    """The refusal for the first of the agents that is unknown, another registration than the
    token's, suspended or revoked.

    An agent that the token names as the caller's own may be missing from the registry, and a
    registration of its id made since is another agent; every other agent must be the
    registration the token binds it to.
    """
    bindings = bindings if bindings is not None else AgentBindings()
    for agent_id in agent_ids:
        found = facts.agents.get(agent_id)
        if found is None:
            if agent_id in bindings.caller:
                continue
            return Result.err_from_code(ErrorCode.AGENT_NOT_FOUND, f"Agent '{agent_id}' not found.")
        if bindings.is_later(agent_id, found.stamp, found.since):
            return Result.err_from_code(
                ErrorCode.AGENT_NOT_FOUND, later_registration_message(agent_id) + "."
            )
        refusal = status_refusal(agent_id, found.status)
        if refusal is not None:
            return refusal
    return None


def root_user_refusal(facts: ChainFacts, user_id: str | None) -> Result[Any] | None:
    """The refusal for a chain whose root user is unknown to the store or inactive."""
    if user_id is None:
        return None
    if facts.user_active is None:
        return Result.err_from_code(
            ErrorCode.INVALID_DELEGATION_CHAIN, f"Delegating user '{user_id}' not found."
        )
    if not facts.user_active:
        return Result.err_from_code(
            ErrorCode.INVALID_DELEGATION_CHAIN, f"Delegating user '{user_id}' is inactive."
        )
    return None


def session_refusal(
    facts: ChainFacts, session_id: str | None, user_id: str | None
) -> Result[Any] | None:
    """The refusal for a session that has ended (revoked, expired, gone) or belongs to another
    user than the chain's root: that of a principal session token, or the one a delegation
    token was minted from. A session that no longer signs in mints no delegation, and the
    tokens minted from it stop with it."""
    if session_id is None:
        return None
    if facts.session is None or facts.session != ("live", user_id):
        return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, SESSION_ENDED_MSG)
    return None


def keycloak_session_refusal(claims: dict[str, Any] | None, what: str) -> Result[Any] | None:
    """The refusal of a delegation token minted from a Keycloak session (by the Keycloak
    provider, sharing the signing secret): it acts only while Keycloak keeps that session, which
    the store cannot tell, so it is never taken as live here. Judged on the verified claims
    alone, before the chain is read. `what` names the token in the message."""
    if not claims or "delegation_chain" not in claims:
        return None
    if claims.get(KEYCLOAK_SESSION_CLAIM) is None:
        return None
    return Result.err_from_code(
        ErrorCode.DELEGATION_TOKEN_INVALID,
        f"{what} was minted from a Keycloak session, which this provider cannot check.",
    )


def membership_refusal(
    facts: ChainFacts, agent_ids: Iterable[str], chain: DelegationChain
) -> Result[Any] | None:
    """The refusal for a chain whose root user does not belong to the organization of one of
    its registered agents, or has belonged to it only since after the chain was started:
    leaving an organization ends the delegations made to its agents, and joining it again
    brings none of them back. (An agent of the caller's own catalogue has no organization the
    store knows; the user's primary organization has no beginning.)"""
    user_id = root_user_id(chain)
    if user_id is None:
        return None
    for agent_id in agent_ids:
        found = facts.agents.get(agent_id)
        if found is None:
            continue
        if found.org not in facts.user_orgs:
            return Result.err_from_code(
                ErrorCode.INVALID_DELEGATION_CHAIN,
                f"Delegating user '{user_id}' is not a member of organization '{found.org}'.",
            )
        joined = facts.joined.get(found.org)
        if joined is not None and began_before(chain, joined):
            return Result.err_from_code(
                ErrorCode.INVALID_DELEGATION_CHAIN,
                f"Delegating user '{user_id}' was not a member of organization '{found.org}' "
                "when this delegation began.",
            )
    return None


def outside_tenant(
    facts: ChainFacts, agent_ids: Iterable[str], user_id: str | None, organization_id: str
) -> bool:
    """Whether handing on to an agent of ``organization_id`` would leave the chain's
    organization: the root user must belong to it and every agent of the chain operate in it."""
    if user_id is not None and organization_id not in facts.user_orgs:
        return True
    return any(
        (found := facts.agents.get(agent_id)) is not None and found.org != organization_id
        for agent_id in agent_ids
    )


# -- minting and validation on the chain read ----------------------------------------------------

AGENT_NOT_REGISTERED = (
    "Agent '{agent_id}' not found. The target agent must be registered via "
    "gateway.register_agent(AgentRegistration(...)) before delegation tokens can be created "
    "for it. The registered agent's generated id (format 'agent:<org_id>:<slugified-name>') is "
    "what you pass to delegate_to_agent(agent_id=...). Alternatively, if you maintain an "
    "external agent registry, pass the AgentIdentity directly via the 'agent' keyword argument."
)

# The registry's agent of the id being minted for, as the chain read of this minting call found
# it (None: the registry holds no such id). Set around the resolution hook, whose listed
# parameters leave no room for it.
MINT_READ: ContextVar[tuple[str, StoredAgent | None] | None] = ContextVar(
    "korva_agent_mint_read", default=None
)


def rows_answer_lookups(provider: Any, stock_get_agent: Any) -> bool:
    """Whether the chain read's rows are what `provider.get_agent` would answer: its look-up is
    `stock_get_agent`, replaced neither on its class nor on the instance."""
    if "get_agent" in vars(provider):
        return False
    return type(provider).get_agent is stock_get_agent


async def judge_chain(
    provider: Any,
    chain: DelegationChain,
    agent_id: Any,
    bindings: AgentBindings,
    session_id: str | None = None,
) -> tuple[Result[Any] | None, ChainFacts]:
    """What the store holds on a validated token's chain, and the refusal for a chain that
    may no longer act (None when it may): every agent of the chain (and the token's own)
    must be the registration the token binds it to and active, the root user active and a
    member of each such agent's organization, and the session the token was minted from
    (`session_id`, when it names one) live, read in one statement. An agent the token names
    as the caller's may be missing from the registry."""
    agent_ids = chain_agent_ids(chain)
    if isinstance(agent_id, str) and agent_id and agent_id not in agent_ids:
        agent_ids.append(agent_id)
    user_id = root_user_id(chain)
    facts = await load_chain_facts(provider, agent_ids, user_id, session_id)
    refusal = (
        agent_refusal(facts, agent_ids, bindings)
        or root_user_refusal(facts, user_id)
        or membership_refusal(facts, agent_ids, chain)
        or session_refusal(facts, session_id, user_id)
    )
    return refusal, facts


def verified_delegation(
    provider: Any,
    token: DelegationToken,
    bindings: AgentBindings,
    facts: ChainFacts,
    rows_answer: bool,
) -> VerifiedDelegation:
    """What a validation hands the integration: the token's bindings and, while the rows read
    are what `provider.get_agent` would answer (`rows_answer`), the registry's agent of the
    token (the chain was refused unless that agent may act)."""
    if not token.agent_id or not rows_answer:
        return VerifiedDelegation(token, bindings)
    stored = facts.agents.get(token.agent_id)
    agent = None if stored is None else provider._map_agent_model(stored)
    return VerifiedDelegation(token, bindings, agent, read_by=provider)


async def check_parent_chain(
    provider: Any,
    parent: dict[str, Any],
    agent_id: str,
    agent: AgentIdentity | None,
    session_id: str | None = None,
) -> Result[tuple[StoredAgent | None, ChainFacts]]:
    """Whether the parent's chain may be extended to `agent_id`: its agents must still be
    the registrations it binds and act, its root user act and belong to their organization,
    a principal session (or the one the parent was minted from) be live, and the new agent
    be of the chain's organization (otherwise answered as an agent that is not registered).

    The value is the registry's agent of `agent_id` as found (None when it has no such
    agent), with all the statement read: one statement reads it together with the chain."""
    parent_chain: DelegationChain = parent["chain"]
    agent_ids = chain_agent_ids(parent_chain)
    user_id = root_user_id(parent_chain)
    facts = await load_chain_facts(provider, [*agent_ids, agent_id], user_id, session_id)
    refusal = (
        agent_refusal(facts, agent_ids, AgentBindings.of_context(parent))
        or root_user_refusal(facts, user_id)
        or membership_refusal(facts, agent_ids, parent_chain)
        or session_refusal(facts, session_id, user_id)
    )
    if refusal is not None:
        return refusal
    registered = facts.agents.get(agent_id)
    # The registry's organization when it holds the agent, whatever a supplied copy says.
    organization = (
        registered.org
        if registered is not None
        else (agent.operator_org_id if agent is not None else None)
    )
    if organization is not None and outside_tenant(facts, agent_ids, user_id, organization):
        return Result.err_from_code(
            ErrorCode.AGENT_NOT_FOUND, AGENT_NOT_REGISTERED.format(agent_id=agent_id)
        )
    return Result.ok((registered, facts))


async def minted_membership_refusal(
    provider: Any, facts: ChainFacts, chain: DelegationChain
) -> Result[Any] | None:
    """The refusal validation would give a newly minted chain for its root user's memberships,
    read again as the mint answers: a membership its agents need that was ended (and maybe
    begun again) since the chain was read would leave the token dead on arrival. Nothing is
    read when the chain needs no membership that can end: its root is no user, or each agent
    works in the user's primary organization (or is the caller's own)."""
    refusal = membership_refusal(facts, chain_agent_ids(chain), chain)
    if refusal is not None:
        return refusal
    user_id = root_user_id(chain)
    orgs = {found.org for a in chain_agent_ids(chain) if (found := facts.agents.get(a))}
    if user_id is None or not orgs & set(facts.joined):
        return None
    fresh = await load_chain_facts(provider, (), user_id)
    current = replace(facts, user_orgs=fresh.user_orgs, joined=fresh.joined)
    return membership_refusal(current, chain_agent_ids(chain), chain)
