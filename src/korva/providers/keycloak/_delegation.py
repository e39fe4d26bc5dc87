"""Delegation tokens over Keycloak, rooted in the library's own tokens or in Keycloak access tokens.

Delegation tokens are always the library's own HS256 JWTs, signed with the caller's ``secret_key``,
so their signatures are checked without Keycloak; each agent client of a chain is bound in the token
to the client it was (Keycloak's own id of it), which the integrations hold against the client they
find under that ``clientId``. A token minted from a Keycloak access token names the Keycloak session
the access token was issued in, as does every token handed on from it, and acts only while Keycloak
still lists that session among its user's and the user is enabled: minting, handing on and
validating such a token each ask Keycloak's Admin interface for the user's sessions and the user,
at once. A token minted from a korva session (by the native provider) stops with that session,
which only the native store can tell: such a token is refused here, never taken as live, and so is
the session's own token given as a principal. A principal bound to a proof-of-possession key (a
DPoP-bound Keycloak access token, or a korva token carrying `cnf`) mints nothing, as on the native
provider.
"""

from __future__ import annotations

import asyncio
from collections.abc import Mapping
from contextvars import ContextVar
from dataclasses import dataclass
from datetime import UTC, datetime
from typing import Any

from korva._engine import JoseError, jwt_header
from korva.core._delegation_rules import (
    KEYCLOAK_SESSION_CLAIM,
    SESSION_CLAIM,
    SESSION_ENDED_MSG,
    agent_status_refusal,
    caller_agents_after,
    extend_chain,
    is_session_token,
    minted_session,
    proof_bound_refusal,
    rebinding_refusal,
    registration_stamp,
    registrations_after,
)
from korva.core._token_claims import read_unverified_claims
from korva.core.constraint_validators import ResourceConstraintValidator
from korva.core.delegation_utils import (
    decode_delegation_jwt,
    decode_principal_token,
    encode_delegation_jwt,
    extract_profile_from_claims,
    parse_chain_from_claims,
    parse_scope_from_claims,
    validate_scope_attenuation,
)
from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.agent import AgentIdentity
from korva.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from korva.core.types.result import ErrorCode, Result
from korva.providers.keycloak._agent_registry import KeycloakAgentRegistry, agent_client_of
from korva.providers.keycloak._answers import read_session_ids, read_user_enabled

_KORVA_JWT_ALG = "HS256"
_INITIAL_CHAIN_MAX_DEPTH = 5
_PRINCIPAL_TOKEN_REJECTED_MSG = (
    "Principal token rejected: it is neither a valid Korva JWT nor an active Keycloak access "
    "token. Expected either a Korva session/delegation JWT (HS256, signed with the shared "
    "secret_key) or a live Keycloak access token."
)

# A token minted from a korva session acts only while that session is live, which only the
# native store can tell.
_UNCHECKED_SESSION_MSG = "{what} was minted from a korva session, which this provider cannot check."
_SESSION_PRINCIPAL_MSG = (
    "Principal token is a korva session token, whose session this provider cannot check."
)
# A Keycloak session is checked through the Admin interface, which needs its credentials.
_NO_ADMIN_MSG = (
    "{what} names a Keycloak session, which this provider cannot check without admin credentials."
)
_USER_DISABLED_MSG = "Principal user is disabled."
_SESSION_CHECK_FAILED = (
    "Failed to check the principal session: Keycloak's Admin interface is unavailable."
)

# The claims that name the Keycloak session a token was issued in: `sid`, and `session_state` of
# the versions that wrote no `sid` into access tokens.
_KEYCLOAK_SESSION_CLAIMS = ("sid", "session_state")


def keycloak_session_of(payload: Mapping[str, Any]) -> str | None:
    """The Keycloak session an introspected token was issued in, None when it names none."""
    for claim in _KEYCLOAK_SESSION_CLAIMS:
        value = payload.get(claim)
        if isinstance(value, str) and value:
            return value
    return None


def is_offline_token(payload: Mapping[str, Any]) -> bool:
    """Whether an introspected token belongs to an offline session: Keycloak issues those for
    the `offline_access` scope, and names it in the token's scope."""
    scope = payload.get("scope")
    return isinstance(scope, str) and "offline_access" in scope.split()


