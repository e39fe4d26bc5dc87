"""The full-stack provider over one Keycloak realm.

Access tokens come from Keycloak's own sign-in and are checked by introspection; users and their
realm roles are read through the Admin REST interface (roles behind a per-user cache). With admin
credentials, the user a session check returns holds only the token's roles that the realm still
grants the user (read through that cache), so a role removed in Keycloak leaves every gate within
the cache's lifetime, not when the token expires. A sign-out ends the token's Keycloak session (its
offline session too, for a token of one) through the Admin REST interface, after which
introspection finds the token inactive. The provider's calls share the Keycloak client's HTTP
clients and admin token until `close`. MFA, the rest of session management, passwords, identity
links and organizations are Keycloak's business: their reads answer fixed values, and their writes
change nothing and say so (false, or `NotSupportedError` where the answer would be a new record).
Agents and delegation come from the base `KeycloakAgentMixin`.

A token, user or role read that Keycloak could not answer (a failed status, a failed admin token,
no connection, a timeout, a record korva cannot read) raises ProviderUnavailableError: it is never
an invalid token, a missing user, no roles or a refused permission, and it is not cached. So does
a listing of users that Keycloak could not answer (never "no users"), and a role change whose role
read or write failed (never a missing role or a change refused), and so does a sign-out that
Keycloak could not be asked to make (the session is not known to have ended).
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Mapping
from typing import Any

from korva.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    PermissionDeniedError,
    ProviderUnavailableError,
    RoleNotFoundError,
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
from korva.providers._transport import SharedAttempts
from korva.providers._unsupported import decline, not_supported
from korva.providers.keycloak._answers import (
    read_role_names,
    read_token_identity,
    read_token_user,
    read_user,
    read_user_id,
)
from korva.providers.keycloak.agent_mixin import (
    KeycloakAgentMixin,
    agent_client_of,
    is_offline_token,
    keycloak_session_of,
)
from korva.providers.keycloak.client import KeycloakClient
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.mappers import PROVIDER_TYPE, create_auth_token_from_keycloak

DEFAULT_ROLE_CACHE_TTL_SECONDS = 300

logger = logging.getLogger(__name__)

_PROVIDER = "KeycloakProvider"
_MFA = "MFA is configured in Keycloak's own login flow"
_LINKS = "it keeps no identity links: a Keycloak identity is the Keycloak user it names"
_PASSWORDS = "passwords are set in Keycloak's console or Admin REST API"
_ORGANIZATIONS = (
    "it keeps no organizations or memberships: a user's organization is the organization_id "
    "attribute of the Keycloak user"
)


class KeycloakProvider(KeycloakAgentMixin):
    """Authentication, sessions, a read-only user store, role changes and agents over Keycloak."""

    def __init__(
        self,
        config: KeycloakConfig,
        enable_role_cache: bool = True,
        role_cache_ttl_seconds: int = DEFAULT_ROLE_CACHE_TTL_SECONDS,
    ) -> None:
        if not config.client_id:
            raise ConfigurationError("Keycloak client_id is required")
        self.config = config
        self._client = KeycloakClient(config)
        self._provider_id = f"keycloak-{config.realm}"
        self._enable_role_cache = enable_role_cache
        self._role_cache_ttl = role_cache_ttl_seconds
        self._role_cache: dict[str, tuple[list[str], float]] = {}
        # The cache's clock: monotonic, so a change of the wall clock neither keeps roles past
        # their lifetime nor drops them early.
        self._clock = time.monotonic
        # Concurrent checks of one user on a cold cache share one read. A read begun before the
        # cache was invalidated is neither joined nor stored afterwards: each invalidation
        # begins a new generation.
        self._role_reads: SharedAttempts[tuple[str, int], list[str]] = SharedAttempts()
        self._role_generation = 0

    @property
    def provider_type(self) -> str:
        return PROVIDER_TYPE

    @property
    def provider_id(self) -> str:
        return self._provider_id

    # --- role cache ------------------------------------------------------------------------

    async def _get_cached_roles(self, user_id: str) -> list[str]:
        if not (self._enable_role_cache and self._role_cache_ttl > 0):
            # Without a cache every check reads the roles afresh, as it promises.
            return await self._fetch_roles(user_id)
        if user_id in self._role_cache:
            names, stored = self._role_cache[user_id]
            if self._clock() - stored < self._role_cache_ttl:
                return names
        # The read in flight for this user, or a new one; a failure answers all its waiters.
        return await self._role_reads.run(
            (user_id, self._role_generation), lambda: self._fetch_roles(user_id)
        )

    async def _fetch_roles(self, user_id: str) -> list[str]:
        generation = self._role_generation
        # A read that failed raises before anything is stored: an outage is not "no roles".
        names = read_role_names(await self._client.find_user_roles(user_id))
        if self._enable_role_cache and generation == self._role_generation:
            self._role_cache[user_id] = (names, self._clock())
        return names

    def invalidate_role_cache(self, user_id: str | None = None) -> None:
        self._role_generation += 1
        if user_id:
            self._role_cache.pop(user_id, None)
        else:
            self._role_cache.clear()

    # --- tokens ----------------------------------------------------------------------------

    async def _introspect_user_token(self, token: str) -> dict[str, Any] | None:
        """An active token that speaks for a user; an agent client's own token does not."""
        payload = await self._client.find_active_token(token)
        if not payload:
            return None
        agent_client = agent_client_of(payload)
        if agent_client is not None:
            logger.warning("Refused a token of agent client %s as a user token", agent_client)
            return None
        return payload

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        access_token = credentials.to_dict().get("access_token")
        if not access_token:
            raise AuthenticationError("access_token is required")
        payload = await self._introspect_user_token(access_token)
        if not payload:
            raise AuthenticationError("Invalid or expired token")
        return read_token_identity(payload, self._provider_id)

    async def validate_token(self, token: str, organization_id: str) -> ExternalIdentity | None:
        payload = await self._introspect_user_token(token)
        if not payload:
            return None
        return read_token_identity(payload, self._provider_id)

    async def revoke_token(self, token: str, organization_id: str) -> bool:
        await asyncio.sleep(0)
        logger.warning(
            "Token revocation requested but not implemented. "
            "Use Keycloak's logout endpoint directly for proper logout."
        )
        return False

    # --- MFA (configured in Keycloak's own login flow) -------------------------------------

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
        raise NotImplementedError(
            "MFA enrollment verification is handled by Keycloak's auth flow. "
            "Configure MFA in Keycloak and use Keycloak's login pages."
        )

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
        raise NotImplementedError(
            "MFA challenge verification is handled by Keycloak's auth flow. "
            "Configure MFA in Keycloak and use Keycloak's login pages."
        )

    async def generate_backup_codes(
        self, user_id: str, organization_id: str, count: int = 10
    ) -> list[str]:
        await asyncio.sleep(0)
        raise not_supported(_PROVIDER, "generate_backup_codes", _MFA)

    async def verify_backup_code(self, user_id: str, code: str, organization_id: str) -> bool:
        raise NotImplementedError(
            "Backup code verification is handled by Keycloak's auth flow. "
            "Configure backup codes in Keycloak and use Keycloak's login pages."
        )

    # --- sessions --------------------------------------------------------------------------

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: Mapping[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        await asyncio.sleep(0)
        if dpop_thumbprint:
            logger.warning(
                "dpop_thumbprint ignored: Keycloak binds DPoP tokens at its token endpoint, "
                "not here."
            )
        return create_auth_token_from_keycloak(access_token="", refresh_token=None, expires_in=3600)

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        payload = await self._introspect_user_token(access_token)
        if not payload:
            return None
        return await self._with_granted_roles(
            read_token_user(payload, self._provider_id, organization_id)
        )

    async def _with_granted_roles(self, user: User) -> User:
        """`user`, read from a token, keeping only the roles the realm grants the user now (as
        the role cache has them): the token lists the roles of its issue, and a removal must not
        wait for it to expire. The token still bounds them, so a token issued for fewer roles
        (a client scope) gains none. Without admin credentials the realm cannot be asked and
        the token's roles stand, and a token that lists none costs no request."""
        if not (user.roles or user.permissions) or not self._client.has_admin_credentials():
            return user
        granted = set(await self._get_cached_roles(user.id))
        roles = [name for name in user.roles if name in granted]
        permissions = [name for name in user.permissions if name in granted]
        if roles == user.roles and permissions == user.permissions:
            return user
        return user.model_copy(update={"roles": roles, "permissions": permissions})

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        await asyncio.sleep(0)
        return None

    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        """End the Keycloak session the access token was issued in: True once Keycloak removed
        it, and the token (every token of that session) then introspects as inactive. For a
        token of an offline session (its scope holds `offline_access`) the offline session is
        removed too, and True only once the token no longer introspects as active.

        False when there is nothing this provider can end: no admin credentials, a token that
        is not an active user token, one that names no session, a session Keycloak no longer
        has. ProviderUnavailableError when Keycloak could not be asked (the introspection or
        the removal): the session is not known to have ended.
        """
        if not self._client.has_admin_credentials():
            logger.warning("Cannot end a Keycloak session: no admin credentials are configured")
            return False
        # Only a token Keycloak vouches for may name the session to end: the admin token would
        # end whatever session a forged token named.
        payload = await self._introspect_user_token(access_token)
        if not payload:
            return False
        session_id = keycloak_session_of(payload)
        if session_id is None:
            logger.warning("Cannot end a Keycloak session: the token names none")
            return False
        if not is_offline_token(payload):
            return await self._client.end_session(session_id)
        # Keycloak keeps an offline session apart from the regular one of the same id, and the
        # token lives while either does.
        # Either may be missing (the device that asked for offline access signed out): the
        # logout has done its work once the token is inactive.
        ended_offline = await self._client.end_session(
            session_id, offline=True, may_be_missing=True
        )
        ended_regular = await self._client.end_session(session_id, may_be_missing=True)
        if not (ended_offline or ended_regular):
            logger.warning("Cannot end a Keycloak session: Keycloak has none of the token's")
            return False
        # A Keycloak that does not know the offline removal answers it as a regular one.
        if await self._client.find_active_token(access_token, hoping_inactive=True) is not None:
            logger.warning("Keycloak did not end the offline session: its token is still active")
            return False
        return True

    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        """Sign the user out of every Keycloak session; how many sessions Keycloak listed for
        the user just before (0 for a user the realm lacks, or without admin credentials).
        ProviderUnavailableError when Keycloak could not be asked: the sessions are not known to
        have ended."""
        if not self._client.has_admin_credentials():
            logger.warning("Cannot end Keycloak sessions: no admin credentials are configured")
            return 0
        sessions = await self._client.find_user_sessions(user_id)
        # Keycloak's logout of the user ends the sessions begun since the listing too.
        if not await self._client.end_user_sessions(user_id):
            return 0
        return len(sessions)

    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        await asyncio.sleep(0)
        return []

    # --- user store (read-only towards Keycloak) -------------------------------------------

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        data = await self._client.find_user_by_id(user_id)
        if data is None:
            return None
        roles = await self._get_cached_roles(user_id)
        return read_user(data, self._provider_id, roles)

    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        data = await self._client.find_user_by_email(email)
        if data is None:
            return None
        roles = await self._get_cached_roles(read_user_id(data))
        return read_user(data, self._provider_id, roles)

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        if external_identity.provider_type != PROVIDER_TYPE:
            return None
        return await self.get_user_by_id(external_identity.external_id, organization_id)

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        raise NotImplementedError(
            "User creation is not yet implemented in the Keycloak provider. Create users "
            "through Keycloak's admin console or Admin REST API directly."
        )

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> User:
        raise NotImplementedError(
            "User updates are not yet implemented in the Keycloak provider. Update users "
            "through Keycloak's admin console or Admin REST API directly."
        )

    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        raise NotImplementedError(
            "User deletion is not yet implemented in the Keycloak provider. Delete users "
            "through Keycloak's admin console or Admin REST API directly."
        )

    async def list_users(
        self,
        organization_id: str,
        offset: int = 0,
        limit: int = 100,
        include_roles: bool = True,
    ) -> list[User]:
        # A page Keycloak could not answer raises: it is no claim that the realm has no users.
        page = await self._client.find_users(offset=offset, limit=limit)
        if not page:
            return []
        if not include_roles:
            return [read_user(data, self._provider_id, []) for data in page]

        async def fetch_user_with_roles(user_data: dict[str, Any]) -> User:
            # A user that cannot be read fails the listing; roles that cannot be read do not.
            user_id = read_user_id(user_data)
            roles: list[str] = []
            try:
                roles = await self._get_cached_roles(user_id)
            except ProviderUnavailableError:
                pass  # listed without roles: the user itself was read
            return read_user(user_data, self._provider_id, roles)

        return list(await asyncio.gather(*(fetch_user_with_roles(data) for data in page)))

    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
        users = await self.list_users(organization_id, limit=limit)
        needle = query.lower()
        return [
            user
            for user in users
            if (user.email and needle in user.email.lower())
            or (user.display_name and needle in user.display_name.lower())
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
        # A caller resetting a compromised password must not be told it worked.
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "set_user_password", _PASSWORDS)
        return False

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        raise NotImplementedError(
            "Password verification is handled by Keycloak's OIDC auth flow. "
            "Use the authenticate() method with credentials instead."
        )

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        return await self._get_cached_roles(user_id)

    # --- role administration and permissions -----------------------------------------------

    async def _fresh_user(self, user_id: str) -> User | None:
        """A user with roles read from Keycloak now, not from the cache (the cache is refreshed
        on the way)."""
        data = await self._client.find_user_by_id(user_id)
        if data is None:
            return None
        roles = await self._fetch_roles(user_id)
        return read_user(data, self._provider_id, roles)

    async def _check_role_operation_permission(
        self, caller_id: str, target_user_id: str, organization_id: str, operation: str
    ) -> None:
        # Fresh roles: an administrator whose role was just removed must not keep granting
        # roles until a cache entry expires.
        caller = await self._fresh_user(caller_id)
        if caller is None:
            raise UserNotFoundError(f"Caller user not found: {caller_id}", user_id=caller_id)
        if caller.has_standard_role(StandardRole.PLATFORM_ADMIN):
            return
        if (
            caller.has_standard_role(StandardRole.ORG_ADMIN)
            and caller.organization_id == organization_id
        ):
            # Realm roles are realm-wide: an organization administrator may change them only
            # for members of that organization.
            data = await self._client.find_user_by_id(target_user_id)
            if (
                data is not None
                and read_user(data, self._provider_id, []).organization_id == organization_id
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

    async def assign_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        return await self._change_role(user_id, role, organization_id, caller_id, "assign")

    async def remove_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        return await self._change_role(user_id, role, organization_id, caller_id, "remove")

    async def _change_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str, operation: str
    ) -> bool:
        await self._check_role_operation_permission(
            caller_id=caller_id,
            target_user_id=user_id,
            organization_id=organization_id,
            operation=operation,
        )
        representation = await self._client.find_realm_role(role)
        if not representation:
            raise RoleNotFoundError(f"Role not found in Keycloak: {role}", details={"role": role})
        change = (
            self._client.grant_realm_role
            if operation == "assign"
            else self._client.revoke_realm_role
        )
        try:
            changed = await change(user_id, [representation])
        except ProviderUnavailableError:
            # Keycloak may have made a change it could not confirm: read the roles afresh.
            self.invalidate_role_cache(user_id)
            raise
        if changed:
            self.invalidate_role_cache(user_id)
        return changed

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
        return permission in user.permissions or permission in user.roles

    # --- organizations (kept by Keycloak, not here) ----------------------------------------

    async def get_organization(self, organization_id: str) -> Organization | None:
        await asyncio.sleep(0)
        return Organization(id=organization_id, name=organization_id)

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        await asyncio.sleep(0)
        return []

    async def create_organization(
        self, org_data: OrganizationCreateInput | Mapping[str, Any]
    ) -> Organization:
        await asyncio.sleep(0)
        raise not_supported(_PROVIDER, "create_organization", _ORGANIZATIONS)

    async def update_organization(
        self, organization_id: str, org_data: OrganizationUpdateInput | Mapping[str, Any]
    ) -> Organization:
        await asyncio.sleep(0)
        raise not_supported(_PROVIDER, "update_organization", _ORGANIZATIONS)

    async def delete_organization(self, organization_id: str) -> bool:
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "delete_organization", _ORGANIZATIONS)
        return False

    async def get_organization_by_slug(self, slug: str) -> Organization | None:
        return await self.get_organization(slug)

    async def list_organizations(self, offset: int = 0, limit: int = 100) -> list[Organization]:
        await asyncio.sleep(0)
        return []

    async def add_user_to_organization(
        self, user_id: str, organization_id: str, role: str | None = None
    ) -> bool:
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "add_user_to_organization", _ORGANIZATIONS)
        return False

    async def remove_user_from_organization(self, user_id: str, organization_id: str) -> bool:
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "remove_user_from_organization", _ORGANIZATIONS)
        return False

    async def get_organization_members(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        await asyncio.sleep(0)
        return []

    async def set_user_organization_role(
        self, user_id: str, organization_id: str, role: str
    ) -> bool:
        # Realm roles change through assign_role and remove_role.
        await asyncio.sleep(0)
        decline(logger, _PROVIDER, "set_user_organization_role", _ORGANIZATIONS)
        return False

    async def health_check(self) -> bool:
        return await self._client.health_check()

    async def close(self) -> None:
        """Close the HTTP clients the provider's calls to Keycloak share."""
        await self._client.aclose()
