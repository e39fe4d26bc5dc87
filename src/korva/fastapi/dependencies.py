"""FastAPI dependencies: current user, role and permission gates, API keys and agents.

Two configurations live side by side and never consult each other: the process-wide
registration made with `set_iam_gateway` (read by the module-level dependencies and the denial
auditing) and the application state (`app.state.iam_gateway`, `app.state.default_organization_id`),
read by `IAMDependencies` and the DPoP dependencies of `korva.fastapi.dpop`.

Every failure is raised as an exception of the `KORVAError` hierarchy; the handlers of
`korva.fastapi.exception_handlers` turn them into HTTP answers. A check that failed with an
error that is not korva's judged nothing: it is raised as `ProviderUnavailableError` (503). Credentials come from request
headers only, never from cookies.
"""

import logging
import warnings
from collections.abc import Callable, Coroutine
from typing import Any

from fastapi import Header, Request

from korva.core._acting_agent import ActingAgent, acting_agent
from korva.core._delegation_rules import invalid_token_message, stored_agent_refusal
from korva.core._gateway._base import checked, outage_in
from korva.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    PermissionDeniedError,
)
from korva.core.gateway import IAMGateway
from korva.core.roles.standard import StandardRole
from korva.core.scope_utils import is_permitted
from korva.core.types.agent import AgentIdentity
from korva.core.types.api_key import ApiKeyIdentity, ApiKeyTier, KeyBindingMode
from korva.core.types.audit import create_permission_denied_event
from korva.core.types.delegation import ConstraintValue, DelegationChain, DelegationToken
from korva.core.types.user import User

logger = logging.getLogger(__name__)

_gateway_instance: IAMGateway | None = None
_default_organization_id: str | None = None

_NO_DELEGATION_TOKEN_MSG = "No delegation token provided (X-Delegation-Token header)"
_AUTH_SCHEMES = frozenset({"bearer", "dpop"})
# What the dependencies check, as the line logged for an error nobody expected names it.
_SESSION_CHECK = "a session check"
_DELEGATION_CHECK = "a delegation token check"


# ---------------------------------------------------------------------------------- registry


def set_iam_gateway(gateway: IAMGateway, default_organization_id: str | None = None) -> None:
    """Register the gateway (and the default organization) for the module-level dependencies."""
    global _gateway_instance, _default_organization_id
    _gateway_instance = gateway
    _default_organization_id = default_organization_id


def get_iam_gateway() -> IAMGateway:
    if _gateway_instance is None:
        raise ConfigurationError(
            "IAMGateway not configured. Call set_iam_gateway() during app startup."
        )
    return _gateway_instance


def get_default_organization_id() -> str | None:
    return _default_organization_id


def reset_global_state() -> None:
    """Clear the registration, for example between the test cases of an application."""
    global _gateway_instance, _default_organization_id
    _gateway_instance = None
    _default_organization_id = None


def _resolve_organization_id(organization_id: str | None) -> str:
    if organization_id is not None:
        return organization_id
    if _default_organization_id is not None:
        return _default_organization_id
    raise ConfigurationError(
        "organization_id is required. Either pass it explicitly or configure a "
        "default_organization_id when calling set_iam_gateway()."
    )


def _extract_token_from_header(authorization: str | None) -> str | None:
    if authorization is None:
        return None
    parts = authorization.split()
    if len(parts) != 2:
        return None
    scheme, token = parts
    return token if scheme.lower() in _AUTH_SCHEMES else None


def _extract_api_key_from_header(x_api_key: str | None) -> str | None:
    if x_api_key is None or not x_api_key.strip():
        return None
    return x_api_key


def get_gateway_from_request(request: Request) -> IAMGateway:
    gateway = getattr(request.app.state, "iam_gateway", None)
    if gateway is None:
        raise ConfigurationError(
            "IAMGateway not configured in app.state. Set app.state.iam_gateway during startup."
        )
    return gateway


def get_org_id_from_request(request: Request) -> str | None:
    return getattr(request.app.state, "default_organization_id", None)


def _request_organization_id(request: Request, organization_id: str | None) -> str:
    """The organization named by the caller, else the application's default."""
    org_id = organization_id or get_org_id_from_request(request)
    if org_id is None:
        raise ConfigurationError(
            "organization_id is required. Pass it explicitly or configure "
            "app.state.default_organization_id during startup."
        )
    return org_id


# ---------------------------------------------------------------------------------- current user


