"""Keycloak settings, derived addresses and the payload-to-record mappers."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta

import pytest
from pydantic import ValidationError

from korva.core.roles.standard import StandardRole
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.mappers import (
    PROVIDER_TYPE,
    create_auth_token_from_keycloak,
    map_keycloak_admin_user_to_user,
    map_keycloak_introspection_to_user,
    map_keycloak_role_to_permission,
    map_keycloak_role_to_role,
    map_keycloak_user_to_external_identity,
    map_keycloak_userinfo_to_user,
)

PID = "keycloak-demo"


def test_derived_addresses_are_plain_concatenations() -> None:
    config = KeycloakConfig(server_url="https://kc.example/", realm="a b/c", client_id="app")
    assert config.openid_configuration_url == (
        "https://kc.example//realms/a b/c/.well-known/openid-configuration"
    )
    assert config.token_introspection_url == (
        "https://kc.example//realms/a b/c/protocol/openid-connect/token/introspect"
    )
    assert (
        config.userinfo_url == "https://kc.example//realms/a b/c/protocol/openid-connect/userinfo"
    )
    assert config.token_url == "https://kc.example//realms/a b/c/protocol/openid-connect/token"
    assert config.admin_api_url == "https://kc.example//admin/realms/a b/c"
    config.realm = "other"
    assert config.admin_api_url == "https://kc.example//admin/realms/other"
    assert list(config.model_dump()) == [
        "server_url",
        "realm",
        "client_id",
        "client_secret",
        "admin_username",
        "admin_password",
        "timeout",
        "verify_ssl",
    ]


def test_from_env_takes_plain_values_and_reads_no_environment(monkeypatch) -> None:
    monkeypatch.setenv("KEYCLOAK_CLIENT_ID", "from-env")
    default = KeycloakConfig.from_env()
    assert (default.client_id, default.realm, default.timeout, default.verify_ssl) == (
        "",
        "korva-demo",
        30,
        True,
    )
    assert default.server_url.startswith("http://") and default.server_url.endswith(":8080")
    positional = KeycloakConfig.from_env("http://h", "r", "c", "s", "u", "p", 7, False)
    assert positional.model_dump() == {
        "server_url": "http://h",
        "realm": "r",
        "client_id": "c",
        "client_secret": "s",
        "admin_username": "u",
        "admin_password": "p",
        "timeout": 7,
        "verify_ssl": False,
    }
    with pytest.raises(ValidationError):
        KeycloakConfig()
    with pytest.raises(ValidationError):
        KeycloakConfig(client_id="c", timeout="soon")


@pytest.mark.parametrize(
    ("claims", "roles"),
    [
        (
            {"realm_access": {"roles": ["admin", "default-roles-demo", "viewer"]}},
            ["admin", "viewer"],
        ),
        ({"realm_access": {}, "roles": ["admin"]}, []),
        ({"roles": ["member", "default-roles-x"]}, ["member"]),
        ({}, []),
    ],
)
def test_token_roles(claims: dict, roles: list[str]) -> None:
    user = map_keycloak_introspection_to_user({"sub": "u1", **claims}, PID)
    assert user.roles == roles
    assert user.permissions == roles


@pytest.mark.parametrize(
    ("claims", "argument", "organization"),
    [
        ({"organization_id": "org-a"}, "org-b", "org-a"),
        ({"organization_id": ""}, "org-b", "org-b"),
        ({"organization_id": ""}, None, "default"),
        ({}, "", "default"),
    ],
)
def test_token_organization(claims: dict, argument: str | None, organization: str) -> None:
    user = map_keycloak_introspection_to_user({"sub": "u1", **claims}, PID, argument)
    assert user.organization_id == organization


def test_token_user_fields() -> None:
    user = map_keycloak_introspection_to_user(
        {
            "sub": "u1",
            "email": "a@example.com",
            "preferred_username": "alice",
            "name": "",
            "given_name": "Alice",
            "family_name": "Smith",
            "picture": "https://pic",
            "email_verified": True,
            "client_id": "spa",
            "scope": "openid email",
            "realm_access": {"roles": ["admin"]},
        },
        PID,
    )
    assert user.model_dump(
        include={
            "id",
            "email",
            "username",
            "display_name",
            "first_name",
            "last_name",
            "avatar_url",
            "is_active",
            "is_verified",
        }
    ) == {
        "id": "u1",
        "email": "a@example.com",
        "username": "alice",
        "display_name": "alice",
        "first_name": "Alice",
        "last_name": "Smith",
        "avatar_url": "https://pic",
        "is_active": True,
        "is_verified": True,
    }
    assert user.metadata == {
        "provider_type": "keycloak",
        "provider_id": PID,
        "client_id": "spa",
        "scope": "openid email",
    }
    assert user.has_standard_role(StandardRole.ORG_ADMIN)  # Keycloak's "admin"
    bare = map_keycloak_introspection_to_user({"email": "x@example.com"}, PID)
    assert (bare.id, bare.display_name) == ("", "x@example.com")
    assert map_keycloak_introspection_to_user({"sub": "u"}, PID).display_name is None
    with pytest.raises(ValidationError):
        map_keycloak_introspection_to_user({"sub": None}, PID)
    with pytest.raises(AttributeError):
        map_keycloak_introspection_to_user({"sub": "u", "realm_access": ["admin"]}, PID)


@pytest.mark.parametrize(
    ("payload", "argument", "roles"),
    [
        ({"roles": ["a", "default-roles-r"]}, ["ignored"], ["a"]),
        ({}, ["kept", "default-roles-r"], ["kept"]),
        ({"realm_access": {"roles": ["b"]}}, ["x"], ["b"]),
        ({"roles": ["top"], "realm_access": {"roles": ["inner"]}}, None, ["top"]),
    ],
)
def test_userinfo_roles(payload: dict, argument: list[str] | None, roles: list[str]) -> None:
    user = map_keycloak_userinfo_to_user({"sub": "u1", **payload}, PID, argument)
    assert user.roles == user.permissions == roles
    assert user.metadata == {"provider_type": "keycloak", "provider_id": PID}


@pytest.mark.parametrize(
    ("payload", "organization"),
    [
        ({"organization_id": "org-1"}, "org-1"),
        ({}, "default"),
        ({"organization_id": None}, "default"),
    ],
)
def test_userinfo_without_organization_falls_back(payload: dict, organization: str) -> None:
    assert (
        map_keycloak_userinfo_to_user({"sub": "u", **payload}, PID).organization_id == organization
    )


def test_admin_user() -> None:
    user = map_keycloak_admin_user_to_user(
        {
            "id": "u1",
            "username": "ada",
            "email": "ada@example.com",
            "firstName": "Ada",
            "enabled": False,
            "emailVerified": True,
            "createdTimestamp": 1500,
            "attributes": {"organization_id": ["org-1", "org-2"], "team": ["x"]},
        },
        PID,
        ["default-roles-r", "admin"],
    )
    assert (user.display_name, user.is_active, user.is_verified) == ("Ada", False, True)
    assert user.organization_id == "org-1"
    assert user.roles == user.permissions == ["default-roles-r", "admin"]  # not filtered here
    assert user.created_at == datetime.fromtimestamp(1.5)
    assert user.created_at.tzinfo is None
    assert user.metadata["attributes"] == {"organization_id": ["org-1", "org-2"], "team": ["x"]}

    plain = map_keycloak_admin_user_to_user({"id": "u2", "username": "bob"}, PID)
    assert (plain.display_name, plain.is_active, plain.created_at, plain.roles) == (
        "bob",
        True,
        None,
        [],
    )
    assert plain.organization_id == "default"  # no organization attribute
    assert plain.metadata["attributes"] == {}
    assert (
        map_keycloak_admin_user_to_user(
            {"id": "u3", "attributes": {"organization_id": []}, "createdTimestamp": 0}, PID
        ).organization_id
        == "default"
    )
    with pytest.raises(TypeError):
        map_keycloak_admin_user_to_user({"id": "u", "createdTimestamp": "soon"}, PID)


@pytest.mark.parametrize(
    ("data", "external_id", "display_name", "attributes"),
    [
        (
            {"sub": "", "id": "kc-1", "firstName": "Ada", "lastName": "L", "username": "ada"},
            "kc-1",
            "Ada L",
            {"username": "ada", "email_verified": None},
        ),
        (
            {"sub": "s1", "preferred_username": "p", "email_verified": False},
            "s1",
            "p",
            {"username": "p", "email_verified": None},
        ),
        ({}, "", "", {"username": None, "email_verified": None}),
        (
            {"sub": "s2", "name": "N", "emailVerified": True},
            "s2",
            "N",
            {"username": None, "email_verified": True},
        ),
    ],
)
def test_external_identity(
    data: dict, external_id: str, display_name: str, attributes: dict
) -> None:
    identity = map_keycloak_user_to_external_identity(data, PID)
    assert (identity.provider_type, identity.provider_id) == (PROVIDER_TYPE, PID)
    assert (identity.external_id, identity.display_name, identity.attributes) == (
        external_id,
        display_name,
        attributes,
    )


def test_roles_permissions_and_tokens() -> None:
    role = map_keycloak_role_to_role("auditor")
    assert (role.id, role.name, role.description) == ("auditor", "auditor", None)
    role = map_keycloak_role_to_role({"name": "ops", "description": "Ops"})
    assert (role.id, role.name, role.description) == ("ops", "ops", "Ops")
    assert map_keycloak_role_to_role({}).model_dump(include={"id", "name"}) == {
        "id": "",
        "name": "",
    }
    permission = map_keycloak_role_to_permission("docs:read")
    assert (permission.id, permission.name, permission.resource, permission.action) == (
        "docs:read",
        "docs:read",
        None,
        None,
    )
    before = datetime.now(UTC)
    token = create_auth_token_from_keycloak("at")
    assert (token.token_type, token.refresh_token) == ("Bearer", None)
    assert (
        before + timedelta(seconds=3599)
        <= token.expires_at
        <= datetime.now(UTC) + timedelta(seconds=3601)
    )
    assert (
        create_auth_token_from_keycloak("at", "rt", expires_in=0, token_type="DPoP").expires_at
        is None
    )