@dataclass
class _MintLookup:
    """What the resolution hook's look-up of `agent_id` found within one minting call (`done`
    once it looked)."""

    agent_id: str
    done: bool = False
    found: AgentIdentity | None = None


# Set by the minting call around the resolution hook, whose listed parameters and result leave no
# room for the client it found.
_MINT_LOOKUP: ContextVar[_MintLookup | None] = ContextVar(
    "korva_keycloak_mint_lookup", default=None
)


class KeycloakDelegationMixin(KeycloakAgentRegistry):
    """Delegation over the agent registry, for a host that provides `_client` and `config`."""

    # --- delegation ------------------------------------------------------------------------

    async def _resolve_and_validate_agent(
        self, agent_id: str, agent: AgentIdentity | None
    ) -> Result[AgentIdentity]:
        """The agent a delegation hands on to: the agent client of that id whenever Keycloak has
        one (a supplied copy widens nothing of it, though a copy the caller marks unusable is
        still refused), else the supplied agent. Within a minting call, what the look-up found
        is handed to the mint, which binds the token to it."""
        if agent is not None:
            if agent.id != agent_id:
                return Result.err_from_code(
                    ErrorCode.CONFIGURATION_ERROR,
                    f"agent_id='{agent_id}' does not match agent.id='{agent.id}'.",
                )
            supplied_refusal = agent_status_refusal(agent_id, agent)
            if supplied_refusal is not None:
                return supplied_refusal
        registered = await self.get_agent(agent_id)
        lookup = _MINT_LOOKUP.get()
        if lookup is not None and lookup.agent_id == agent_id:
            lookup.found, lookup.done = registered, True
        resolved = registered if registered is not None else agent
        if resolved is None:
            return Result.err_from_code(ErrorCode.AGENT_NOT_FOUND, f"Agent '{agent_id}' not found.")
        refusal = agent_status_refusal(agent_id, resolved)
        return refusal if refusal is not None else Result.ok(resolved)

    @staticmethod
    def _is_korva_signed_jwt(token: str) -> bool:
        """Whether the token's unverified header names HS256: routing only, it grants nothing."""
        try:
            header = jwt_header(token)
        except (JoseError, TypeError):
            return False
        return header.get("alg") == _KORVA_JWT_ALG

    async def _decode_principal_token_async(
        self, token: str, secret_key: str, principal_scope: DelegationScope | None = None
    ) -> Result[dict[str, Any]]:
        decoded = decode_principal_token(token, secret_key, principal_scope=principal_scope)
        if decoded.is_ok:
            # Verified just now, so its claims may be read. A principal bound to a proof key
            # would trade its binding away for a bearer token, as on the native provider. A
            # session's token acts only while its session is live, which only the native store
            # can tell; a token minted from it here would name no session and outlive the
            # sign-out.
            claims = read_unverified_claims(token) or {}
            bound = proof_bound_refusal(decoded.value, claims)
            if bound is not None:
                return bound
            if is_session_token(claims):
                return Result.err_from_code(
                    ErrorCode.DELEGATION_TOKEN_INVALID, _SESSION_PRINCIPAL_MSG
                )
            return decoded
        # A token claiming HS256 keeps its verdict (forged or expired tokens never reach
        # Keycloak); only a token that cannot be the library's own is introspected.
        if self._is_korva_signed_jwt(token):
            return decoded
        if not token or not token.strip():
            return decoded
        return await self._principal_context_from_keycloak(token, principal_scope)

    async def _principal_context_from_keycloak(
        self, access_token: str, principal_scope: DelegationScope | None = None
    ) -> Result[dict[str, Any]]:
        try:
            response = await self._client.find_active_token(access_token)
        except ProviderUnavailableError:
            # The token was not judged: no refusal the caller would act on.
            return Result.err_from_code(
                ErrorCode.PROVIDER_UNAVAILABLE,
                "Failed to check the principal token: Keycloak's token introspection is "
                "unavailable.",
            )
        if not isinstance(response, Mapping) or response.get("active") is not True:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID, _PRINCIPAL_TOKEN_REJECTED_MSG
            )
        agent_client = agent_client_of(response)
        if agent_client is not None:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID,
                f"Keycloak token was issued to agent client '{agent_client}'; an agent's own "
                "token cannot root a delegation chain.",
            )
        # A DPoP-bound access token (Keycloak's introspection names its key in `cnf`) is usable
        # only with a proof of that key; a delegation token is a bearer token.
        bound = proof_bound_refusal(response)
        if bound is not None:
            return bound
        sub = response.get("sub")
        if not sub:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID,
                "Keycloak token is active but carries no 'sub' claim; cannot root a delegation "
                "chain.",
            )
        user_scope = (
            principal_scope if principal_scope is not None else DelegationScope(scopes=["*"])
        )
        link = DelegationLink(
            principal_id=str(sub),
            principal_type=PrincipalType.USER,
            delegated_at=datetime.now(UTC),
            scope=user_scope,
            profile=extract_profile_from_claims(dict(response)),
        )
        exp = response.get("exp")
        expires_at = None
        if isinstance(exp, int | float) and not isinstance(exp, bool):
            try:
                expires_at = datetime.fromtimestamp(exp, UTC)
            except (OverflowError, OSError, ValueError):
                expires_at = None
        context: dict[str, Any] = {
            "chain": DelegationChain(links=[link], task_id="", max_depth=_INITIAL_CHAIN_MAX_DEPTH),
            "scope": user_scope,
            "task_id": None,
            "expires_at": expires_at,
        }
        # The session the token was issued in: the chain acts only while it lasts. A token of
        # no session (a service account's) has no sign-out to end it, and lasts until it expires.
        session_id = keycloak_session_of(response)
        if session_id is not None:
            context[KEYCLOAK_SESSION_CLAIM] = session_id
        return Result.ok(context)

    async def _keycloak_session_refusal(
        self, session_id: str, chain: DelegationChain, what: str
    ) -> Result[Any] | None:
        """The refusal of a chain whose Keycloak session has ended, or whose root user Keycloak
        has disabled or no longer has (None while Keycloak lists the session among the sessions
        of the chain's root user, and that user is enabled), with two calls to the Admin
        interface made at once: the user's sessions and the user.

        Without admin credentials it cannot be checked: refused, as a korva session is. When
        the Admin interface could not be asked, ProviderUnavailableError: the session is not
        known to have ended, nor to last. Keycloak lists a user's regular sessions there; an
        access token refreshed from an offline token whose regular session has ended names a
        session it does not list, and is refused."""
        if not self._client.has_admin_credentials():
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID, _NO_ADMIN_MSG.format(what=what)
            )
        root = chain.links[0] if chain.links else None
        if root is None or root.principal_type != PrincipalType.USER:
            return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, SESSION_ENDED_MSG)
        # Keycloak still lists the sessions of a user it disabled: the user is read beside them,
        # at once, so the check waits for one answer's time.
        sessions, user = await asyncio.gather(
            self._client.find_user_sessions(root.principal_id),
            self._client.find_user_by_id(root.principal_id),
            return_exceptions=True,
        )
        for answer in (sessions, user):
            if isinstance(answer, BaseException) and not isinstance(
                answer, ProviderUnavailableError
            ):
                raise answer
        # An answer that the chain is over stands even when the other could not be had.
        if isinstance(user, dict) and not read_user_enabled(user):
            return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, _USER_DISABLED_MSG)
        if isinstance(sessions, list) and session_id not in read_session_ids(sessions):
            return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, SESSION_ENDED_MSG)
        if user is None:
            return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, SESSION_ENDED_MSG)
        for answer in (sessions, user):
            if isinstance(answer, BaseException):
                raise answer
        return None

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
        parent = await self._decode_principal_token_async(
            principal_token, secret_key, principal_scope=principal_scope
        )
        if parent.is_err:
            return Result.err(parent.error)
        context = parent.value
        if SESSION_CLAIM in context:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID,
                _UNCHECKED_SESSION_MSG.format(what="Principal token"),
            )
        # The Keycloak session of the principal (an access token's, or the one a parent token
        # was minted from) must last: the new token names it too, and stops with it.
        keycloak_session = context.get(KEYCLOAK_SESSION_CLAIM)
        if keycloak_session is not None:
            try:
                ended = await self._keycloak_session_refusal(
                    keycloak_session, context["chain"], "Principal token"
                )
            except ProviderUnavailableError:
                return Result.err_from_code(ErrorCode.PROVIDER_UNAVAILABLE, _SESSION_CHECK_FAILED)
            if ended is not None:
                return Result.err(ended.error)

        lookup = _MintLookup(agent_id)
        looking = _MINT_LOOKUP.set(lookup)
        try:
            resolved = await self._resolve_and_validate_agent(agent_id, agent)
        finally:
            _MINT_LOOKUP.reset(looking)
        if resolved.is_err:
            return Result.err(resolved.error)
        the_agent = resolved.value
        # The token is bound to the agent client of that id, or names the agent as the caller's
        # when Keycloak has none. A replaced hook that did not look the client up leaves that to
        # be read here.
        registered = lookup.found if lookup.done else await self.get_agent(agent_id)
        from_caller = registered is None
        # Earlier agents of the chain are not looked up, but the one handed on to is: an id the
        # chain holds already must still be the registration the parent binds it to.
        rebound = rebinding_refusal(context, agent_id, registered)
        if rebound is not None:
            return Result.err(rebound.error)

        attenuation = validate_scope_attenuation(
            context["scope"], scope, resource_constraint_validator
        )
        if attenuation.is_err:
            return Result.err(attenuation.error)

        extended = extend_chain(
            context["chain"],
            context.get("task_id"),
            context.get("expires_at"),
            the_agent,
            agent_id,
            task,
            scope,
        )
        if extended.is_err:
            return Result.err(extended.error)
        chain, now, expires_at = extended.value
        token = encode_delegation_jwt(
            chain=chain,
            scope=scope,
            task_id=task.id,
            task_purpose=task.purpose,
            data_sensitivity=task.data_sensitivity,
            agent_id=agent_id,
            secret_key=secret_key,
            expires_at=expires_at,
            # A supplied agent that Keycloak lacks is named as the caller's, so the integrations'
            # check of the token's agent accepts it without a client (and refuses a client of
            # that id made later); an agent client is bound to the client it is.
            caller_agents=caller_agents_after(context, agent_id, from_caller=from_caller),
            agent_registrations=registrations_after(
                context, agent_id, None if registered is None else registration_stamp(registered)
            ),
            keycloak_session_id=keycloak_session,
        )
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

    async def validate_delegation_token(
        self, token: str, secret_key: str
    ) -> Result[DelegationToken]:
        """The token's verified claims as a `DelegationToken`. A token that names a Keycloak
        session is valid only while Keycloak lists that session (one call to its Admin
        interface); one that names none (minted from no session, or before tokens named one)
        is checked without Keycloak. When the Admin interface could not be asked this raises
        ProviderUnavailableError, as a store that cannot be read does: it is no refusal."""
        # The decoder refuses a token without "exp" (DELEGATION_TOKEN_INVALID).
        decoded = decode_delegation_jwt(token, secret_key)
        if decoded.is_err:
            return Result.err(decoded.error)
        claims = decoded.value
        if SESSION_CLAIM in claims:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID,
                "Invalid delegation token: " + _UNCHECKED_SESSION_MSG.format(what="it"),
            )
        try:
            keycloak_session = minted_session(claims, KEYCLOAK_SESSION_CLAIM)
        except ValueError:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID,
                f"Invalid delegation token: malformed {KEYCLOAK_SESSION_CLAIM} claim",
            )
        chain = parse_chain_from_claims(claims)
        if keycloak_session is not None:
            ended = await self._keycloak_session_refusal(
                keycloak_session, chain, "Invalid delegation token: it"
            )
            if ended is not None:
                return Result.err(ended.error)
        now = datetime.now(UTC)
        iat = claims.get("iat")
        return Result.ok(
            DelegationToken(
                token=token,
                chain=chain,
                scope=parse_scope_from_claims(claims),
                task=TaskContext(
                    id=claims.get("task_id", ""),
                    purpose=claims.get("task_purpose", ""),
                    data_sensitivity=claims.get("data_sensitivity", "standard"),
                ),
                issued_at=datetime.fromtimestamp(iat, UTC) if iat is not None else now,
                expires_at=datetime.fromtimestamp(claims["exp"], UTC),
                agent_id=claims.get("sub", ""),
            )
        )
