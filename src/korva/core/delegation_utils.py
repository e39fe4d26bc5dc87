"""Delegation tokens, principal tokens and scope attenuation.

A delegation token is an HS256 JWT whose issuer and audience are "korva" and whose `act` claim
nests the delegation chain; a principal token proves who starts (or continues) a chain. Signing,
verification and the registered-claim checks run in the native engine; this module builds and
reads the claims and turns every token rejection into a `Result`.

All functions are synchronous and stateless; nothing here logs or emits audit events.
"""

import calendar
from collections.abc import Iterable, Mapping
from datetime import UTC, datetime, timedelta
from typing import Any

from korva._engine import JoseError, jwt_decode, jwt_encode
from korva.core._delegation_rules import (
    CALLER_AGENTS_CLAIM,
    KEYCLOAK_SESSION_CLAIM,
    REGISTRATIONS_CLAIM,
    SESSION_CLAIM,
    caller_agent_ids,
    invalid_token_message,
    minted_session,
    registration_stamps,
)
from korva.core.constraint_validators import ResourceConstraintValidator
from korva.core.types._attenuation import may_hand_down
from korva.core.types.delegation import (
    DelegationChain,
    DelegationJWTPayload,
    DelegationLink,
    DelegationScope,
    PrincipalType,
)
from korva.core.types.result import ErrorCode, Result

__all__ = [
    "OIDC_PROFILE_CLAIMS",
    "build_act_claim",
    "decode_delegation_jwt",
    "decode_principal_token",
    "encode_delegation_jwt",
    "extract_profile_from_claims",
    "mint_principal_jwt",
    "parse_chain_from_claims",
    "parse_scope_from_claims",
    "validate_scope_attenuation",
]

_ALGORITHM = "HS256"
_ISSUER = "korva"
_AUDIENCE = "korva"

# How far a principal or delegation token's `iat` (and `nbf`) may lie ahead of this worker's
# clock: the worker that minted it may run ahead of this one (machines kept by NTP differ by
# milliseconds). A token issued further ahead is refused; its expiry gains nothing.
CLOCK_SKEW_LEEWAY_SECONDS = 5

OIDC_PROFILE_CLAIMS = frozenset(
    {
        "name",
        "given_name",
        "family_name",
        "nickname",
        "preferred_username",
        "email",
        "email_verified",
        "picture",
        "locale",
        "zoneinfo",
    }
)

# The delegation token's own claims; a minted principal token never carries a caller's claim of
# these names, so it can never be read as a delegation token, nor name an agent as the caller's
# or bind one to a registration.
_RESERVED_JWT_CLAIMS = frozenset(
    {
        "sub",
        "iss",
        "aud",
        "iat",
        "exp",
        "task_id",
        "task_purpose",
        "data_sensitivity",
        "scope",
        "resource_constraints",
        "max_actions",
        "act",
        "delegation_chain",
        CALLER_AGENTS_CLAIM,
        REGISTRATIONS_CLAIM,
    }
)

# Engine failure kinds that mean "not a decodable signed JWT" (as opposed to a token that was
# read but refused by a claim or algorithm check).
_UNDECODABLE = frozenset({"invalid_input", "invalid_signature"})

_PRINCIPAL_HINT = (
    "Expected a signed JWT: either a user session token (for the first delegation in a chain) "
    "or an existing delegation token (for sub-delegation). Raw user ids, API keys, or empty "
    "strings are not valid principal tokens."
)


def _numeric_date(moment: datetime) -> int:
    """Whole seconds since the epoch, fraction dropped; a naive datetime counts as UTC."""
    return calendar.timegm(moment.utctimetuple())


def _from_numeric_date(value: Any) -> datetime | None:
    try:
        return datetime.fromtimestamp(value, tz=UTC)
    except (OverflowError, OSError, ValueError):
        return None


