"""Contract of user data: users, identities, passwords, roles and organization context."""

from __future__ import annotations

import logging
from typing import Protocol, runtime_checkable

from korva.core.exceptions import ValidationError
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.organization import Organization
from korva.core.types.role import Role
from korva.core.types.user import User

__all__ = ["UserStoreProvider"]

logger = logging.getLogger(__name__)


@runtime_checkable
class UserStoreProvider(Protocol):
    """Stores users and what belongs to them; writes no audit events itself."""

    # Users

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        """The user with that identifier, or None."""
        ...

    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        """The user with that e-mail address, or None."""
        ...

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        """The local user the identity is linked to, or None."""
        ...

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        """Create a user, assigning `user_data.roles` as a system act; return it with roles.

        Raises UserAlreadyExistsError, RoleNotFoundError or ValidationError.
        """
        ...

    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> User:
        """Create a user and set its password; return the user.

        This default makes two separate writes. When setting the password fails (an
        exception, or False from `set_user_password`) the new user is deleted again, best
        effort, so no user is left without its credentials; a False answer is raised as
        ValidationError. Providers that own their database override this with one transaction.
        """
        user = await self.create_user(user_data, organization_id=organization_id)
        try:
            password_set = await self.set_user_password(
                user.id, password, organization_id=organization_id
            )
        except BaseException:
            await _discard_new_user(self, user.id, organization_id)
            raise
        # Only an explicit False is a refusal: stores that leave passwords to an outside
        # system may answer None from a set_user_password that does nothing.
        if password_set is False:
            await _discard_new_user(self, user.id, organization_id)
            raise ValidationError(f"Failed to set password for user '{user.id}'.")
        return user

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> User:
        """Apply the fields of `user_data` that are set; raises UserNotFoundError."""
        ...

    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        """Delete the user and return True; raises UserNotFoundError."""
        ...

    async def list_users(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        """At most `limit` users of the organization, skipping the first `offset`."""
        ...

    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
        """At most `limit` users whose name, e-mail address or username matches `query`."""
        ...

    # External identities

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        """Link the identity to the user; raises UserNotFoundError or IdentityAlreadyLinkedError."""
        ...

    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        """Remove the link to that provider's identity; True when a link was removed."""
        ...

    # Passwords

    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Set or replace the local password (stored only as a hash); True when set."""
        ...

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Whether `password` is the user's current password; signs nobody in."""
        ...

    # Roles and permissions of a user

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        """Names of the roles assigned to the user."""
        ...

    async def assign_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        """Assign the role on behalf of the caller.

        Raises UserNotFoundError, PermissionDeniedError or RoleNotFoundError.
        """
        ...

    async def remove_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        """Remove the role on behalf of the caller, with the rules of `assign_role`."""
        ...

    async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
        """Names of the user's permissions, direct and through roles."""
        ...

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> bool:
        """Whether the user holds the permission (optionally about one resource)."""
        ...

    # Role management

    async def create_role(
        self,
        name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        """Create a custom role; raises RoleAlreadyExistsError or NotSupportedError."""
        ...

    async def get_role(self, role_name: str, organization_id: str) -> Role | None:
        """The role of that name, or None."""
        ...

    async def list_roles(self, organization_id: str) -> list[Role]:
        """All roles of the organization, system and custom."""
        ...

    async def update_role(
        self,
        role_name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        """Change description and permissions (None leaves them).

        Raises RoleNotFoundError, SystemRoleError or NotSupportedError.
        """
        ...

    async def delete_role(self, role_name: str, organization_id: str) -> bool:
        """Delete a custom role; raises RoleNotFoundError, SystemRoleError or NotSupportedError."""
        ...

    # Organization context and health

    async def get_organization(self, organization_id: str) -> Organization | None:
        """The organization with that identifier, or None."""
        ...

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        """Every organization the user belongs to: its primary organization and those it joined
        as a member, each once (the organizations whose `get_organization_members` list it)."""
        ...

    async def health_check(self) -> bool:
        """True when the store is available."""
        ...


async def _discard_new_user(store: UserStoreProvider, user_id: str, organization_id: str) -> None:
    # Kept outside the class: every attribute of a protocol class becomes a member that the
    # run-time check demands.
    try:
        await store.delete_user(user_id, organization_id=organization_id)
    except Exception:
        logger.warning(
            "Could not remove user %s after its password could not be set",
            user_id,
            exc_info=True,
        )
