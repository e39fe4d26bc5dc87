"""Provider types and the translation between provider role names and standard roles."""

from __future__ import annotations

from dataclasses import dataclass
from enum import Enum

from korva.core.roles.standard import StandardRole

STACKAUTH_ADMIN_ROLE = "$admin"
STACKAUTH_MEMBER_ROLE = "$member"


class ProviderType(str, Enum):  # noqa: UP042 - str() must give the qualified name
    """Kinds of identity provider whose role vocabularies are known."""

    STACKAUTH = "stackauth"
    KEYCLOAK = "keycloak"
    POSTGRESQL = "postgresql"
    NATIVE = "postgresql"  # alias of POSTGRESQL: "postgresql" is the value the system emits

    @classmethod
    def _missing_(cls, value: object) -> "ProviderType | None":  # noqa: UP037
        # "native" is accepted as a stored or received name of the native provider.
        if value == "native":
            return cls.POSTGRESQL
        return None


@dataclass(frozen=True)
class StackAuthRoleMapping:
    """Stack Auth's role names for each standard role, for callers that need them."""

    admin_roles: tuple[str, ...] = (STACKAUTH_ADMIN_ROLE, "admin")
    member_roles: tuple[str, ...] = (STACKAUTH_MEMBER_ROLE, "member")


@dataclass(frozen=True)
class KeycloakRoleMapping:
    """Keycloak's role names for each standard role; "viewer" is the read-only member role."""

    admin_roles: tuple[str, ...] = ("admin",)
    member_roles: tuple[str, ...] = ("member", "viewer")


STACKAUTH_MAPPING = StackAuthRoleMapping()
KEYCLOAK_MAPPING = KeycloakRoleMapping()

STACKAUTH_TO_STANDARD: dict[str, StandardRole] = {
    STACKAUTH_ADMIN_ROLE: StandardRole.ORG_ADMIN,
    "admin": StandardRole.ORG_ADMIN,
    STACKAUTH_MEMBER_ROLE: StandardRole.ORG_MEMBER,
    "member": StandardRole.ORG_MEMBER,
}

KEYCLOAK_TO_STANDARD: dict[str, StandardRole] = {
    "admin": StandardRole.ORG_ADMIN,
    "member": StandardRole.ORG_MEMBER,
    "viewer": StandardRole.ORG_MEMBER,
}

# The native provider names its roles by the standard values themselves.
POSTGRESQL_TO_STANDARD: dict[str, StandardRole] = {
    role.value: role
    for role in (StandardRole.ORG_ADMIN, StandardRole.ORG_MEMBER, StandardRole.PLATFORM_ADMIN)
}

STANDARD_TO_STACKAUTH: dict[StandardRole, str] = {
    StandardRole.ORG_ADMIN: STACKAUTH_ADMIN_ROLE,
    StandardRole.ORG_MEMBER: STACKAUTH_MEMBER_ROLE,
}

STANDARD_TO_KEYCLOAK: dict[StandardRole, str] = {
    StandardRole.ORG_ADMIN: "admin",
    StandardRole.ORG_MEMBER: "member",
}

STANDARD_TO_POSTGRESQL: dict[StandardRole, str] = {
    role: name for name, role in POSTGRESQL_TO_STANDARD.items()
}

# Provider capabilities that are not roles (Stack Auth's "$read_members", custom Keycloak realm
# roles, ...) are deliberately absent: they are treated as permissions.
PROVIDER_MAPPINGS: dict[ProviderType, dict[str, StandardRole]] = {
    ProviderType.STACKAUTH: STACKAUTH_TO_STANDARD,
    ProviderType.KEYCLOAK: KEYCLOAK_TO_STANDARD,
    ProviderType.POSTGRESQL: POSTGRESQL_TO_STANDARD,
}


def _provider_table(provider_type: ProviderType | str) -> dict[str, StandardRole] | None:
    # Provider type texts match in any letter case; an unknown one has no table.
    if isinstance(provider_type, str):
        try:
            provider_type = ProviderType(provider_type.lower())
        except ValueError:
            return None
    return PROVIDER_MAPPINGS.get(provider_type)


def get_standard_role_from_provider(
    provider_role: str, provider_type: ProviderType | str
) -> StandardRole | None:
    """Return the standard role that a provider's role name stands for, or None.

    The provider type is matched in any letter case; the role name exactly.
    """
    table = _provider_table(provider_type)
    if table is None:
        return None
    return table.get(provider_role)


def get_provider_roles(standard_role: StandardRole, provider_type: ProviderType | str) -> list[str]:
    """Return, in table order, every role name of the provider that stands for the role."""
    table = _provider_table(provider_type)
    if table is None:
        return []
    return [name for name, role in table.items() if role == standard_role]
