"""Contract of organization (tenant) lifecycle and memberships."""

from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

from korva.core.types.inputs import OrganizationCreateInput, OrganizationUpdateInput
from korva.core.types.organization import Organization
from korva.core.types.user import User

__all__ = ["OrganizationProvider"]


@runtime_checkable
class OrganizationProvider(Protocol):
    """Creates, changes and removes organizations and manages their members."""

    async def create_organization(
        self, org_data: OrganizationCreateInput | dict[str, Any]
    ) -> Organization:
        """Create an organization from the typed input or an equivalent mapping.

        Raises OrganizationAlreadyExistsError (slug taken) or ValidationError.
        """
        ...

    async def update_organization(
        self, organization_id: str, org_data: OrganizationUpdateInput | dict[str, Any]
    ) -> Organization:
        """Change the given fields only; raises OrganizationNotFoundError."""
        ...

    async def delete_organization(self, organization_id: str) -> bool:
        """Delete the organization; raises OrganizationNotFoundError."""
        ...

    async def get_organization(self, organization_id: str) -> Organization | None:
        """The organization with that identifier, or None."""
        ...

    async def get_organization_by_slug(self, slug: str) -> Organization | None:
        """The organization with that slug, or None."""
        ...

    async def list_organizations(self, offset: int = 0, limit: int = 100) -> list[Organization]:
        """Administrative listing across tenants: skip `offset`, return at most `limit`."""
        ...

    async def add_user_to_organization(
        self, user_id: str, organization_id: str, role: str | None = None
    ) -> bool:
        """Make the user a member; raises OrganizationNotFoundError or UserNotFoundError."""
        ...

    async def remove_user_from_organization(self, user_id: str, organization_id: str) -> bool:
        """End the user's membership."""
        ...

    async def get_organization_members(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        """Members of the organization: skip `offset`, return at most `limit`."""
        ...

    async def set_user_organization_role(
        self, user_id: str, organization_id: str, role: str
    ) -> bool:
        """Set the user's role within the organization."""
        ...

    async def health_check(self) -> bool:
        """True when the provider is available."""
        ...