async def get_current_user(
    authorization: str | None = Header(default=None),
    organization_id: str | None = None,
) -> User:
    gateway = get_iam_gateway()
    org_id = _resolve_organization_id(organization_id)
    token = _extract_token_from_header(authorization)
    if token is None:
        raise AuthenticationError("Missing or invalid authorization header")
    result = await checked(
        gateway.validate_session(token, organization_id=org_id), logger, _SESSION_CHECK
    )
    if result.is_err:
        raise AuthenticationError(result.error.message)
    return result.unwrap()


async def get_current_user_optional(
    authorization: str | None = Header(default=None),
    organization_id: str | None = None,
) -> User | None:
    try:
        return await get_current_user(authorization, organization_id)
    except (AuthenticationError, ConfigurationError):
        return None


# ---------------------------------------------------------------------------------- denial audit


def _audit_permission_denied(
    user_id: str, permission: str, organization_id: str | None = None
) -> None:
    """Record a permission-denied event; best effort, never fails the refusing gate."""
    try:
        gateway = get_iam_gateway()
        event = create_permission_denied_event(user_id=user_id, permission=permission)
        if organization_id is not None:
            event.organization_id = organization_id
        gateway._emit_audit_event(event)
    except ConfigurationError:
        logger.debug(
            "No IAMGateway configured; skipping permission-denied audit event for user %s",
            user_id,
        )
    except Exception:
        logger.exception("Failed to record permission-denied audit event for user %s", user_id)


def _api_key_actor(identity: Any) -> str:
    # Platform and organization keys have no owning user: the key id is their only actor.
    user_id = getattr(identity, "user_id", None)
    if user_id:
        return user_id
    key_id = getattr(identity, "api_key_id", None)
    return f"api_key:{key_id}" if key_id else "api_key:unknown"


def _api_key_org(identity: Any) -> str | None:
    return getattr(identity, "organization_id", None)


# ---------------------------------------------------------------------------------- user gates


def require_permission(permission: str) -> Callable[..., Coroutine[Any, Any, None]]:
    async def dependency(
        authorization: str | None = Header(default=None),
        organization_id: str | None = None,
    ) -> None:
        user = await get_current_user(authorization, organization_id)
        gateway = get_iam_gateway()
        org_id = _resolve_organization_id(organization_id)
        if await _permission_granted(gateway, user, permission, org_id):
            return None
        _audit_permission_denied(user.id, permission, org_id)
        raise PermissionDeniedError(f"Permission '{permission}' required", permission=permission)

    return dependency


async def _permission_granted(
    gateway: IAMGateway, user: User, permission: str, org_id: str
) -> bool:
    result = await checked(
        gateway.check_permission(user.id, permission, org_id), logger, "a permission check"
    )
    if result.is_ok and bool(result.value):
        return True
    if user.has_permission(permission):
        return True
    # A check the store could not answer refused nothing: the handlers answer the outage (503).
    outage = outage_in(result)
    if outage is not None:
        raise outage
    return False


def require_all_permissions(*permissions: str) -> Callable[..., Coroutine[Any, Any, None]]:
    async def dependency(
        authorization: str | None = Header(default=None),
        organization_id: str | None = None,
    ) -> None:
        user = await get_current_user(authorization, organization_id)
        gateway = get_iam_gateway()
        org_id = _resolve_organization_id(organization_id)
        for permission in permissions:
            if not await _permission_granted(gateway, user, permission, org_id):
                _audit_permission_denied(user.id, permission, org_id)
                raise PermissionDeniedError(
                    f"Permission '{permission}' required", permission=permission
                )
        return None

    return dependency


def require_role(role: str) -> Callable[..., Coroutine[Any, Any, None]]:
    async def dependency(
        authorization: str | None = Header(default=None),
        organization_id: str | None = None,
    ) -> None:
        user = await get_current_user(authorization, organization_id)
        if user.has_role(role):
            return None
        label = f"role:{role}"
        _audit_permission_denied(user.id, label, _resolve_organization_id(organization_id))
        raise PermissionDeniedError(f"Role '{role}' required")

    return dependency


def require_any_role(*roles: str) -> Callable[..., Coroutine[Any, Any, None]]:
    async def dependency(
        authorization: str | None = Header(default=None),
        organization_id: str | None = None,
    ) -> None:
        user = await get_current_user(authorization, organization_id)
        if any(user.has_role(role) for role in roles):
            return None
        label = f"role:any({'|'.join(roles)})"
        _audit_permission_denied(user.id, label, _resolve_organization_id(organization_id))
        raise PermissionDeniedError(f"One of roles {roles!r} required")

    return dependency


