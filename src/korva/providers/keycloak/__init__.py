"""Keycloak as the full-stack provider: the client, its settings, the mappers and the provider.

`KeycloakDPoPProvider` lives in `korva.providers.keycloak.dpop` and `PROVIDER_TYPE` in
`korva.providers.keycloak.mappers`.
"""

from korva.providers.keycloak.agent_mixin import KeycloakAgentMixin
from korva.providers.keycloak.client import KeycloakClient
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.mappers import (
    create_auth_token_from_keycloak,
    map_keycloak_admin_user_to_user,
    map_keycloak_introspection_to_user,
    map_keycloak_role_to_permission,
    map_keycloak_role_to_role,
    map_keycloak_user_to_external_identity,
    map_keycloak_userinfo_to_user,
)
from korva.providers.keycloak.provider import KeycloakProvider

__all__ = [
    "KeycloakProvider",
    "KeycloakConfig",
    "KeycloakClient",
    "KeycloakAgentMixin",
    "map_keycloak_introspection_to_user",
    "map_keycloak_userinfo_to_user",
    "map_keycloak_admin_user_to_user",
    "map_keycloak_user_to_external_identity",
    "map_keycloak_role_to_role",
    "map_keycloak_role_to_permission",
    "create_auth_token_from_keycloak",
]
