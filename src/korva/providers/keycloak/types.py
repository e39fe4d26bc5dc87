"""Shapes of the JSON objects exchanged with Keycloak. Every key is optional; payloads keep keys
not listed here, and nothing is checked at run time."""

from __future__ import annotations

from typing import TypedDict


class KeycloakRealmAccess(TypedDict, total=False):
    roles: list[str]


class KeycloakIntrospectionResponse(TypedDict, total=False):
    sub: str
    email: str
    preferred_username: str
    name: str
    given_name: str
    family_name: str
    picture: str
    email_verified: bool
    realm_access: KeycloakRealmAccess
    roles: list[str]
    organization_id: str
    client_id: str
    scope: str


class KeycloakUserInfoResponse(TypedDict, total=False):
    sub: str
    email: str
    preferred_username: str
    name: str
    given_name: str
    family_name: str
    picture: str
    email_verified: bool
    realm_access: KeycloakRealmAccess
    roles: list[str]
    organization_id: str


class KeycloakAdminUserResponse(TypedDict, total=False):
    id: str
    email: str
    username: str
    firstName: str
    lastName: str
    enabled: bool
    emailVerified: bool
    createdTimestamp: int
    attributes: dict[str, list[str]]


class KeycloakRoleResponse(TypedDict, total=False):
    id: str
    name: str
    description: str


class KeycloakClientCreateRequest(TypedDict, total=False):
    clientId: str
    name: str
    enabled: bool
    publicClient: bool
    serviceAccountsEnabled: bool
    attributes: dict[str, str]


class KeycloakClientUpdateRequest(TypedDict, total=False):
    name: str
    enabled: bool
    attributes: dict[str, str]