def require_standard_role(
    role: StandardRole, respect_hierarchy: bool = True
) -> Callable[..., Coroutine[Any, Any, None]]:
    async def dependency(
        authorization: str | None = Header(default=None),
        organization_id: str | None = None,
    ) -> None:
        user = await get_current_user(authorization, organization_id)
        if user.has_standard_role(role, respect_hierarchy=respect_hierarchy):
            return None
        label = f"role:{role.value}"
        _audit_permission_denied(user.id, label, _resolve_organization_id(organization_id))
        raise PermissionDeniedError(f"Standard role '{role.value}' required")

    return dependency


def require_org_admin() -> Callable[..., Coroutine[Any, Any, None]]:
    from korva.core.roles.standard import StandardRole

    return require_standard_role(StandardRole.ORG_ADMIN)


def require_org_member() -> Callable[..., Coroutine[Any, Any, None]]:
    from korva.core.roles.standard import StandardRole

    return require_standard_role(StandardRole.ORG_MEMBER)


def require_platform_admin() -> Callable[..., Coroutine[Any, Any, None]]:
    from korva.core.roles.standard import StandardRole

    return require_standard_role(StandardRole.PLATFORM_ADMIN)


# ---------------------------------------------------------------------------------- API keys


async def get_api_key_identity(x_api_key: str | None = Header(default=None)) -> ApiKeyIdentity:
    gateway = get_iam_gateway()
    provider = gateway.api_key_provider
    if provider is None:
        raise ConfigurationError("API key provider is not configured")
    key = _extract_api_key_from_header(x_api_key)
    if key is None:
        raise AuthenticationError("Missing or invalid X-API-Key header")
    identity = await checked(provider.validate_api_key(key), logger, "an API key check")
    if identity is None:
        raise AuthenticationError("Invalid or expired API key")
    # A key bound to a key pair is only good with its proof, which this path never sees:
    # accepting it here would make the binding worthless.
    mode = getattr(identity, "binding_mode", None)
    if mode is not None and mode != KeyBindingMode.BEARER:
        raise AuthenticationError("DPoP proof required for this API key")
    return identity


async def get_api_key_identity_optional(
    x_api_key: str | None = Header(default=None),
) -> ApiKeyIdentity | None:
    try:
        return await get_api_key_identity(x_api_key)
    except (AuthenticationError, ConfigurationError):
        return None


def require_api_key_scope(scope: str) -> Callable[..., Coroutine[Any, Any, None]]:
    async def dependency(x_api_key: str | None = Header(default=None)) -> None:
        identity = await get_api_key_identity(x_api_key)
        if identity.has_scope(scope):
            return None
        _audit_permission_denied(_api_key_actor(identity), f"scope:{scope}", _api_key_org(identity))
        raise PermissionDeniedError(f"API key scope '{scope}' required", permission=scope)

    return dependency


def require_any_api_key_scope(*scopes: str) -> Callable[..., Coroutine[Any, Any, None]]:
    async def dependency(x_api_key: str | None = Header(default=None)) -> None:
        identity = await get_api_key_identity(x_api_key)
        if identity.has_any_scope(list(scopes)):
            return None
        label = f"scope:any({'|'.join(scopes)})"
        _audit_permission_denied(_api_key_actor(identity), label, _api_key_org(identity))
        raise PermissionDeniedError(f"One of API key scopes {scopes!r} required")

    return dependency


def require_api_key_tier(tier: ApiKeyTier) -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    async def dependency(x_api_key: str | None = Header(default=None)) -> ApiKeyIdentity:
        identity = await get_api_key_identity(x_api_key)
        if identity.tier == tier:
            return identity
        _audit_permission_denied(
            _api_key_actor(identity), f"tier:{tier.value}", _api_key_org(identity)
        )
        raise PermissionDeniedError(
            f"API key tier '{tier.value}' required, got '{identity.tier.value}'"
        )

    return dependency


def require_api_key_tiers(*tiers: ApiKeyTier) -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    async def dependency(x_api_key: str | None = Header(default=None)) -> ApiKeyIdentity:
        identity = await get_api_key_identity(x_api_key)
        if identity.tier in tiers:
            return identity
        raise PermissionDeniedError(
            f"API key tier must be one of {[t.value for t in tiers]!r}, got '{identity.tier.value}'"
        )

    return dependency


def require_platform_key() -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    return require_api_key_tier(ApiKeyTier.PLATFORM)