def build_act_claim(chain: DelegationChain) -> dict:
    """The nested actor claim: the root innermost, the agent's delegator outermost."""
    links = chain.links
    if len(links) <= 1:
        return {}
    act: dict[str, Any] = {"sub": links[0].principal_id}
    for link in links[1:-1]:
        act = {"sub": link.principal_id, "act": act}
    return act


def _chain_entry(link: DelegationLink) -> dict[str, Any]:
    entry: dict[str, Any] = {
        "principal_id": link.principal_id,
        "principal_type": link.principal_type.value,
        "delegated_at": link.delegated_at.isoformat(),
        "scopes": link.scope.scopes,
    }
    if link.profile is not None:
        entry["profile"] = link.profile
    return entry


def encode_delegation_jwt(
    chain: DelegationChain,
    scope: DelegationScope,
    task_id: str,
    task_purpose: str,
    data_sensitivity: str,
    agent_id: str,
    secret_key: str,
    expires_at: datetime,
    *,
    caller_agents: Iterable[str] = (),
    agent_registrations: Mapping[str, str] | None = None,
    session_id: str | None = None,
    keycloak_session_id: str | None = None,
) -> str:
    """Sign a delegation token for `agent_id` over `chain` with the granted `scope`.

    `caller_agents` names the agents of the chain that came from the caller's own catalogue
    instead of the provider's registry, `agent_registrations` binds each registered agent of
    the chain to the registration it was minted against, and `session_id` names the korva
    session the chain was started from (`keycloak_session_id` the Keycloak session); when there
    are any they follow the other claims.
    """
    now = datetime.now(UTC)
    act = build_act_claim(chain)
    delegation_chain = [_chain_entry(link) for link in chain.links]
    payload: dict[str, Any] = {
        "sub": agent_id,
        "iss": _ISSUER,
        "aud": _AUDIENCE,
        "iat": _numeric_date(now),
        "exp": _numeric_date(expires_at),
        "task_id": task_id,
        "task_purpose": task_purpose,
        "data_sensitivity": data_sensitivity,
        "scope": scope.scopes,
        "resource_constraints": scope.resource_constraints,
        "max_actions": scope.max_actions,
        "act": act,
        "delegation_chain": delegation_chain,
    }
    named = list(dict.fromkeys(caller_agents))
    if named:
        payload[CALLER_AGENTS_CLAIM] = named
    if agent_registrations:
        payload[REGISTRATIONS_CLAIM] = dict(agent_registrations)
    if session_id:
        payload[SESSION_CLAIM] = session_id
    if keycloak_session_id:
        payload[KEYCLOAK_SESSION_CLAIM] = keycloak_session_id
    return jwt_encode(payload, secret_key, _ALGORITHM)


def decode_delegation_jwt(token: str, secret_key: str) -> Result[dict]:
    """Verify a delegation token and return its claims.

    The signature, the audience "korva" and the expiry are checked; a token without `exp` or
    without a `delegation_chain` claim is refused.
    """
    try:
        payload = jwt_decode(
            token,
            secret_key,
            [_ALGORITHM],
            audience=_AUDIENCE,
            require=("exp", "delegation_chain"),
            skew=CLOCK_SKEW_LEEWAY_SECONDS,
        )
    except JoseError as exc:
        if exc.kind == "expired":
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_EXPIRED, "Delegation token expired."
            )
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID, invalid_token_message(str(exc))
        )
    return Result.ok(payload)


def parse_chain_from_claims(claims: DelegationJWTPayload | dict) -> DelegationChain:
    """Rebuild the delegation chain from a token's claims (per-link scopes only)."""
    links = [
        DelegationLink(
            principal_id=entry["principal_id"],
            principal_type=PrincipalType(entry["principal_type"]),
            delegated_at=datetime.fromisoformat(entry["delegated_at"]),
            scope=DelegationScope(scopes=entry.get("scopes", [])),
            profile=entry.get("profile"),  # type: ignore[arg-type]  # validated by the record
        )
        for entry in claims.get("delegation_chain", [])
    ]
    return DelegationChain(links=links, task_id=claims.get("task_id", ""))


