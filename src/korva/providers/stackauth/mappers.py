"""Mapping of Stack Auth answers (users, teams, permission identifiers, tokens) to core records.

Stack Auth spells keys in snake_case in newer versions and in camelCase in some answers; keys
with two spellings are read through `_get_field`, the snake_case one winning when present.
"""

from __future__ import annotations

from datetime import UTC, datetime, timedelta
from typing import Any

from korva.core.types.auth import AuthToken, ExternalIdentity
from korva.core.types.organization import Organization
from korva.core.types.permission import Permission
from korva.core.types.role import Role
from korva.core.types.user import User

PROVIDER_TYPE = "stackauth"

# Hosted Stack Auth names team permissions without "$".
cloud_permission_map: dict[str, str] = {
    "team_admin": "admin",
    "team_member": "member",
    "admin": "admin",
    "member": "member",
}


def _get_field(data: dict[str, Any], snake_case: str, camel_case: str, default: Any = None) -> Any:
    """The snake_case key when present (whatever it holds), else the camelCase key, else
    `default`."""
    camel = data.get(camel_case, default)
    return data.get(snake_case, camel)


def _millis_to_datetime(value: Any) -> datetime | None:
    # Naive local time, as the records of this provider have always carried it.
    if not value:
        return None
    return datetime.fromtimestamp(value / 1000.0)


def _extract_first_name(display_name: str | None) -> str | None:
    if not display_name:
        return None
    parts = display_name.split()
    return parts[0] if parts else None


def _extract_last_name(display_name: str | None) -> str | None:
    if not display_name:
        return None
    parts = display_name.split()
    return " ".join(parts[1:]) if len(parts) >= 2 else None


def _extract_roles_from_permissions(permissions: list[str]) -> list[str]:
    roles: list[str] = []
    for permission_id in permissions:
        if permission_id.startswith("$"):
            roles.append(permission_id.lstrip("$"))
        else:
            roles.append(cloud_permission_map.get(permission_id.lower(), permission_id))
    return roles


def _selected_team(data: dict[str, Any]) -> dict[str, Any]:
    return _get_field(data, "selected_team", "selectedTeam") or {}


def _team_permission_ids(team: dict[str, Any]) -> list[str]:
    return [entry["id"] for entry in team.get("permissions", []) if entry.get("id")]


def _display_name(permission_id: str) -> str:
    return permission_id.lstrip("$").replace("_", " ").title()


def map_stack_auth_user_to_user(data: dict[str, Any], provider_id: str = "default") -> User:
    email = _get_field(data, "primary_email", "primaryEmail")
    display_name = _get_field(data, "display_name", "displayName")
    team = _selected_team(data)
    permission_ids = _team_permission_ids(team)
    team_id = _get_field(data, "selected_team_id", "selectedTeamId")
    return User(
        id=data.get("id", ""),
        email=email,
        display_name=display_name,
        username=email,
        first_name=_extract_first_name(display_name),
        last_name=_extract_last_name(display_name),
        avatar_url=_get_field(data, "profile_image_url", "profileImageUrl"),
        is_active=True,
        is_verified=_get_field(data, "primary_email_verified", "primaryEmailVerified", False),
        organization_id=team_id or "default",
        roles=_extract_roles_from_permissions(permission_ids),
        permissions=permission_ids,
        metadata={
            "provider_type": PROVIDER_TYPE,
            "provider_id": provider_id,
            "has_password": _get_field(data, "has_password", "hasPassword", False),
            "oauth_providers": _get_field(data, "oauth_providers", "oauthProviders", []),
            "selected_team": team,
            "has_team": bool(team_id),
        },
        created_at=_millis_to_datetime(
            _get_field(data, "signed_up_at_millis", "signedUpAtMillis", 0)
        ),
        updated_at=None,
        last_login_at=None,
    )


def map_stack_auth_user_to_external_identity(
    data: dict[str, Any], provider_id: str = "default"
) -> ExternalIdentity:
    email = _get_field(data, "primary_email", "primaryEmail")
    display_name = _get_field(data, "display_name", "displayName")
    return ExternalIdentity(
        provider_type=PROVIDER_TYPE,
        provider_id=provider_id,
        external_id=data.get("id", ""),
        email=email,
        username=email,
        display_name=display_name,
        first_name=_extract_first_name(display_name),
        last_name=_extract_last_name(display_name),
        groups=_team_permission_ids(_selected_team(data)),
        attributes={
            "has_password": _get_field(data, "has_password", "hasPassword", False),
            "email_verified": _get_field(
                data, "primary_email_verified", "primaryEmailVerified", False
            ),
            "oauth_providers": _get_field(data, "oauth_providers", "oauthProviders", []),
            "selected_team_id": _get_field(data, "selected_team_id", "selectedTeamId"),
            "profile_image_url": _get_field(data, "profile_image_url", "profileImageUrl"),
        },
    )


def map_stack_auth_team_to_organization(data: dict[str, Any]) -> Organization:
    return Organization(
        id=data.get("id", ""),
        name=_get_field(data, "display_name", "displayName", ""),
        slug=data.get("id"),
        description=None,
        is_active=True,
        owner_id=_get_field(data, "creator_user_id", "creatorUserId"),
        settings={},
        metadata={
            "provider_type": PROVIDER_TYPE,
            "profile_image_url": _get_field(data, "profile_image_url", "profileImageUrl"),
        },
        created_at=_millis_to_datetime(_get_field(data, "created_at_millis", "createdAtMillis", 0)),
        updated_at=None,
    )


def map_stack_auth_permission_to_role(permission_id: str) -> Role:
    return Role(
        id=permission_id,
        name=permission_id.lstrip("$"),
        display_name=_display_name(permission_id),
        description=f"Stack Auth role: {permission_id}",
        permissions=[permission_id],
        is_system=permission_id.startswith("$"),
        organization_id=None,
        metadata={"provider_type": PROVIDER_TYPE},
        created_at=None,
        updated_at=None,
    )


def map_stack_auth_permission_to_permission(permission_id: str) -> Permission:
    bare = permission_id.lstrip("$")
    resource: str | None = None
    action: str | None = None
    if ":" in bare:
        resource, action = bare.split(":", 1)
    return Permission(
        id=permission_id,
        name=permission_id,
        display_name=_display_name(permission_id),
        description=f"Stack Auth permission: {permission_id}",
        resource=resource,
        action=action,
        is_system=permission_id.startswith("$"),
        metadata={"provider_type": PROVIDER_TYPE},
        created_at=None,
    )


def create_auth_token_from_stack_auth(
    access_token: str, refresh_token: str | None = None, expires_in: int | None = None
) -> AuthToken:
    expires_at = datetime.now(UTC) + timedelta(seconds=expires_in) if expires_in else None
    return AuthToken(
        access_token=access_token,
        token_type="Bearer",
        expires_at=expires_at,
        refresh_token=refresh_token,
        refresh_expires_at=None,
        scope=None,
        metadata={"provider_type": PROVIDER_TYPE},
    )