def _tier_and_scopes_gate(
    tier: ApiKeyTier, scopes: list[str] | None
) -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    async def dependency(x_api_key: str | None = Header(default=None)) -> ApiKeyIdentity:
        identity = await get_api_key_identity(x_api_key)
        if identity.tier != tier:
            raise PermissionDeniedError(
                f"API key tier '{tier.value}' required, got '{identity.tier.value}'"
            )
        if scopes:
            for scope in scopes:
                if not identity.has_scope(scope):
                    raise PermissionDeniedError(
                        f"API key scope '{scope}' required", permission=scope
                    )
        return identity

    return dependency


def require_organization_key(
    scopes: list[str] | None = None,
) -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    return _tier_and_scopes_gate(ApiKeyTier.ORGANIZATION, scopes)


def require_personal_key(
    scopes: list[str] | None = None,
) -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    return _tier_and_scopes_gate(ApiKeyTier.PERSONAL, scopes)


def _validate_api_key_tier(identity: ApiKeyIdentity, tiers: list[ApiKeyTier]) -> None:
    if identity.tier in tiers:
        return None
    raise PermissionDeniedError(
        f"API key tier must be one of {[t.value for t in tiers]!r}, got '{identity.tier.value}'"
    )


def _validate_api_key_scopes(
    identity: ApiKeyIdentity, scopes: list[str], require_all: bool
) -> None:
    if require_all:
        for scope in scopes:
            if not identity.has_scope(scope):
                raise PermissionDeniedError(f"API key scope '{scope}' required", permission=scope)
        return None
    if not identity.has_any_scope(scopes):
        raise PermissionDeniedError(f"API key must have at least one of scopes: {scopes!r}")
    return None


def require_api_key(
    tiers: list[ApiKeyTier] | None = None,
    scopes: list[str] | None = None,
    require_all_scopes: bool = True,
) -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    async def dependency(x_api_key: str | None = Header(default=None)) -> ApiKeyIdentity:
        identity = await get_api_key_identity(x_api_key)
        if tiers:
            _validate_api_key_tier(identity, tiers)
        if scopes:
            _validate_api_key_scopes(identity, scopes, require_all_scopes)
        return identity

    return dependency


def require_master_key(
    scopes: list[str] | None = None,
) -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    warnings.warn(
        "require_master_key is deprecated, use require_platform_key instead",
        DeprecationWarning,
        stacklevel=2,
    )
    return require_platform_key()


def require_client_key(
    scopes: list[str] | None = None,
) -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    warnings.warn(
        "require_client_key is deprecated, use require_organization_key instead",
        DeprecationWarning,
        stacklevel=2,
    )
    return require_organization_key(scopes)


def require_user_key(
    scopes: list[str] | None = None,
) -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    warnings.warn(
        "require_user_key is deprecated, use require_personal_key instead",
        DeprecationWarning,
        stacklevel=2,
    )
    return require_personal_key(scopes)


def require_service_key(
    scopes: list[str] | None = None,
) -> Callable[..., Coroutine[Any, Any, ApiKeyIdentity]]:
    warnings.warn(
        "require_service_key is deprecated, use require_organization_key instead",
        DeprecationWarning,
        stacklevel=2,
    )
    return require_organization_key(scopes)


# ---------------------------------------------------------------------------------- request scoped


class IAMDependencies:
    """Dependencies that read the gateway and default organization from the request's
    application state instead of the process-wide registration."""

    async def get_current_user(
        self,
        request: Request,
        authorization: str | None = Header(default=None),
        organization_id: str | None = None,
    ) -> User:
        gateway = get_gateway_from_request(request)
        org_id = _request_organization_id(request, organization_id)
        token = _extract_token_from_header(authorization)
        if token is None:
            raise AuthenticationError("Missing or invalid authorization header")
        result = await checked(
            gateway.validate_session(token, organization_id=org_id), logger, _SESSION_CHECK
        )
        if result.is_err:
            raise AuthenticationError(result.error.message)
        return result.unwrap()

    async def get_current_user_optional(
        self,
        request: Request,
        authorization: str | None = Header(default=None),
        organization_id: str | None = None,
    ) -> User | None:
        try:
            return await self.get_current_user(request, authorization, organization_id)
        except (AuthenticationError, ConfigurationError):
            return None

    def require_permission(self, permission: str) -> Callable[..., Coroutine[Any, Any, None]]:
        async def dependency(
            request: Request,
            authorization: str | None = Header(default=None),
            organization_id: str | None = None,
        ) -> None:
            user = await self.get_current_user(request, authorization, organization_id)
            gateway = get_gateway_from_request(request)
            org_id = organization_id or get_org_id_from_request(request) or ""
            if await _permission_granted(gateway, user, permission, org_id):
                return None
            raise PermissionDeniedError(
                f"Permission '{permission}' required", permission=permission
            )

        return dependency

    def require_role(self, role: str) -> Callable[..., Coroutine[Any, Any, None]]:
        async def dependency(
            request: Request,
            authorization: str | None = Header(default=None),
            organization_id: str | None = None,
        ) -> None:
            user = await self.get_current_user(request, authorization, organization_id)
            if user.has_role(role):
                return None
            raise PermissionDeniedError(f"Role '{role}' required")

        return dependency