def parse_scope_from_claims(claims: DelegationJWTPayload | dict) -> DelegationScope:
    """Rebuild the granted scope from a token's claims."""
    return DelegationScope(
        scopes=claims.get("scope", []),
        resource_constraints=claims.get("resource_constraints", {}),
        max_actions=claims.get("max_actions"),
    )


def mint_principal_jwt(
    sub: str,
    secret_key: str,
    ttl_seconds: int = 60,
    extra_claims: dict[str, Any] | None = None,
) -> str:
    """Sign a short-lived principal token for `sub`, to be used once to start a delegation.

    Extra claims named like a delegation token's claims are dropped.
    """
    now = datetime.now(UTC)
    payload: dict[str, Any] = {
        name: value
        for name, value in (extra_claims or {}).items()
        if name not in _RESERVED_JWT_CLAIMS
    }
    payload["sub"] = sub
    payload["iat"] = _numeric_date(now)
    payload["exp"] = _numeric_date(now + timedelta(seconds=ttl_seconds))
    return jwt_encode(payload, secret_key, _ALGORITHM)


def extract_profile_from_claims(claims: dict[str, Any]) -> dict[str, Any] | None:
    """The OpenID Connect profile claims present in `claims`, or None when there are none."""
    profile = {name: claims[name] for name in OIDC_PROFILE_CLAIMS if name in claims}
    return profile or None


_MALFORMED_DELEGATION_MESSAGE = "Invalid token: malformed delegation_chain or scope claim"


def _invalid(message: str) -> Result[dict]:
    return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, message)


def decode_principal_token(
    token: str,
    secret_key: str,
    principal_scope: DelegationScope | None = None,
) -> Result[dict]:
    """Read a principal token (a user token or a delegation token) into the chain, scope, task
    and expiry that a new delegation extends.

    A delegation token that names agents of its chain as the caller's own hands them on under
    "caller_agents" (a set of ids), the registrations it binds its agents to under
    "agent_registrations" (id -> stamp), and the session it was minted from under "sid" (a
    Keycloak session under "keycloak_sid"), so the new token names and binds them too.
    """
    try:
        payload = jwt_decode(
            token, secret_key, [_ALGORITHM], verify_aud=False, skew=CLOCK_SKEW_LEEWAY_SECONDS
        )
    except JoseError as exc:
        if exc.kind == "expired":
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_EXPIRED, "Principal token expired."
            )
        if exc.kind in _UNDECODABLE:
            return _invalid(f"Invalid principal token ({exc}). {_PRINCIPAL_HINT}")
        return _invalid(f"Invalid token: {exc}")

    exp = payload.get("exp")
    expires_at = None if exp is None else _from_numeric_date(exp)
    if exp is not None and expires_at is None:
        return _invalid("Invalid token: Expiration Time claim (exp) is out of range")

    if "delegation_chain" in payload:
        issuer = payload.get("iss")
        if issuer != _ISSUER:
            return _invalid(
                f"Invalid issuer for delegation token: expected '{_ISSUER}', got '{issuer}'."
            )
        # A delegation token must expire; one without `exp` cannot extend a chain.
        if expires_at is None:
            return _invalid('Invalid token: Token is missing the "exp" claim')
        caller_agents = caller_agent_ids(payload)
        stamps = registration_stamps(payload)
        try:
            chain = parse_chain_from_claims(payload)
            scope = parse_scope_from_claims(payload)
        except (TypeError, KeyError, ValueError, AttributeError):
            # Signed but malformed (pydantic's ValidationError is a ValueError): no chain can
            # be extended from it.
            return _invalid(_MALFORMED_DELEGATION_MESSAGE)
        if caller_agents is None:
            return _invalid(f"Invalid token: malformed {CALLER_AGENTS_CLAIM} claim")
        if stamps is None:
            return _invalid(f"Invalid token: malformed {REGISTRATIONS_CLAIM} claim")
        sessions: dict[str, str] = {}
        for claim in (SESSION_CLAIM, KEYCLOAK_SESSION_CLAIM):
            try:
                named = minted_session(payload, claim)
            except ValueError:
                return _invalid(f"Invalid token: malformed {claim} claim")
            if named is not None:
                sessions[claim] = named
        parent: dict[str, Any] = {
            "chain": chain,
            "scope": scope,
            "task_id": payload.get("task_id"),
            "expires_at": expires_at,
        }
        if caller_agents:
            parent[CALLER_AGENTS_CLAIM] = caller_agents
        if stamps:
            parent[REGISTRATIONS_CLAIM] = stamps
        parent.update(sessions)
        return Result.ok(parent)

    for reserved in (CALLER_AGENTS_CLAIM, REGISTRATIONS_CLAIM):
        if reserved in payload:
            # Only a delegation token may say where its agents came from; a principal token
            # saying so must not start a chain (minted principal tokens never can).
            return _invalid(f"Invalid token: a principal token may not carry '{reserved}'.")
    user_id = payload["sub"] if "sub" in payload else payload.get("user_id")
    # The engine already refuses a `sub` that is not text; a `user_id` of another type names no
    # principal either.
    if not isinstance(user_id, str) or not user_id:
        return _invalid("Principal token missing 'sub' claim.")
    user_scope = principal_scope if principal_scope is not None else DelegationScope(scopes=["*"])
    link = DelegationLink(
        principal_id=user_id,
        principal_type=PrincipalType.USER,
        delegated_at=datetime.now(UTC),
        scope=user_scope,
        profile=extract_profile_from_claims(payload),
    )
    return Result.ok(
        {
            "chain": DelegationChain(links=[link], task_id=""),
            "scope": user_scope,
            "task_id": None,
            "expires_at": expires_at,
        }
    )


