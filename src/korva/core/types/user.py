"""The user record that every provider hands out."""

from __future__ import annotations

from datetime import datetime
from typing import TYPE_CHECKING, Any

from pydantic import Field

from korva.core._record import Record

if TYPE_CHECKING:
    from korva.core.roles.mappings import ProviderType
    from korva.core.roles.standard import StandardRole

# The metadata key that makes a user a platform administrator whatever their roles. An access
# right: only the boolean True grants it, so a stray "false" string or 1 from provider metadata
# cannot make anyone an administrator.
PLATFORM_ADMIN_FLAG = "is_platform_admin"


class User(Record):
    """An authenticated person, whatever provider authenticated or provisioned them."""

    id: str = Field(description="Unique identifier for the user")
    email: str | None = Field(default=None, description="User's email address")
    display_name: str | None = Field(default=None, description="User's display name")
    username: str | None = Field(default=None, description="User's username")
    first_name: str | None = Field(default=None, description="User's first name")
    last_name: str | None = Field(default=None, description="User's last name")
    avatar_url: str | None = Field(default=None, description="URL to user's avatar")
    is_active: bool = Field(default=True, description="Whether the account is active")
    is_verified: bool = Field(default=False, description="Whether email is verified")
    organization_id: str = Field(description="Primary organization ID (required)")
    roles: list[str] = Field(default_factory=list, description="Assigned role names")
    permissions: list[str] = Field(default_factory=list, description="Granted permission names")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")
    created_at: datetime | None = Field(default=None, description="Creation timestamp")
    updated_at: datetime | None = Field(default=None, description="Last update timestamp")
    last_login_at: datetime | None = Field(default=None, description="Last login timestamp")

    def has_permission(self, permission: str) -> bool:
        """Whether `permission` is granted by exact name."""
        return permission in self.permissions

    def has_role(self, role: str) -> bool:
        """Whether `role` is assigned by exact provider name."""
        return role in self.roles

    def has_any_permission(self, permissions: list[str]) -> bool:
        """Whether at least one of `permissions` is granted."""
        return any(p in self.permissions for p in permissions)

    def has_all_permissions(self, permissions: list[str]) -> bool:
        """Whether every one of `permissions` is granted."""
        return all(p in self.permissions for p in permissions)

    def _get_provider_type(self) -> ProviderType | None:
        """The provider type named by the "provider_type" metadata key, or None."""
        from korva.core.roles.mappings import ProviderType

        value = self.metadata.get("provider_type")
        if not value:
            return None
        try:
            return ProviderType(value.lower())
        except ValueError:
            return None

    def _convert_role_to_standard(
        self, user_role: str, provider_type: ProviderType | None
    ) -> StandardRole | None:
        """Translate one provider role name; without a provider type, try every map in turn."""
        from korva.core.roles.mappings import ProviderType, get_standard_role_from_provider

        if provider_type:
            return get_standard_role_from_provider(user_role, provider_type)
        for candidate in ProviderType:
            standard = get_standard_role_from_provider(user_role, candidate)
            if standard:
                return standard
        return None

    def _collect_standard_roles(self) -> set[StandardRole]:
        """The standard roles that `roles` translates to, without implied ones."""
        provider_type = self._get_provider_type()
        held: set[StandardRole] = set()
        for name in self.roles:
            standard = self._convert_role_to_standard(name, provider_type)
            if standard:
                held.add(standard)
        return held

    def has_standard_role(self, role: StandardRole, respect_hierarchy: bool = True) -> bool:
        """Whether the user holds `role`, directly or (by default) through the hierarchy."""
        from korva.core.roles.standard import StandardRole, get_implied_roles

        if self.metadata.get(PLATFORM_ADMIN_FLAG) is True:
            if respect_hierarchy:
                return True
            return role == StandardRole.PLATFORM_ADMIN
        held = self._collect_standard_roles()
        if respect_hierarchy:
            return any(role in get_implied_roles(h) for h in held)
        return role in held

    def get_standard_roles(self) -> list[StandardRole]:
        """The user's standard roles, platform administrator first when flagged."""
        from korva.core.roles.standard import StandardRole

        result: list[StandardRole] = []
        if self.metadata.get(PLATFORM_ADMIN_FLAG) is True:
            result.append(StandardRole.PLATFORM_ADMIN)
        for standard in self._collect_standard_roles():
            if standard not in result:
                result.append(standard)
        return result