# ---------------------------------------------------------------------------------- agents


async def _validate_delegation(
    x_delegation_token: str | None,
) -> tuple[IAMGateway, DelegationToken]:
    gateway = get_iam_gateway()
    if x_delegation_token is None:
        raise AuthenticationError(_NO_DELEGATION_TOKEN_MSG)
    result = await checked(
        gateway.validate_delegation_token(x_delegation_token), logger, _DELEGATION_CHECK
    )
    if result.is_err:
        raise AuthenticationError(invalid_token_message(result.error.message))
    return gateway, result.value


async def _acting_agent(gateway: IAMGateway, token: DelegationToken) -> ActingAgent:
    """The registry's agent of a token validated just now in this task (None when the registry
    holds none) and why it may not act. When the agent provider's own validation read the
    registry, that read answers; otherwise the agent provider is asked."""
    acting = await checked(acting_agent(gateway.agent_provider, token), logger, _DELEGATION_CHECK)
    if acting is None:
        raise AuthenticationError("No agent provider configured")
    return acting


async def _validate_active_delegation(x_delegation_token: str | None) -> DelegationToken:
    gateway, token = await _validate_delegation(x_delegation_token)
    refusal = (await _acting_agent(gateway, token)).refusal
    if refusal is not None:
        raise AuthenticationError(refusal)
    return token


async def get_current_agent(
    x_delegation_token: str | None = Header(default=None, alias="X-Delegation-Token"),
) -> AgentIdentity:
    # The stored identity is the answer: an agent of the caller's own catalogue has none here,
    # and a later registration under the token's agent id is another agent.
    gateway, token = await _validate_delegation(x_delegation_token)
    agent, refusal = await _acting_agent(gateway, token)
    refusal = refusal or stored_agent_refusal(token.agent_id, agent)
    if refusal is not None:
        raise AuthenticationError(refusal)
    assert agent is not None  # only a stored agent goes unrefused
    return agent


async def get_delegation_token(
    x_delegation_token: str | None = Header(default=None, alias="X-Delegation-Token"),
) -> DelegationToken:
    return await _validate_active_delegation(x_delegation_token)


async def get_delegation_chain(
    x_delegation_token: str | None = Header(default=None, alias="X-Delegation-Token"),
) -> DelegationChain:
    token = await get_delegation_token(x_delegation_token)
    return token.chain


def require_agent_scope(scope: str) -> Callable[..., Coroutine[Any, Any, None]]:
    async def _dependency(
        x_delegation_token: str | None = Header(default=None, alias="X-Delegation-Token"),
    ) -> None:
        token = await _validate_active_delegation(x_delegation_token)
        effective = token.chain.effective_scopes()
        if is_permitted(effective, scope):
            return None
        # A chain without links has no leaf; the agent the token was issued to stands in.
        links = token.chain.links
        actor = links[-1].principal_id if links else token.agent_id
        _audit_permission_denied(actor, f"scope:{scope}")
        raise PermissionDeniedError(
            f"Agent scope '{scope}' required. Effective scopes: {effective}",
            permission=scope,
        )

    return _dependency


def require_delegation_chain() -> Callable[..., Coroutine[Any, Any, DelegationChain]]:
    async def _dependency(
        x_delegation_token: str | None = Header(default=None, alias="X-Delegation-Token"),
    ) -> DelegationChain:
        return await get_delegation_chain(x_delegation_token)

    return _dependency


def require_resource_constraint(
    key: str, expected_value: ConstraintValue
) -> Callable[..., Coroutine[Any, Any, None]]:
    async def _dependency(
        x_delegation_token: str | None = Header(default=None, alias="X-Delegation-Token"),
    ) -> None:
        token = await _validate_active_delegation(x_delegation_token)
        constraints = token.scope.resource_constraints
        if key not in constraints:
            raise PermissionDeniedError(
                f"Resource constraint '{key}' required but not present in delegation token.",
                permission=f"constraint:{key}",
            )
        actual = constraints[key]
        if actual != expected_value:
            raise PermissionDeniedError(
                f"Resource constraint '{key}' mismatch: expected '{expected_value}', "
                f"got '{actual}'.",
                permission=f"constraint:{key}",
            )
        return None

    return _dependency
