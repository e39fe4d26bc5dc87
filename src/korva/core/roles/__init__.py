"""Standard roles and provider role mappings."""

from korva.core.roles.mappings import (
    KEYCLOAK_TO_STANDARD,
    PROVIDER_MAPPINGS,
    STACKAUTH_TO_STANDARD,
    STANDARD_TO_KEYCLOAK,
    STANDARD_TO_STACKAUTH,
    KeycloakRoleMapping,
    ProviderType,
    StackAuthRoleMapping,
    get_provider_roles,
    get_standard_role_from_provider,
)
from korva.core.roles.standard import ROLE_HIERARCHY, StandardRole, get_implied_roles, role_implies

__all__ = [
    "StandardRole",
    "ROLE_HIERARCHY",
    "get_implied_roles",
    "role_implies",
    "ProviderType",
    "StackAuthRoleMapping",
    "STACKAUTH_TO_STANDARD",
    "STANDARD_TO_STACKAUTH",
    "KeycloakRoleMapping",
    "KEYCLOAK_TO_STANDARD",
    "STANDARD_TO_KEYCLOAK",
    "PROVIDER_MAPPINGS",
    "get_standard_role_from_provider",
    "get_provider_roles",
]
