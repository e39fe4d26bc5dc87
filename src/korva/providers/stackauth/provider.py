"""Full-stack provider over a Stack Auth project.

People sign in with Stack Auth in the application's front end; this provider validates their
access tokens server-side, reads and changes Stack Auth users, treats teams as organizations and
"$" team permissions as roles. What Stack Auth does only in its own components (sessions, token
refresh and revocation, MFA, passwords, identity links, team writes and memberships) is never
asked of it: the reads answer fixed values, and the writes change nothing and say so (false, or
`NotSupportedError` where the answer would be a new record).

A read or change that Stack Auth could not be asked to make (no connection, a timeout, a 5xx, a
429, korva's key refused, an answer that is not the JSON expected, a user or team record whose
fields cannot be read) raises ProviderUnavailableError: it is never a refused token, a missing
user or team, no users, roles or permissions, or a role change refused. What Stack Auth judged
keeps its answer: a token it refuses, a user or team it does not have, a value it refuses.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Awaitable
from typing import Any

from korva.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    PermissionDeniedError,
    UserAlreadyExistsError,
    UserNotFoundError,
)
from korva.core.roles.standard import StandardRole
from korva.core.types.auth import AuthToken, ExternalIdentity, SessionInfo
from korva.core.types.inputs import (
    Credentials,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    UserCreateInput,
    UserUpdateInput,
)
from korva.core.types.mfa import MFAEnrollment, MFAMethod
from korva.core.types.organization import Organization
from korva.core.types.user import User
from korva.providers._unsupported import decline, not_supported
from korva.providers.stackauth._answers import (
    read_identity,
    read_session_user,
    read_team,
    read_user,
)
from korva.providers.stackauth._pages import (
    UNFOLLOWABLE,
    FetchPage,
    check_page,
    page_of,
    user_pages,
)
from korva.providers.stackauth.client import StackAuthClient
from korva.providers.stackauth.config import StackAuthConfig
from korva.providers.stackauth.mappers import PROVIDER_TYPE, _get_field

logger = logging.getLogger(__name__)

_PROVIDER = "StackAuthProvider"
_MFA = "MFA is handled by Stack Auth's own components"
_LINKS = "it keeps no identity links: a Stack Auth identity is the Stack Auth user it names"
_TEAMS = "teams are created, changed and deleted in Stack Auth"
_MEMBERS = "team memberships are managed by Stack Auth"
_USER_LISTING = (UNFOLLOWABLE, "a user listing")


class StackAuthProvider:
    """Authentication, sessions, user store, roles and organizations backed by Stack Auth."""

    def __init__(self, config: StackAuthConfig) -> None:
        if not config.project_id:
            raise ConfigurationError("Stack Auth project_id is required")
        if not config.publishable_client_key:
            raise ConfigurationError("Stack Auth publishable_client_key is required")
        self.config = config
        self._client = StackAuthClient(config)
        self._provider_id = f"stackauth-{config.project_id}"
        self._told_no_revocation = False

    @property
    def provider_type(self) -> str:
        return PROVIDER_TYPE

    @property
    def provider_id(self) -> str:
        return self._provider_id

    # -- authentication ------------------------------------------------------------------------

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        access_token = credentials.to_dict().get("access_token")
        if not access_token:
            raise AuthenticationError("access_token is required")
        user_data = await self._client.find_current_user(access_token)
        if user_data is None:
            raise AuthenticationError("Invalid or expired token")
        return read_identity(user_data, self._provider_id)

    async def validate_token(self, token: str, organization_id: str) -> ExternalIdentity | None:
        user_data = await self._client.find_current_user(token)
        if user_data is None:
            return None
        return read_identity(user_data, self._provider_id)

    async def revoke_token(self, token: str, organization_id: str) -> bool:
        await asyncio.sleep(0)
        logger.warning(
            "revoke_token called on StackAuthProvider - "
            "Stack Auth does not support server-side token revocation"
        )
        return False

    # -- MFA: handled by Stack Auth's own components -----------------------------------------

    async def is_mfa_required(self, user_id: str, organization_id: str) -> bool:
        await asyncio.sleep(0)
        return False

    async def is_mfa_enabled(self, user_id: str, organization_id: str) -> bool:
        await asyncio.sleep(0)
        return False

    async def get_mfa_enrollments(self, user_id: str, organization_id: str) -> list[MFAEnrollment]:
        await asyncio.sleep(0)
        return []

    async def enroll_mfa(
        self, user_id: str, method: MFAMethod, organization_id: str
    ) -> MFAEnrollment:
        await asyncio.sleep(0)
        raise not_supported(_PROVIDER, "enroll_mfa", _MFA)

    async def verify_mfa_enrollment(self, enrollment_id: str, code: str) -> bool:
        await asyncio.sleep(0)
        logger.warning(
            "verify_mfa_enrollment called on StackAuthProvider - "
            "MFA is handled by Stack Auth's frontend components"
        )
        return False

    async def remove_mfa_enrollment(self, enrollment_id: str) -> bool:
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "remove_mfa_enrollment", _MFA)
        return False

    async def create_mfa_challenge(
        self, user_id: str, organization_id: str, method: MFAMethod | None = None
    ) -> str:
        await asyncio.sleep(0)
        raise not_supported(_PROVIDER, "create_mfa_challenge", _MFA)

    async def verify_mfa_challenge(self, challenge_id: str, code: str) -> bool:
        await asyncio.sleep(0)
        logger.warning(
            "verify_mfa_challenge called on StackAuthProvider - "
            "MFA is handled by Stack Auth's auth flow"
        )
        return False

    async def generate_backup_codes(
        self, user_id: str, organization_id: str, count: int = 10
    ) -> list[str]:
        await asyncio.sleep(0)
        raise not_supported(_PROVIDER, "generate_backup_codes", _MFA)

    async def verify_backup_code(self, user_id: str, code: str, organization_id: str) -> bool:
        await asyncio.sleep(0)
        logger.warning(
            "verify_backup_code called on StackAuthProvider - "
            "backup codes are handled by Stack Auth's auth flow"
        )
        return False

    # -- sessions --------------------------------------------------------------------------------

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        await asyncio.sleep(0)
        if dpop_thumbprint:
            logger.warning(
                "dpop_thumbprint ignored: Stack Auth issues and binds tokens client-side, not here."
            )
        logger.warning(
            "create_session called on StackAuthProvider - "
            "Stack Auth sessions are created via the client-side SDK"
        )
        return AuthToken(access_token="", token_type="bearer")

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        user_data = await self._client.find_current_user(access_token)
        if user_data is None:
            return None
        team_permissions = await self._client.find_user_team_permissions(access_token)
        return read_session_user(user_data, team_permissions, self._provider_id)

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        await asyncio.sleep(0)
        logger.warning(
            "refresh_session called on StackAuthProvider - "
            "Stack Auth token refresh is handled by the client-side SDK"
        )
        return None

    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        # Every sign-out asks: the operator is told once, not on each.
        await asyncio.sleep(0)
        told, self._told_no_revocation = self._told_no_revocation, True
        logger.log(
            logging.DEBUG if told else logging.WARNING,
            "revoke_session called on StackAuthProvider - "
            "Stack Auth does not support server-side session revocation%s",
            "" if told else " (said once; the next calls are logged at DEBUG)",
        )
        return False

    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        await asyncio.sleep(0)
        logger.warning(
            "revoke_all_sessions called on StackAuthProvider - "
            "Stack Auth does not support server-side session revocation"
        )
        return 0

    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        await asyncio.sleep(0)
        return []

    # -- user store ------------------------------------------------------------------------------

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        user_data = await self._client.find_user_by_id(user_id)
        if user_data is None:
            return None
        return read_user(user_data, self._provider_id)

    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        page = await self._client.find_users(email=email, limit=1)
        wanted = email.casefold()
        # The address must be the one asked for: a server that ignored the filter would
        # otherwise hand back some other user, and provisioning would link the caller to them.
        for item in page.get("items", []):
            found = _get_field(item, "primary_email", "primaryEmail")
            if isinstance(found, str) and found.casefold() == wanted:
                return read_user(item, self._provider_id)
        return None

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        if external_identity.provider_type != PROVIDER_TYPE:
            return None
        return await self.get_user_by_id(external_identity.external_id, organization_id)

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        data = user_data.to_dict()
        email = data.get("email")
        if email:
            existing = await self.get_user_by_email(email, organization_id)
            if existing is not None:
                raise UserAlreadyExistsError(f"User with email {email} already exists")
        body = {
            "primaryEmail": data.get("email"),
            "displayName": data.get("display_name"),
            "primaryEmailVerified": data.get("is_verified", False),
        }
        body = {k: v for k, v in body.items() if v is not None}
        # Only Stack Auth's conflict answer means the user exists; a server that failed or
        # could not be reached is reported as unavailable, so no caller takes it for a duplicate.
        created = await self._client.create_user_or_raise(body)
        return read_user(created, self._provider_id)

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> User:
        data = user_data.to_dict()
        body: dict[str, Any] = {}
        for entry, key in (
            ("email", "primaryEmail"),
            ("display_name", "displayName"),
            ("is_verified", "primaryEmailVerified"),
        ):
            if entry in data:
                body[key] = data[entry]
        updated = await self._client.change_user(user_id, body)
        if updated is None:
            raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
        return read_user(updated, self._provider_id)

    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        return await self._client.remove_user(user_id)

    async def list_users(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        pages = self._user_pages(organization_id)
        deadline = self._client.deadline()
        users = await page_of(pages, offset, limit, *_USER_LISTING, deadline)
        return [read_user(item, self._provider_id) for item in users]

    def _user_pages(self, team_id: str | None) -> FetchPage:
        """The pages of Stack Auth's user listing (of the team of `team_id`), by cursor."""

        def users(cursor: str | None, size: int) -> Awaitable[dict[str, Any]]:
            return self._client.find_users(team_id=team_id, limit=size, cursor=cursor)

        return user_pages(users, *_USER_LISTING)

    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
        users = await self.list_users(organization_id, limit=limit)
        needle = query.lower()
        return [
            u
            for u in users
            if (u.email and needle in u.email.lower())
            or (u.display_name and needle in u.display_name.lower())
        ]

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "link_external_identity", _LINKS)
        return False

    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "unlink_external_identity", _LINKS)
        return False

    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        # Nothing is changed here, so the answer is a failure: a caller resetting a compromised
        # password must not be told it worked.
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "set_user_password", "passwords are managed by Stack Auth")
        return False

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        await asyncio.sleep(0)
        logger.warning(
            "verify_user_password called on StackAuthProvider - "
            "use authenticate() with credentials instead"
        )
        return False

    # -- roles and permissions -------------------------------------------------------------------

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        user = await self.get_user_by_id(user_id, organization_id)
        if user is None:
            return []
        return user.roles

    async def _check_role_operation_permission(
        self, caller_id: str, target_user_id: str, organization_id: str, operation: str
    ) -> None:
        caller = await self.get_user_by_id(caller_id, organization_id)
        if caller is None:
            raise UserNotFoundError(f"Caller user not found: {caller_id}", user_id=caller_id)
        if caller.has_standard_role(StandardRole.PLATFORM_ADMIN):
            return
        if (
            caller.has_standard_role(StandardRole.ORG_ADMIN)
            and caller.organization_id == organization_id
        ):
            return
        raise PermissionDeniedError(
            f"User {caller_id} does not have permission to {operation} roles",
            permission=f"roles:{operation}",
            details={
                "caller_id": caller_id,
                "target_user_id": target_user_id,
                "organization_id": organization_id,
            },
        )

    @staticmethod
    def _role_permission_id(role: str) -> str:
        return role if role.startswith("$") else f"${role}"

    async def assign_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        await self._check_role_operation_permission(
            caller_id=caller_id,
            target_user_id=user_id,
            organization_id=organization_id,
            operation="assign",
        )
        return await self._client.grant_team_member_permission(
            team_id=organization_id, user_id=user_id, permission_id=self._role_permission_id(role)
        )

    async def remove_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        await self._check_role_operation_permission(
            caller_id=caller_id,
            target_user_id=user_id,
            organization_id=organization_id,
            operation="remove",
        )
        return await self._client.revoke_team_member_permission(
            team_id=organization_id, user_id=user_id, permission_id=self._role_permission_id(role)
        )

    async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
        user = await self.get_user_by_id(user_id, organization_id)
        if user is None:
            return []
        return user.permissions

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> bool:
        user = await self.get_user_by_id(user_id, organization_id)
        if user is None:
            return False
        if permission in user.permissions:
            return True
        return permission.lstrip("$") in user.roles

    # -- organizations ---------------------------------------------------------------------------

    async def get_organization(self, organization_id: str) -> Organization | None:
        team = await self._client.find_team(organization_id)
        if team is None:
            return None
        return read_team(team)

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        """The teams the user is a member of (Stack Auth's team listing with `user_id=`), the
        user's selected team first, each once."""
        user = await self.get_user_by_id(user_id, "")
        if user is None:
            return []
        teams = [read_team(team) for team in await self._client.find_teams(user_id=user_id)]
        listed: dict[str, Organization] = {}
        for team in sorted(teams, key=lambda team: team.id != user.organization_id):
            listed.setdefault(team.id, team)
        return list(listed.values())

    async def create_organization(
        self, org_data: OrganizationCreateInput | dict[str, Any]
    ) -> Organization:
        await asyncio.sleep(0)
        raise not_supported(_PROVIDER, "create_organization", _TEAMS)

    async def update_organization(
        self, organization_id: str, org_data: OrganizationUpdateInput | dict[str, Any]
    ) -> Organization:
        await asyncio.sleep(0)
        raise not_supported(_PROVIDER, "update_organization", _TEAMS)

    async def delete_organization(self, organization_id: str) -> bool:
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "delete_organization", _TEAMS)
        return False

    async def get_organization_by_slug(self, slug: str) -> Organization | None:
        return await self.get_organization(slug)

    async def list_organizations(self, offset: int = 0, limit: int = 100) -> list[Organization]:
        check_page(offset, limit)
        # Stack Auth answers the whole listing (following its cursor, if it pages): the page is
        # cut from it.
        teams = await self._client.find_teams()
        return [read_team(team) for team in teams[offset : offset + limit]]

    async def add_user_to_organization(
        self, user_id: str, organization_id: str, role: str | None = None
    ) -> bool:
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "add_user_to_organization", _MEMBERS)
        return False

    async def remove_user_from_organization(self, user_id: str, organization_id: str) -> bool:
        # Nothing is removed here, so the answer is a failure rather than a false success.
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "remove_user_from_organization", _MEMBERS)
        return False

    async def get_organization_members(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        check_page(offset, limit)
        # Stack Auth answers the whole member listing (following its cursor, if it pages): the
        # page is cut from it.
        members = await self._client.find_team_members(organization_id)
        return [read_user(member, self._provider_id) for member in members[offset : offset + limit]]

    async def set_user_organization_role(
        self, user_id: str, organization_id: str, role: str
    ) -> bool:
        # Roles change through assign_role and remove_role, which Stack Auth is asked to make.
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "set_user_organization_role", _MEMBERS)
        return False

    # -- lifecycle -------------------------------------------------------------------------------

    async def health_check(self) -> bool:
        return await self._client.health_check()

    async def close(self) -> None:
        await self._client.close()
