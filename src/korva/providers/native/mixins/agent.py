"""The native agent registry: registration, lookup, status lifecycle and delegation tokens.

Agents live in the `agents` table under an identifier made of their organization and the slug of
their name. Delegation tokens are signed and self-contained, but minting and validation both read
what the store holds on the chain (its agents, its root user and that user's organizations, the
session it was started from) in one statement, so a chain stops as soon as one of them may no longer
act. A token started from a session names that session in a signed claim, carried on by every
sub-delegation, and stops when the session ends (a sign-out, a password change); one that names a
Keycloak session (minted by the Keycloak provider) is refused, as the store cannot tell whether that
session is live. An agent supplied from the caller's own catalogue instead of the registry is named
as such in the token (a signed claim carried on by every sub-delegation) and may be missing from the
registry; every other agent must be there. Each registered agent is bound in the token to the
registration it was minted against, so a later registration under the same id (agent ids are names)
is another agent and the token does not act as it. Every token step goes through a hook method, so a
subclass can replace one step (how principal tokens are read, say) without copying the flow.

The rows the chain statement reads are the registry's answer for the rest of the call: minting
resolves its agent from them, and validation hands the token's own agent to the integration that
asked (see `korva.core._acting_agent`), so a request reads each row once. Only while `get_agent`
is this class's own, though: a replaced look-up is asked instead.

The class keeps to the agent provider's operations and its token hooks; the chain read and its
refusals live in `_delegation_chain`, the agents' rows and status changes in `_agent_rows`.
"""

from __future__ import annotations

import inspect
import json
import logging
import re
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any

from sqlalchemy import select
from sqlalchemy.dialects.postgresql import insert
from sqlalchemy.exc import IntegrityError

from korva.core._acting_agent import note_verified
from korva.core._delegation_rules import (
    CALLER_AGENTS_CLAIM,
    REGISTRATIONS_CLAIM,
    SESSION_CLAIM,
    AgentBindings,
    agent_status_refusal,
    caller_agent_ids,
    caller_agents_after,
    extend_chain,
    minted_session,
    proof_bound_refusal,
    rebinding_refusal,
    registration_stamp,
    registration_stamps,
    registrations_after,
    unfit_delegation_text,
)
from korva.core._signing_keys import require_signing_key
from korva.core._token_claims import read_unverified_claims
from korva.core.delegation_utils import (
    build_act_claim,
    decode_delegation_jwt,
    decode_principal_token,
    encode_delegation_jwt,
    parse_chain_from_claims,
    parse_scope_from_claims,
    validate_scope_attenuation,
)
from korva.core.exceptions import ConfigurationError
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from korva.core.types.delegation import (
    DelegationChain,
    DelegationJWTPayload,
    DelegationScope,
    DelegationToken,
    TaskContext,
)
from korva.core.types.result import ErrorCode, Result
from korva.providers.native._db_errors import (
    FOREIGN_KEY_VIOLATION,
    is_violation,
    unavailable_on_outage,
)
from korva.providers.native._writes import reads, writes
from korva.providers.native.mappers import _aware_utc
from korva.providers.native.mixins._agent_rows import (
    AGENT_KEYS,
    AGENT_STORE_UNAVAILABLE,
    agent_query,
    change_status,
    no_agent,
    unfit_registration,
)
from korva.providers.native.mixins._delegation_chain import (
    AGENT_NOT_REGISTERED,
    MINT_READ,
    StoredAgent,
    check_parent_chain,
    judge_chain,
    keycloak_session_refusal,
    minted_membership_refusal,
    principal_session_id,
    rows_answer_lookups,
    verified_delegation,
)
from korva.providers.native.mixins._sql import (
    checks_text,
    database_clock,
    hold_row,
    unknown_for_unstorable,
)
from korva.providers.native.models import AgentModel
from korva.providers.native.utils import storable_text
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping

    from korva.core.constraint_validators import ResourceConstraintValidator
    from korva.providers.native.config import NativeConfig