_NO_VALIDATOR_MESSAGE = (
    "Parent has resource_constraints but no validator registered on IAMGateway. Register a "
    "resource_constraint_validator (e.g., identity_constraint_validator for strict "
    "pass-through) to enforce constraint attenuation."
)


def validate_scope_attenuation(
    parent_scope: DelegationScope,
    child_scope: DelegationScope,
    resource_constraint_validator: ResourceConstraintValidator | None = None,
) -> Result[None]:
    """Check that the child scope only narrows the parent: scopes, action budget, constraints."""
    # A requested wildcard passes only under "*" or the identical wildcard; a concrete scope
    # follows the wildcard matcher (so "*:*" cannot hand down "calendar:*").
    escalated = [s for s in child_scope.scopes if not may_hand_down(parent_scope.scopes, s)]
    if escalated:
        return Result.err_from_code(
            ErrorCode.SCOPE_ESCALATION_DENIED,
            f"Scope escalation denied: {escalated} not in parent scopes {parent_scope.scopes}.",
            details={
                "denied_scopes": sorted(escalated),
                "parent_scopes": sorted(parent_scope.scopes),
            },
        )

    parent_budget = parent_scope.max_actions
    if parent_budget is not None:
        child_budget = child_scope.max_actions
        if child_budget is None:
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                f"Action budget required: parent has budget of {parent_budget} "
                "but child has no limit.",
            )
        if child_budget > parent_budget:
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                f"Action budget escalation: child {child_budget} > parent {parent_budget}.",
            )

    if parent_scope.resource_constraints:
        if resource_constraint_validator is None:
            return Result.err_from_code(
                ErrorCode.RESOURCE_CONSTRAINT_VIOLATION, _NO_VALIDATOR_MESSAGE
            )
        result = resource_constraint_validator(
            parent_scope.resource_constraints, child_scope.resource_constraints
        )
        if result.is_err:
            return result

    return Result.ok(None)
