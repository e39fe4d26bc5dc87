"""Keycloak payloads to core records. Pure functions: no I/O, no logging, nothing caught."""

from __future__ import annotations

from collections.abc import Mapping
from datetime import UTC, datetime, timedelta
from typing import Any

from korva.core.types.auth import AuthToken, ExternalIdentity
from korva.core.types.permission import Permission
from korva.core.types.role import Role
from korva.core.types.user import User
from korva.providers.keycloak.types import (
    KeycloakAdminUserResponse,
    KeycloakIntrospectionResponse,
    KeycloakRoleResponse,
    KeycloakUserInfoResponse,
)

PROVIDER_TYPE = "keycloak"

_DEFAULT_ROLE_PREFIX = "default-roles-"
_DEFAULT_ORGANIZATION = "default"


def _first_non_empty(data: Mapping[str, Any], *keys: str) -> Any:
    """The first non-empty value among `keys`; else the last key's value (None when missing)."""
    for key in keys:
        value = data.get(key)
        if value:
            return value
    return data.get(keys[-1])


def _without_default_roles(names: list[str]) -> list[str]:
    return [name for name in names if not name.startswith(_DEFAULT_ROLE_PREFIX)]


def _token_roles(data: Mapping[str, Any]) -> list[str]:
    # A claim that is null is missing, as the readers take it.
    names: list[str] = []
    realm_access = data.get("realm_access")
    if realm_access is not None:
        names = realm_access.get("roles") or []
    elif data.get("roles") is not None:
        names = data["roles"]
    return _without_default_roles(list(names))


def _userinfo_roles(data: Mapping[str, Any], roles: list[str] | None) -> list[str]:
    names: list[str] = list(roles) if roles else []
    if "roles" in data:
        names = data["roles"]
    elif "realm_access" in data:
        names = data["realm_access"].get("roles", [])
    return _without_default_roles(list(names))


def _full_name(data: Mapping[str, Any]) -> str:
    return f"{data.get('firstName', '')} {data.get('lastName', '')}".strip()


def map_keycloak_introspection_to_user(
    introspection_data: KeycloakIntrospectionResponse | Mapping[str, Any],
    provider_id: str,
    organization_id: str | None = None,
) -> User:
    """The user an active token describes; roles from the token, organization from the token,
    else the caller's, else "default"."""
    data = introspection_data
    roles = _token_roles(data)
    return User(
        id=data.get("sub", ""),
        email=data.get("email"),
        username=data.get("preferred_username"),
        display_name=_first_non_empty(data, "name", "preferred_username", "email"),
        first_name=data.get("given_name"),
        last_name=data.get("family_name"),
        avatar_url=data.get("picture"),
        is_active=True,
        is_verified=data.get("email_verified", False),
        organization_id=data.get("organization_id") or organization_id or _DEFAULT_ORGANIZATION,
        roles=roles,
        permissions=list(roles),
        metadata={
            "provider_type": PROVIDER_TYPE,
            "provider_id": provider_id,
            "client_id": data.get("client_id"),
            "scope": data.get("scope"),
        },
    )


def map_keycloak_userinfo_to_user(
    userinfo_data: KeycloakUserInfoResponse | Mapping[str, Any],
    provider_id: str,
    roles: list[str] | None = None,
) -> User:
    """The user of a userinfo answer. Without an organization claim the user lands in
    "default", as a token user does."""
    data = userinfo_data
    names = _userinfo_roles(data, roles)
    return User(
        id=data.get("sub", ""),
        email=data.get("email"),
        username=data.get("preferred_username"),
        display_name=_first_non_empty(data, "name", "preferred_username", "email"),
        first_name=data.get("given_name"),
        last_name=data.get("family_name"),
        avatar_url=data.get("picture"),
        is_active=True,
        is_verified=data.get("email_verified", False),
        organization_id=data.get("organization_id") or _DEFAULT_ORGANIZATION,
        roles=names,
        permissions=list(names),
        metadata={"provider_type": PROVIDER_TYPE, "provider_id": provider_id},
    )


def map_keycloak_admin_user_to_user(
    admin_user_data: KeycloakAdminUserResponse | Mapping[str, Any],
    provider_id: str,
    roles: list[str] | None = None,
) -> User:
    """The user of an Admin REST representation with the realm-role names fetched apart.
    Without an ``organization_id`` attribute the user lands in "default"."""
    data = admin_user_data
    names = list(roles) if roles else []
    attributes = data.get("attributes", {})
    org_values = attributes.get("organization_id")
    full_name = _full_name(data)
    created = data.get("createdTimestamp")
    return User(
        id=data.get("id", ""),
        email=data.get("email"),
        username=data.get("username"),
        display_name=full_name or _first_non_empty(data, "username", "email"),
        first_name=data.get("firstName"),
        last_name=data.get("lastName"),
        avatar_url=None,
        is_active=data.get("enabled", True),
        is_verified=data.get("emailVerified", False),
        organization_id=org_values[0] if org_values else _DEFAULT_ORGANIZATION,
        roles=names,
        permissions=list(names),
        metadata={
            "provider_type": PROVIDER_TYPE,
            "provider_id": provider_id,
            "attributes": attributes,
        },
        # Keycloak counts milliseconds; this one time is local and naive, as the host reads it.
        created_at=datetime.fromtimestamp(created / 1000) if created else None,
    )


def map_keycloak_user_to_external_identity(
    user_data: Mapping[str, Any], provider_id: str
) -> ExternalIdentity:
    """The outside identity of a token's claims or an Admin REST user."""
    return ExternalIdentity(
        provider_type=PROVIDER_TYPE,
        provider_id=provider_id,
        external_id=user_data.get("sub") or user_data.get("id", ""),
        email=user_data.get("email"),
        display_name=user_data.get("name")
        or user_data.get("preferred_username")
        or _full_name(user_data),
        attributes={
            "username": _first_non_empty(user_data, "preferred_username", "username"),
            "email_verified": _first_non_empty(user_data, "email_verified", "emailVerified"),
        },
    )


def map_keycloak_role_to_role(role_data: KeycloakRoleResponse | Mapping[str, Any] | str) -> Role:
    """A role from a role representation, or from a bare role name."""
    if isinstance(role_data, str):
        return Role(id=role_data, name=role_data, description=None)
    return Role(
        id=role_data.get("id", role_data.get("name", "")),
        name=role_data.get("name", ""),
        description=role_data.get("description"),
    )


def map_keycloak_role_to_permission(role_name: str) -> Permission:
    """A permission named after a realm role (the name is not split at ":")."""
    return Permission(id=role_name, name=role_name, description=None)


def create_auth_token_from_keycloak(
    access_token: str,
    refresh_token: str | None = None,
    expires_in: int = 3600,
    token_type: str = "Bearer",
) -> AuthToken:
    """An `AuthToken` expiring `expires_in` seconds from now (never, for 0)."""
    expires_at = datetime.now(UTC) + timedelta(seconds=expires_in) if expires_in else None
    return AuthToken(
        access_token=access_token,
        token_type=token_type,
        expires_at=expires_at,
        refresh_token=refresh_token,
    )