logger = logging.getLogger(__name__)

_HOOK_DROPS_SESSION = (
    "Cannot mint a delegation token from a session: {provider}._encode_delegation_jwt does not "
    "take session_id, so the token would not end with the session. Accept the keyword "
    "arguments caller_agents, agent_registrations and session_id (or **kwargs) and pass them on "
    "to the encoder."
)

_SLUG_DROP = re.compile(r"[^\w\s-]")
_SLUG_JOIN = re.compile(r"[-\s]+")
_SLUG_MAX = 60


def _refused_signing_key(secret_key: str) -> Result[Any] | None:
    """The configuration error for a key that may not sign or verify here, else None."""
    try:
        require_signing_key(secret_key)
    except ConfigurationError as exc:
        return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))
    return None


def _begun_at(chain: DelegationChain, at: datetime | None) -> DelegationChain:
    """A chain a principal token begins (its user's link alone) as begun `at`."""
    if at is None or len(chain.links) != 1:
        return chain
    link = chain.links[0].model_copy(update={"delegated_at": at})
    return chain.model_copy(update={"links": [link]})


class NativeAgentMixin:
    """AI agent identities in the native PostgreSQL store."""

    _session_factory: Any
    config: NativeConfig

    # -- registry -------------------------------------------------------------------------------

    @writes(AGENT_STORE_UNAVAILABLE)
    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        await self._ensure_tables()  # type: ignore[attr-defined]
        unfit = unfit_registration(registration)
        if unfit is not None:
            return unfit
        slug = self._slugify(registration.name)[:_SLUG_MAX]
        if not slug:
            # Such a name would give the id "agent:<org>:", shared by every other name of
            # symbols only; refused as an organization name that leaves no slug is.
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                "Cannot generate a valid agent id from the agent name: it holds no letter, "
                "digit or underscore",
                details={"field": "name"},
            )
        agent_id = f"agent:{registration.operator_org_id}:{slug}"
        row = {
            "id": agent_id,
            "name": registration.name,
            "agent_type": registration.agent_type.value,
            "model": registration.model,
            "owner_user_id": registration.owner_user_id,
            "operator_org_id": registration.operator_org_id,
            "status": AgentStatus.ACTIVE.value,
            "max_delegation_depth": registration.max_delegation_depth,
            "allowed_scopes_json": (
                json.dumps(registration.allowed_scopes) if registration.allowed_scopes else None
            ),
            "metadata_json": json.dumps(registration.metadata) if registration.metadata else None,
            # The database's clock as the insert runs: the one a hop's time is read from, which
            # a token binding its agent by time alone compares with this one.
            "created_at": database_clock(),
        }
        async with self._session_factory() as session:
            try:
                # A deletion of an agent of this id under way ends first (the lock waits for a
                # deletion and for nothing else): the registration is stamped after it, so no
                # token minted from the agent going away counts as minted for this one.
                await session.execute(hold_row(AgentModel, agent_id))
                # An agent of the same name or id, registered before or concurrently (whose
                # commit the insert waits for), leaves the row in place: the answer is then
                # read under the same rule as for an earlier registration.
                model = (
                    await session.execute(
                        insert(AgentModel)
                        .values(**row)
                        .on_conflict_do_nothing()
                        .returning(AgentModel)
                    )
                ).scalar_one_or_none()
                if model is None:
                    existing = await session.execute(
                        select(AgentModel.id).where(
                            AgentModel.name == registration.name,
                            AgentModel.operator_org_id == registration.operator_org_id,
                        )
                    )
                    if existing.first() is not None:
                        return Result.err_from_code(
                            ErrorCode.AGENT_ALREADY_EXISTS,
                            f"Agent '{registration.name}' already exists in org "
                            f"'{registration.operator_org_id}'.",
                        )
                    return Result.err_from_code(
                        ErrorCode.AGENT_ALREADY_EXISTS,
                        f"Agent '{registration.name}' conflicts with existing record.",
                    )
                registered = self._map_agent_model(model)
                await session.commit()
            except IntegrityError as exc:
                await session.rollback()
                if is_violation(exc, FOREIGN_KEY_VIOLATION):
                    return Result.err_from_code(
                        ErrorCode.VALIDATION_ERROR,
                        f"Cannot register agent '{registration.name}': owner_user_id "
                        f"'{registration.owner_user_id}' or operator_org_id "
                        f"'{registration.operator_org_id}' does not reference an existing record.",
                    )
                return Result.err_from_code(
                    ErrorCode.AGENT_ALREADY_EXISTS,
                    f"Agent '{registration.name}' conflicts with existing record.",
                )
            return Result.ok(registered)

    @unavailable_on_outage("Agent store unavailable")
    async def get_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> AgentIdentity | None:
        if not storable_text(agent_id, organization_id):
            return None
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            model = (
                await session.execute(agent_query(agent_id, organization_id))
            ).scalar_one_or_none()
            return None if model is None else self._map_agent_model(model)

    # -- status lifecycle -----------------------------------------------------------------------
    # Stamped by this module's `_utcnow_naive`, looked up on each call.

    @checks_text(unknown=AGENT_KEYS, answer=no_agent)
    @writes(AGENT_STORE_UNAVAILABLE)
    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        return await change_status(
            self, agent_id, organization_id, AgentStatus.REVOKED, _utcnow_naive
        )

    @checks_text(unknown=AGENT_KEYS, answer=no_agent)
    @writes(AGENT_STORE_UNAVAILABLE)
    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        return await change_status(
            self, agent_id, organization_id, AgentStatus.SUSPENDED, _utcnow_naive
        )

    @checks_text(unknown=AGENT_KEYS, answer=no_agent)
    @writes(AGENT_STORE_UNAVAILABLE)
    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        return await change_status(
            self, agent_id, organization_id, AgentStatus.ACTIVE, _utcnow_naive
        )

    @unknown_for_unstorable(list)
    @reads(AGENT_STORE_UNAVAILABLE)
    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            statement = select(AgentModel)
            if organization_id is not None:
                statement = statement.where(AgentModel.operator_org_id == organization_id)
            if owner_user_id is not None:
                statement = statement.where(AgentModel.owner_user_id == owner_user_id)
            if agent_type is not None:
                statement = statement.where(AgentModel.agent_type == agent_type.value)
            if not include_revoked:
                statement = statement.where(AgentModel.status != AgentStatus.REVOKED.value)
            statement = statement.order_by(AgentModel.created_at.asc())
            models = (await session.execute(statement)).scalars().all()
            return [self._map_agent_model(model) for model in models]

    # -- delegation -----------------------------------------------------------------------------

    async def _resolve_and_validate_agent(
        self, agent_id: str, agent: AgentIdentity | None
    ) -> Result[AgentIdentity]:
        """The agent a delegation hands on to: the registry's whenever it holds the id (a
        supplied copy widens nothing of it: status, organization, scope ceiling and depth are
        the row's, though a copy the caller marks unusable is still refused), else the supplied
        one.

        Within a minting call the registry's answer is the chain read's (the same rows the chain
        was judged on); a replaced `get_agent` is asked instead, and must find that same
        registration. Called on its own, the registry is read through `get_agent`."""
        if agent is not None:
            if agent.id != agent_id:
                return Result.err_from_code(
                    ErrorCode.CONFIGURATION_ERROR,
                    f"agent_id='{agent_id}' does not match agent.id='{agent.id}'. When "
                    "supplying an AgentIdentity, ensure its id matches the agent_id argument "
                    "(pass the same value or omit agent_id inconsistency).",
                )
            refusal = agent_status_refusal(agent_id, agent)
            if refusal is not None:
                return refusal
        read = MINT_READ.get()
        if read is not None and read[0] != agent_id:
            read = None
        registered = None if read is None else read[1]
        if agent is not None and registered is None:
            resolved = agent
        else:
            if read is not None and rows_answer_lookups(self, NativeAgentMixin.get_agent):
                found = None if registered is None else self._map_agent_model(registered)
            else:
                found = await self.get_agent(agent_id)
            if found is None or (
                registered is not None and registration_stamp(found) != registered.stamp
            ):
                # Gone, or registered anew, since the chain was read: not the agent checked.
                return Result.err_from_code(
                    ErrorCode.AGENT_NOT_FOUND, AGENT_NOT_REGISTERED.format(agent_id=agent_id)
                )
            resolved = found
        refusal = agent_status_refusal(agent_id, resolved)
        return refusal if refusal is not None else Result.ok(resolved)

    @unavailable_on_outage("Agent store unavailable")
    async def create_delegation_token(
        self,
        principal_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        secret_key: str,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
        principal_scope: DelegationScope | None = None,
        *,
        agent: AgentIdentity | None = None,
    ) -> Result[DelegationToken]:
        refused = _refused_signing_key(secret_key)
        if refused is None:
            refused = unfit_delegation_text(agent_id, task, scope, principal_scope)
        if refused is not None:
            return refused
        decoded = self._decode_principal_token(principal_token, secret_key, principal_scope)
        if decoded.is_err:
            return Result.err(decoded.error)
        parent = decoded.value

        # Delegation tokens are bearer tokens: a principal bound to a proof key must not be
        # able to trade its binding away for one. The principal was verified just now, so its
        # own claims may be read to refuse.
        claims = read_unverified_claims(principal_token)
        bound = proof_bound_refusal(parent, claims)
        if bound is not None:
            return bound

        # A Keycloak session is not the store's to check; the refusal needs no read.
        unchecked = keycloak_session_refusal(claims, "Principal token")
        if unchecked is not None:
            return unchecked
        # The session the principal stands for: its own (a session token) or the one the
        # parent was minted from. The new token records it, so that it stops with it.
        session_id = principal_session_id(claims)
        checked = await check_parent_chain(self, parent, agent_id, agent, session_id)
        if checked.is_err:
            return Result.err(checked.error)
        registered, facts = checked.value
        # A chain begins, and each agent joins it, at the database's clock: the one that stamps
        # when a membership began, which validation compares with the chain's beginning.
        if "delegation_chain" not in (claims or {}):
            parent = {**parent, "chain": _begun_at(parent["chain"], facts.now)}

        # An agent supplied under the id of a registered one is that agent: the row decides
        # (a revoked agent cannot come back, nor a ceiling widen, by being supplied).
        reading = MINT_READ.set((agent_id, registered))
        try:
            resolved = await self._resolve_and_validate_agent(agent_id, agent)
        finally:
            MINT_READ.reset(reading)
        if resolved.is_err:
            return Result.err(resolved.error)
        target = resolved.value

        attenuation = self._validate_scope_attenuation(
            parent["scope"], scope, resource_constraint_validator
        )
        if attenuation.is_err:
            return Result.err(attenuation.error)

        extended = extend_chain(
            parent["chain"],
            parent.get("task_id"),
            parent.get("expires_at") or None,
            target,
            agent_id,
            task,
            scope,
            delegated_at=facts.now,
        )
        if extended.is_err:
            return Result.err(extended.error)
        chain, now, expires_at = extended.value
        # A supplied agent the registry does not hold is named in the token as the caller's, so
        # that validation accepts it without a row (and refuses any row registered later); a
        # registered agent never is, so its row going away (its owner deleted, say) stops the
        # token, and it is bound to its registration, which a new row of that id is not.
        from_caller = agent is not None and registered is None
        rebound = rebinding_refusal(parent, agent_id, None if from_caller else target)
        if rebound is not None:
            return rebound
        caller_agents = caller_agents_after(parent, agent_id, from_caller=from_caller)
        stamps = registrations_after(
            parent, agent_id, None if from_caller else registration_stamp(target)
        )
        # Passed only when there is something to say and the hook takes it, so an override
        # written without them keeps working (its tokens name no caller's agent, and bind their
        # agents by the time they joined the chain instead), except from a session.
        extra = _accepted(
            self._encode_delegation_jwt,
            {
                "caller_agents": caller_agents,
                "agent_registrations": stamps,
                "session_id": session_id,
            },
        )
        refused = _dropped_session(self, session_id, extra)
        if refused is not None:
            return refused
        token = self._encode_delegation_jwt(
            chain=chain,
            scope=scope,
            task=task,
            agent_id=agent_id,
            secret_key=secret_key,
            expires_at=expires_at,
            **extra,
        )
        # The rule validation applies to the root user's memberships, on the memberships as
        # they are now: a removal (and a re-adding) since the chain was read leaves no token
        # handed out dead.
        refused = await minted_membership_refusal(self, facts, chain)
        if refused is not None:
            return refused
        return Result.ok(
            DelegationToken(
                token=token,
                chain=chain,
                scope=scope,
                task=task,
                issued_at=now,
                expires_at=expires_at,
                agent_id=agent_id,
            )
        )

    @reads(AGENT_STORE_UNAVAILABLE)
    async def validate_delegation_token(
        self, token: str, secret_key: str
    ) -> Result[DelegationToken]:
        refused = _refused_signing_key(secret_key)
        if refused is not None:
            return refused
        decoded = self._decode_delegation_jwt(token, secret_key)
        if decoded.is_err:
            return Result.err(decoded.error)
        claims = decoded.value
        # A delegation token must expire; one without `exp` (from a replaced decoder, say) would
        # be valid for ever.
        exp = claims.get("exp")
        expires_at = _from_numeric_date(exp)
        if expires_at is None:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID,
                'Invalid delegation token: Token is missing the "exp" claim',
            )
        caller_agents = caller_agent_ids(claims)
        stamps = registration_stamps(claims)
        for name, value in ((CALLER_AGENTS_CLAIM, caller_agents), (REGISTRATIONS_CLAIM, stamps)):
            if value is None:
                return Result.err_from_code(
                    ErrorCode.DELEGATION_TOKEN_INVALID,
                    f"Invalid delegation token: malformed {name} claim",
                )
        try:
            session_id = minted_session(claims)
        except ValueError:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID,
                f"Invalid delegation token: malformed {SESSION_CLAIM} claim",
            )
        unchecked = keycloak_session_refusal(claims, "Invalid delegation token: it")
        if unchecked is not None:
            return unchecked
        chain = self._parse_chain_from_claims(claims)
        scope = self._parse_scope_from_claims(claims)
        bindings = AgentBindings.of(chain, caller_agents or (), stamps)
        refused_chain, facts = await judge_chain(
            self, chain, claims.get("sub"), bindings, session_id
        )
        if refused_chain is not None:
            return refused_chain
        task = TaskContext(
            id=claims.get("task_id", ""),
            purpose=claims.get("task_purpose", ""),
            data_sensitivity=claims.get("data_sensitivity", "standard"),
        )
        now = datetime.now(UTC)
        issued_at = _from_numeric_date(claims["iat"]) if "iat" in claims else now
        validated = DelegationToken(
            token=token,
            chain=chain,
            scope=scope,
            task=task,
            issued_at=issued_at or now,
            expires_at=expires_at,
            agent_id=claims.get("sub", ""),
        )
        rows_answer = rows_answer_lookups(self, NativeAgentMixin.get_agent)
        note_verified(verified_delegation(self, validated, bindings, facts, rows_answer))
        return Result.ok(validated)

    # -- hooks ----------------------------------------------------------------------------------

    def _validate_scope_attenuation(
        self,
        parent_scope: DelegationScope,
        child_scope: DelegationScope,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
    ) -> Result[None]:
        return validate_scope_attenuation(parent_scope, child_scope, resource_constraint_validator)

    def _decode_principal_token(
        self,
        token: str,
        secret_key: str,
        principal_scope: DelegationScope | None = None,
    ) -> Result[dict]:
        return decode_principal_token(token, secret_key, principal_scope=principal_scope)

    def _encode_delegation_jwt(
        self,
        chain: DelegationChain,
        scope: DelegationScope,
        task: TaskContext,
        agent_id: str,
        secret_key: str,
        expires_at: datetime,
        *,
        caller_agents: Iterable[str] = (),
        agent_registrations: Mapping[str, str] | None = None,
        session_id: str | None = None,
    ) -> str:
        return encode_delegation_jwt(
            chain=chain,
            scope=scope,
            task_id=task.id,
            task_purpose=task.purpose,
            data_sensitivity=task.data_sensitivity,
            agent_id=agent_id,
            secret_key=secret_key,
            expires_at=expires_at,
            caller_agents=caller_agents,
            agent_registrations=agent_registrations,
            session_id=session_id,
        )

    @staticmethod
    def _build_act_claim(chain: DelegationChain) -> dict:
        return build_act_claim(chain)

    def _decode_delegation_jwt(self, token: str, secret_key: str) -> Result[dict]:
        return decode_delegation_jwt(token, secret_key)

    @staticmethod
    def _parse_chain_from_claims(claims: DelegationJWTPayload | dict) -> DelegationChain:
        return parse_chain_from_claims(claims)

    @staticmethod
    def _parse_scope_from_claims(claims: DelegationJWTPayload | dict) -> DelegationScope:
        return parse_scope_from_claims(claims)

    # -- helpers --------------------------------------------------------------------------------

    @staticmethod
    def _slugify(name: str) -> str:
        slug = name.lower().strip()
        slug = _SLUG_DROP.sub("", slug)
        return _SLUG_JOIN.sub("-", slug)

    @staticmethod
    def _map_agent_model(model: AgentModel | StoredAgent) -> AgentIdentity:
        return AgentIdentity(
            id=model.id,
            name=model.name,
            agent_type=AgentType(model.agent_type),
            model=model.model,
            owner_user_id=model.owner_user_id,
            operator_org_id=model.operator_org_id,
            status=AgentStatus(model.status),
            max_delegation_depth=model.max_delegation_depth,
            allowed_scopes=(
                json.loads(model.allowed_scopes_json) if model.allowed_scopes_json else []
            ),
            metadata=json.loads(model.metadata_json) if model.metadata_json else {},
            created_at=_aware_utc(model.created_at),
            updated_at=_aware_utc(model.updated_at),
            revoked_at=_aware_utc(model.revoked_at),
        )


def _accepted(hook: Any, options: dict[str, Any]) -> dict[str, Any]:
    """The keyword options with something to say that `hook` takes by name."""
    try:
        parameters = inspect.signature(hook).parameters.values()
    except (TypeError, ValueError):
        return {}
    takes_any = any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters)
    names = {p.name for p in parameters}
    return {
        name: value for name, value in options.items() if value and (takes_any or name in names)
    }


def _dropped_session(
    provider: Any, session_id: str | None, options: Mapping[str, Any]
) -> Result[Any] | None:
    """The refusal of a token minted from a session (`session_id`) through an encoding hook
    that does not take it (`options` are those the hook takes): such a token would not name
    its session, and nothing else in it can tie it to the session, so it would outlive a
    sign-out. None when the token can name its session, or has none to name."""
    if not session_id or "session_id" in options:
        return None
    return Result.err_from_code(
        ErrorCode.CONFIGURATION_ERROR, _HOOK_DROPS_SESSION.format(provider=type(provider).__name__)
    )


def _from_numeric_date(value: Any) -> datetime | None:
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    try:
        return datetime.fromtimestamp(value, tz=UTC)
    except (OverflowError, OSError, ValueError):
        return None


PostgreSQLAgentMixin = NativeAgentMixin
