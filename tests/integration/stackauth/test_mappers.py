"""Mapping of Stack Auth answers to core records."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta

import pytest
from pydantic import ValidationError

from korva.core.roles.standard import StandardRole
from korva.providers.stackauth.mappers import (
    _extract_first_name,
    _extract_last_name,
    _extract_roles_from_permissions,
    _get_field,
    create_auth_token_from_stack_auth,
    map_stack_auth_permission_to_permission,
    map_stack_auth_permission_to_role,
    map_stack_auth_team_to_organization,
    map_stack_auth_user_to_external_identity,
    map_stack_auth_user_to_user,
)


def test_get_field() -> None:
    assert (
        _get_field({"display_name": None, "displayName": "Ann"}, "display_name", "displayName")
        is None
    )
    assert _get_field({"displayName": "Ann"}, "display_name", "displayName") == "Ann"
    assert _get_field({"displayName": None}, "display_name", "displayName", "d") is None
    assert _get_field({}, "display_name", "displayName", "d") == "d"


SNAKE = {
    "id": "u1",
    "primary_email": "ann@example.com",
    "display_name": "  Ann \t Marie\n Smith ",
    "profile_image_url": "https://img/1",
    "primary_email_verified": True,
    "signed_up_at_millis": 1_700_000_000_123,
    "has_password": True,
    "oauth_providers": [{"id": "github"}],
    "selected_team_id": "t1",
    "selected_team": {
        "id": "t1",
        "permissions": [{"id": "$admin"}, {"id": ""}, {}, {"id": "team_member"}],
    },
}
CAMEL = {
    "id": "u1",
    "primaryEmail": "ann@example.com",
    "displayName": "  Ann \t Marie\n Smith ",
    "profileImageUrl": "https://img/1",
    "primaryEmailVerified": True,
    "signedUpAtMillis": 1_700_000_000_123,
    "hasPassword": True,
    "oauthProviders": [{"id": "github"}],
    "selectedTeamId": "t1",
    "selectedTeam": {
        "id": "t1",
        "permissions": [{"id": "$admin"}, {"id": ""}, {}, {"id": "team_member"}],
    },
}


@pytest.mark.parametrize("data", [SNAKE, CAMEL], ids=["snake", "camel"])
def test_user_mapping(data: dict) -> None:
    user = map_stack_auth_user_to_user(data, "stackauth-p")
    assert (user.id, user.email, user.username, user.avatar_url) == (
        "u1",
        "ann@example.com",
        "ann@example.com",
        "https://img/1",
    )
    assert (user.first_name, user.last_name) == ("Ann", "Marie Smith")
    assert user.is_active and user.is_verified and user.organization_id == "t1"
    assert user.permissions == ["$admin", "team_member"]
    assert user.roles == ["admin", "member"]
    assert user.created_at == datetime.fromtimestamp(1_700_000_000.123)
    assert user.created_at.tzinfo is None and user.created_at.microsecond == 123_000
    assert list(user.metadata) == [
        "provider_type",
        "provider_id",
        "has_password",
        "oauth_providers",
        "selected_team",
        "has_team",
    ]
    assert user.metadata["provider_type"] == "stackauth"
    assert user.metadata["has_team"] is True and user.metadata["has_password"] is True
    assert user.has_standard_role(StandardRole.ORG_ADMIN)

    ident = map_stack_auth_user_to_external_identity(data, "stackauth-p")
    assert (ident.provider_type, ident.provider_id, ident.external_id) == (
        "stackauth",
        "stackauth-p",
        "u1",
    )
    assert ident.groups == ["$admin", "team_member"]
    assert ident.attributes == {
        "has_password": True,
        "email_verified": True,
        "oauth_providers": [{"id": "github"}],
        "selected_team_id": "t1",
        "profile_image_url": "https://img/1",
    }


@pytest.mark.parametrize("team_id", [None, ""])
def test_user_without_team(team_id: str | None) -> None:
    user = map_stack_auth_user_to_user(
        {"id": "u", "selected_team_id": team_id, "signed_up_at_millis": 0}
    )
    assert user.organization_id == "default"
    assert user.roles == user.permissions == []
    assert user.metadata["has_team"] is False and user.metadata["selected_team"] == {}
    assert user.created_at is None and user.email is None and not user.is_verified


def test_malformed_user_fails_validation() -> None:
    with pytest.raises(ValidationError):
        map_stack_auth_user_to_user({"id": "u", "primary_email_verified": None})


@pytest.mark.parametrize(
    ("name", "first", "last"),
    [
        ("Ann", "Ann", None),
        ("   ", None, None),
        ("", None, None),
        (None, None, None),
        ("A  B\tC", "A", "B C"),
    ],
)
def test_name_split(name: str | None, first: str | None, last: str | None) -> None:
    assert (_extract_first_name(name), _extract_last_name(name)) == (first, last)


def test_roles_from_permissions() -> None:
    assert _extract_roles_from_permissions(
        ["$admin", "TEAM_ADMIN", "$$Owner", "team_admin", "docs:read", "Member"]
    ) == ["admin", "admin", "Owner", "admin", "docs:read", "member"]


def test_team_mapping() -> None:
    org = map_stack_auth_team_to_organization(
        {"id": "t1", "displayName": "Acme", "createdAtMillis": 1000, "creatorUserId": "u1"}
    )
    assert (org.id, org.name, org.slug, org.owner_id) == ("t1", "Acme", "t1", "u1")
    assert org.created_at == datetime.fromtimestamp(1)
    assert org.metadata == {"provider_type": "stackauth", "profile_image_url": None}
    bare = map_stack_auth_team_to_organization({})
    assert (bare.id, bare.name, bare.slug) == ("", "", None)


@pytest.mark.parametrize(
    ("pid", "name", "display", "system", "resource", "action"),
    [
        ("$admin", "admin", "Admin", True, None, None),
        ("team_admin", "team_admin", "Team Admin", False, None, None),
        ("$docs:read:all", "docs:read:all", "Docs:Read:All", True, "docs", "read:all"),
    ],
)
def test_permission_and_role_mapping(
    pid: str, name: str, display: str, system: bool, resource: str | None, action: str | None
) -> None:
    role = map_stack_auth_permission_to_role(pid)
    assert (role.id, role.name, role.display_name, role.is_system) == (pid, name, display, system)
    assert role.permissions == [pid] and role.description == f"Stack Auth role: {pid}"
    perm = map_stack_auth_permission_to_permission(pid)
    assert (perm.id, perm.name, perm.is_system) == (pid, pid, system)
    assert (perm.resource, perm.action, perm.display_name) == (resource, action, display)
    assert perm.description == f"Stack Auth permission: {pid}"


@pytest.mark.parametrize("expires_in", [None, 0])
def test_token_without_expiry(expires_in: int | None) -> None:
    token = create_auth_token_from_stack_auth("at", "rt", expires_in)
    assert token.expires_at is None and not token.is_expired
    assert (token.token_type, token.refresh_token, token.scope) == ("Bearer", "rt", None)


def test_token_expiry_is_aware_utc() -> None:
    before = datetime.now(UTC)
    token = create_auth_token_from_stack_auth("at", expires_in=3600)
    assert token.expires_at is not None and token.expires_at.tzinfo is not None
    assert (
        before + timedelta(seconds=3599)
        <= token.expires_at
        <= datetime.now(UTC) + timedelta(seconds=3600)
    )
    assert token.metadata == {"provider_type": "stackauth"}
