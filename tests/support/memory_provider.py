"""An in-memory provider for tests.

`MemoryProvider` satisfies, by shape alone, the full-stack contract (authentication, sessions,
user store, organizations), the API key and agent contracts and the initialisation capability.
It derives from none of them, so the run-time protocol checks are meaningful against it; the
one contract default with behaviour, `create_user_with_password`, is borrowed from
`UserStoreProvider` so that the default body is exercised.

State lives in plain dictionaries on the instance. Secrets are kept as salted digests where a
real store would hash them; one-time codes that a real provider would deliver to the user
(MFA enrollment and challenge codes) are put in `mfa_outbox` for the test to read.

Extending: subclass and override single operations (for example to fail), or seed state with
the helpers `add_user`, `grant_permission` and `set_role_permissions`.
"""

from __future__ import annotations

import hashlib
import hmac
import re
import secrets
import uuid
from collections.abc import Callable
from dataclasses import dataclass, field
from datetime import UTC, datetime, timedelta
from typing import Any

import pydantic

from korva.core.exceptions import (
    ConfigurationError,
    IdentityAlreadyLinkedError,
    InvalidCredentialsError,
    OrganizationAlreadyExistsError,
    OrganizationNotFoundError,
    PermissionDeniedError,
    RoleAlreadyExistsError,
    RoleNotFoundError,
    SystemRoleError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.protocols.user_store import UserStoreProvider
from korva.core.roles.standard import StandardRole
from korva.core.scope_utils import is_permitted
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from korva.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)
from korva.core.types.auth import AuthToken, ExternalIdentity, SessionInfo
from korva.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from korva.core.types.inputs import (
    Credentials,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    TokenCredentials,
    UserCreateInput,
    UserUpdateInput,
)
from korva.core.types.mfa import MFAEnrollment, MFAMethod
from korva.core.types.organization import Organization
from korva.core.types.result import ErrorCode, Result
from korva.core.types.role import Role
from korva.core.types.user import User

MAX_GRACE_PERIOD_SECONDS = 604800
_STANDARD_ROLE_NAMES = tuple(role.value for role in StandardRole)


def _now() -> datetime:
    return datetime.now(UTC)


def _new_id(prefix: str = "") -> str:
    return f"{prefix}{uuid.uuid4()}"


def _digest(secret: str, salt: bytes = b"") -> bytes:
    return hashlib.sha256(salt + secret.encode()).digest()


def _slugify(name: str) -> str:
    slug = re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")
    return slug or "org"


@dataclass
class _Session:
    user_id: str
    organization_id: str
    created_at: datetime
    expires_at: datetime
    refresh_token: str
    dpop_thumbprint: str | None
    metadata: dict[str, Any]


@dataclass
class _StoredKey:
    record: ApiKey
    digest: bytes
    retrievable_secret: str | None = None
    previous: list[tuple[bytes, datetime]] = field(default_factory=list)


@dataclass
class _Challenge:
    user_id: str
    code_digest: bytes
    method: MFAMethod


class MemoryProvider:
    """Full-stack, API key and agent provider held in memory."""

    def __init__(
        self,
        provider_type: str = "memory",
        provider_id: str | None = None,
        *,
        session_lifetime: timedelta = timedelta(hours=1),
        refresh_lifetime: timedelta = timedelta(days=7),
        binds_dpop: bool = True,
        min_password_length: int = 8,
        key_prefix: str = "korva",
    ) -> None:
        self._provider_type = provider_type
        self._provider_id = provider_id or _new_id("memory-")
        self.session_lifetime = session_lifetime
        self.refresh_lifetime = refresh_lifetime
        self.binds_dpop = binds_dpop
        self.min_password_length = min_password_length
        self.key_prefix = key_prefix

        self.healthy = True
        self.initialize_calls = 0
        # Users: base records; roles and permissions are per organization and filled on read.
        self.users: dict[str, User] = {}
        self.memberships: dict[str, dict[str, str | None]] = {}  # org -> user -> role
        self.user_roles: dict[tuple[str, str], list[str]] = {}  # (org, user) -> roles
        self.user_permissions: dict[tuple[str, str], list[str]] = {}  # (org, user) -> perms
        self.passwords: dict[str, tuple[bytes, bytes]] = {}  # user -> (salt, digest)
        self.identities: dict[tuple[str, str, str, str], str] = {}  # (org, type, id, ext) -> user
        self.roles: dict[tuple[str, str], Role] = {}  # (org, name) -> custom role
        self.system_role_permissions: dict[str, list[str]] = {}
        self.organizations: dict[str, Organization] = {}
        self.sessions: dict[str, _Session] = {}  # access token -> session
        self.refresh_index: dict[str, str] = {}  # refresh token -> access token
        self.mfa_required_users: set[str] = set()
        self.mfa_enrollments: dict[str, MFAEnrollment] = {}
        self.mfa_challenges: dict[str, _Challenge] = {}
        self.backup_codes: dict[str, set[bytes]] = {}
        self.mfa_outbox: dict[str, str] = {}  # enrollment or challenge id -> code
        self._enrollment_codes: dict[str, bytes] = {}
        self.api_keys: dict[str, _StoredKey] = {}
        self.agents: dict[str, AgentIdentity] = {}
        self.delegations: dict[str, tuple[DelegationToken, bytes]] = {}

    # ------------------------------------------------------------------ capability

    async def initialize(self) -> None:
        self.initialize_calls += 1

    async def health_check(self) -> bool:
        return self.healthy

    # ------------------------------------------------------------------ seeding helpers

    def add_user(
        self,
        organization_id: str,
        email: str | None = None,
        *,
        password: str | None = None,
        roles: list[str] | None = None,
        **fields: Any,
    ) -> User:
        """Put a user straight into the store (no role checks) and return it as read."""
        user = User(
            id=_new_id("user-"),
            organization_id=organization_id,
            email=email,
            created_at=_now(),
            **fields,
        )
        self.users[user.id] = user
        self.memberships.setdefault(organization_id, {})[user.id] = None
        self.user_roles[(organization_id, user.id)] = list(roles or [])
        if password is not None:
            self._store_password(user.id, password)
        return self._render(user.id, organization_id)

    def grant_permission(self, user_id: str, permission: str, organization_id: str) -> None:
        perms = self.user_permissions.setdefault((organization_id, user_id), [])
        if permission not in perms:
            perms.append(permission)

    def set_role_permissions(
        self, role: str, permissions: list[str], organization_id: str | None = None
    ) -> None:
        """Permissions of a standard role (any organization) or of a custom role."""
        if organization_id is None:
            self.system_role_permissions[role] = list(permissions)
        else:
            self.roles[(organization_id, role)].permissions = list(permissions)

    # ------------------------------------------------------------------ internals

    def _is_member(self, user_id: str, organization_id: str) -> bool:
        return user_id in self.users and user_id in self.memberships.get(organization_id, {})

    def _require_member(self, user_id: str, organization_id: str) -> None:
        if not self._is_member(user_id, organization_id):
            raise UserNotFoundError(user_id=user_id)

    def _render(self, user_id: str, organization_id: str) -> User:
        base = self.users[user_id]
        return base.model_copy(
            update={
                "organization_id": organization_id,
                "roles": list(self.user_roles.get((organization_id, user_id), [])),
                "permissions": self._permissions_of(user_id, organization_id),
                "metadata": dict(base.metadata),
            }
        )

    def _role_exists(self, name: str, organization_id: str) -> bool:
        return name in _STANDARD_ROLE_NAMES or (organization_id, name) in self.roles

    def _permissions_of(self, user_id: str, organization_id: str) -> list[str]:
        result: list[str] = []
        sources = [self.user_permissions.get((organization_id, user_id), [])]
        for role in self.user_roles.get((organization_id, user_id), []):
            custom = self.roles.get((organization_id, role))
            sources.append(
                custom.permissions if custom else self.system_role_permissions.get(role, [])
            )
        for perms in sources:
            for perm in perms:
                if perm not in result:
                    result.append(perm)
        return result

    def _store_password(self, user_id: str, password: str) -> None:
        salt = secrets.token_bytes(16)
        self.passwords[user_id] = (salt, _digest(password, salt))

    def _password_matches(self, user_id: str, password: str) -> bool:
        stored = self.passwords.get(user_id)
        if stored is None:
            return False
        salt, digest = stored
        return hmac.compare_digest(digest, _digest(password, salt))

    def _active_session(self, access_token: str, organization_id: str | None) -> _Session | None:
        session = self.sessions.get(access_token)
        if session is None or session.expires_at <= _now():
            return None
        if organization_id is not None and session.organization_id != organization_id:
            return None
        if session.user_id not in self.users:
            return None
        return session

    def _identity_for(self, user: User) -> ExternalIdentity:
        return ExternalIdentity(
            provider_type=self.provider_type,
            provider_id=self.provider_id,
            external_id=user.id,
            email=user.email,
            username=user.username,
            display_name=user.display_name,
            first_name=user.first_name,
            last_name=user.last_name,
        )

    # ------------------------------------------------------------------ authentication

    @property
    def provider_type(self) -> str:
        return self._provider_type

    @property
    def provider_id(self) -> str:
        return self._provider_id

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        if isinstance(credentials, TokenCredentials):
            session = self._active_session(credentials.access_token, organization_id)
            if session is None:
                raise InvalidCredentialsError()
            return self._identity_for(self.users[session.user_id])
        if not isinstance(credentials, PasswordCredentials):
            raise InvalidCredentialsError()
        for user_id in self.memberships.get(organization_id, {}):
            user = self.users.get(user_id)
            if user is None:
                continue
            if (credentials.email and user.email == credentials.email) or (
                credentials.username and user.username == credentials.username
            ):
                if self._password_matches(user_id, credentials.password):
                    return self._identity_for(user)
                break
        raise InvalidCredentialsError()

    async def validate_token(self, token: str, organization_id: str) -> ExternalIdentity | None:
        session = self._active_session(token, organization_id)
        return None if session is None else self._identity_for(self.users[session.user_id])

    async def revoke_token(self, token: str, organization_id: str) -> bool:
        return await self.revoke_session(token, organization_id)

    async def is_mfa_required(self, user_id: str, organization_id: str, /) -> bool:
        return user_id in self.mfa_required_users

    async def is_mfa_enabled(self, user_id: str, organization_id: str, /) -> bool:
        return any(e.user_id == user_id and e.is_verified for e in self.mfa_enrollments.values())

    async def get_mfa_enrollments(
        self, user_id: str, organization_id: str, /
    ) -> list[MFAEnrollment]:
        return [e for e in self.mfa_enrollments.values() if e.user_id == user_id]

    async def enroll_mfa(
        self, user_id: str, method: MFAMethod, organization_id: str, /
    ) -> MFAEnrollment:
        self._require_member(user_id, organization_id)
        enrollment = MFAEnrollment(
            id=_new_id("mfa-"),
            user_id=user_id,
            method=method,
            secret=secrets.token_hex(10) if method == MFAMethod.TOTP else None,
            created_at=_now(),
        )
        self.mfa_enrollments[enrollment.id] = enrollment
        code = f"{secrets.randbelow(10**6):06d}"
        self._enrollment_codes[enrollment.id] = _digest(code)
        self.mfa_outbox[enrollment.id] = code
        return enrollment

    async def verify_mfa_enrollment(self, enrollment_id: str, code: str, /) -> bool:
        expected = self._enrollment_codes.get(enrollment_id)
        enrollment = self.mfa_enrollments.get(enrollment_id)
        if expected is None or enrollment is None:
            return False
        if not hmac.compare_digest(expected, _digest(code)):
            return False
        del self._enrollment_codes[enrollment_id]
        enrollment.is_verified = True
        enrollment.verified_at = _now()
        return True

    async def remove_mfa_enrollment(self, enrollment_id: str, /) -> bool:
        self._enrollment_codes.pop(enrollment_id, None)
        return self.mfa_enrollments.pop(enrollment_id, None) is not None

    async def create_mfa_challenge(
        self, user_id: str, organization_id: str, method: MFAMethod | None = None, /
    ) -> str:
        self._require_member(user_id, organization_id)
        challenge_id = _new_id("challenge-")
        code = f"{secrets.randbelow(10**6):06d}"
        self.mfa_challenges[challenge_id] = _Challenge(
            user_id, _digest(code), method or MFAMethod.TOTP
        )
        self.mfa_outbox[challenge_id] = code
        return challenge_id

    async def verify_mfa_challenge(self, challenge_id: str, code: str, /) -> bool:
        challenge = self.mfa_challenges.get(challenge_id)
        if challenge is None or not hmac.compare_digest(challenge.code_digest, _digest(code)):
            return False
        del self.mfa_challenges[challenge_id]  # a challenge serves once
        return True

    async def generate_backup_codes(
        self, user_id: str, organization_id: str, count: int = 10, /
    ) -> list[str]:
        codes = [secrets.token_hex(5) for _ in range(count)]
        self.backup_codes[user_id] = {_digest(c) for c in codes}  # a new set replaces the old
        return codes

    async def verify_backup_code(self, user_id: str, code: str, organization_id: str, /) -> bool:
        stored = self.backup_codes.get(user_id, set())
        wanted = _digest(code)
        match = next((d for d in stored if hmac.compare_digest(d, wanted)), None)
        if match is None:
            return False
        stored.discard(match)
        return True

    # ------------------------------------------------------------------ sessions

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        now = _now()
        thumbprint = dpop_thumbprint if self.binds_dpop else None
        access, refresh = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
        self.sessions[access] = _Session(
            user_id=user.id,
            organization_id=organization_id,
            created_at=now,
            expires_at=now + self.session_lifetime,
            refresh_token=refresh,
            dpop_thumbprint=thumbprint,
            metadata=dict(metadata or {}),
        )
        self.refresh_index[refresh] = access
        return AuthToken(
            access_token=access,
            token_type="DPoP" if thumbprint else "Bearer",
            expires_at=now + self.session_lifetime,
            refresh_token=refresh,
            refresh_expires_at=now + self.refresh_lifetime,
        )

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        session = self._active_session(access_token, organization_id)
        return None if session is None else self._render(session.user_id, organization_id)

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        access = self.refresh_index.get(refresh_token)
        session = self.sessions.get(access) if access else None
        if session is None or session.organization_id != organization_id:
            return None
        if (
            session.created_at + self.refresh_lifetime <= _now()
            or session.user_id not in self.users
        ):
            return None
        # The refresh token is single-use: the old session ends and a new one begins.
        del self.sessions[access]
        del self.refresh_index[refresh_token]
        user = self.users[session.user_id]
        return await self.create_session(
            user, organization_id, session.metadata, session.dpop_thumbprint
        )

    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        session = self.sessions.get(access_token)
        if session is None or session.organization_id != organization_id:
            return False
        del self.sessions[access_token]
        self.refresh_index.pop(session.refresh_token, None)
        return True

    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        tokens = [
            t
            for t, s in self.sessions.items()
            if s.user_id == user_id and s.organization_id == organization_id
        ]
        for token in tokens:
            await self.revoke_session(token, organization_id)
        return len(tokens)

    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        now = _now()
        return [
            SessionInfo(id=_digest(t).hex()[:16], created_at=s.created_at, expires_at=s.expires_at)
            for t, s in self.sessions.items()
            if s.user_id == user_id and s.organization_id == organization_id and s.expires_at > now
        ]

    def session_thumbprint(self, access_token: str) -> str | None:
        """The DPoP thumbprint a session is bound to (a real token carries it as cnf.jkt)."""
        session = self.sessions.get(access_token)
        return session.dpop_thumbprint if session else None

    # ------------------------------------------------------------------ users

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        return (
            self._render(user_id, organization_id)
            if self._is_member(user_id, organization_id)
            else None
        )

    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        for user_id in self.memberships.get(organization_id, {}):
            user = self.users.get(user_id)
            if user is not None and user.email is not None and user.email.lower() == email.lower():
                return self._render(user_id, organization_id)
        return None

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        key = (
            organization_id,
            external_identity.provider_type,
            external_identity.provider_id,
            external_identity.external_id,
        )
        user_id = self.identities.get(key)
        if user_id is None or not self._is_member(user_id, organization_id):
            return None
        return self._render(user_id, organization_id)

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        if user_data.email and await self.get_user_by_email(user_data.email, organization_id):
            raise UserAlreadyExistsError()
        for role in user_data.roles:
            if not self._role_exists(role, organization_id):
                raise RoleNotFoundError(f"Role '{role}' not found")
        fields = user_data.to_dict()
        for key in ("roles", "organization_id", "external_identity"):
            fields.pop(key, None)
        user = self.add_user(organization_id, roles=list(user_data.roles), **fields)
        if user_data.external_identity is not None:
            await self.link_external_identity(user.id, user_data.external_identity, organization_id)
        return user

    # The contract's default: create, then set the password, cleaning up on failure.
    create_user_with_password = UserStoreProvider.create_user_with_password

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> User:
        self._require_member(user_id, organization_id)
        changes = user_data.to_dict()
        email = changes.get("email")
        if email:
            other = await self.get_user_by_email(email, organization_id)
            if other is not None and other.id != user_id:
                raise UserAlreadyExistsError()
        changes["updated_at"] = _now()
        self.users[user_id] = self.users[user_id].model_copy(update=changes)
        return self._render(user_id, organization_id)

    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        self._require_member(user_id, organization_id)
        del self.users[user_id]
        self.passwords.pop(user_id, None)
        for members in self.memberships.values():
            members.pop(user_id, None)
        for key in [k for k in self.user_roles if k[1] == user_id]:
            del self.user_roles[key]
        for key in [k for k in self.user_permissions if k[1] == user_id]:
            del self.user_permissions[key]
        for key in [k for k, v in self.identities.items() if v == user_id]:
            del self.identities[key]
        for token in [t for t, s in self.sessions.items() if s.user_id == user_id]:
            session = self.sessions.pop(token)
            self.refresh_index.pop(session.refresh_token, None)
        return True

    async def list_users(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        ids = [u for u in self.memberships.get(organization_id, {}) if u in self.users]
        return [self._render(u, organization_id) for u in ids[offset : offset + limit]]

    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
        needle = query.lower()
        found: list[User] = []
        for user_id in self.memberships.get(organization_id, {}):
            user = self.users.get(user_id)
            if user is None:
                continue
            texts = (user.email, user.username, user.display_name, user.first_name, user.last_name)
            if any(t and needle in t.lower() for t in texts):
                found.append(self._render(user_id, organization_id))
                if len(found) >= limit:
                    break
        return found

    # ------------------------------------------------------------------ external identities

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        self._require_member(user_id, organization_id)
        key = (
            organization_id,
            external_identity.provider_type,
            external_identity.provider_id,
            external_identity.external_id,
        )
        linked = self.identities.get(key)
        if linked is not None and linked != user_id:
            raise IdentityAlreadyLinkedError()
        self.identities[key] = user_id
        return True

    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        keys = [
            k
            for k, v in self.identities.items()
            if v == user_id and k[:3] == (organization_id, provider_type, provider_id)
        ]
        for key in keys:
            del self.identities[key]
        return bool(keys)

    # ------------------------------------------------------------------ passwords

    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        self._require_member(user_id, organization_id)
        if len(password) < self.min_password_length:
            raise ValidationError(
                f"Password must be at least {self.min_password_length} characters"
            )
        self._store_password(user_id, password)
        return True

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        return self._is_member(user_id, organization_id) and self._password_matches(
            user_id, password
        )

    # ------------------------------------------------------------------ roles of a user

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        return list(self.user_roles.get((organization_id, user_id), []))

    def _authorize_role_change(self, organization_id: str, caller_id: str) -> None:
        if caller_id not in self.users:
            raise UserNotFoundError(user_id=caller_id)
        held = {
            role
            for (_, uid), roles in self.user_roles.items()
            if uid == caller_id
            for role in roles
        }
        if StandardRole.PLATFORM_ADMIN.value in held:
            return
        org_roles = self.user_roles.get((organization_id, caller_id), [])
        if StandardRole.ORG_ADMIN.value in org_roles and self._is_member(
            caller_id, organization_id
        ):
            return
        raise PermissionDeniedError(permission="roles:assign")

    async def assign_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        self._authorize_role_change(organization_id, caller_id)
        self._require_member(user_id, organization_id)
        if not self._role_exists(role, organization_id):
            raise RoleNotFoundError(f"Role '{role}' not found")
        roles = self.user_roles.setdefault((organization_id, user_id), [])
        if role not in roles:
            roles.append(role)
        return True

    async def remove_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        self._authorize_role_change(organization_id, caller_id)
        self._require_member(user_id, organization_id)
        if not self._role_exists(role, organization_id):
            raise RoleNotFoundError(f"Role '{role}' not found")
        roles = self.user_roles.get((organization_id, user_id), [])
        if role not in roles:
            return False
        roles.remove(role)
        return True

    async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
        return self._permissions_of(user_id, organization_id)

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> bool:
        # Decided on the permission name alone; resource_id is accepted and not used.
        return permission in self._permissions_of(user_id, organization_id)

    # ------------------------------------------------------------------ role management

    def _system_role(self, name: str, organization_id: str) -> Role:
        return Role(
            id=f"system:{name}",
            name=name,
            permissions=list(self.system_role_permissions.get(name, [])),
            is_system=True,
            organization_id=organization_id,
        )

    async def create_role(
        self,
        name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        if self._role_exists(name, organization_id):
            raise RoleAlreadyExistsError()
        role = Role(
            id=_new_id("role-"),
            name=name,
            description=description,
            permissions=list(permissions or []),
            organization_id=organization_id,
            created_at=_now(),
        )
        self.roles[(organization_id, name)] = role
        return role.model_copy(deep=True)

    async def get_role(self, role_name: str, organization_id: str) -> Role | None:
        if role_name in _STANDARD_ROLE_NAMES:
            return self._system_role(role_name, organization_id)
        role = self.roles.get((organization_id, role_name))
        return role.model_copy(deep=True) if role else None

    async def list_roles(self, organization_id: str) -> list[Role]:
        system = [self._system_role(n, organization_id) for n in _STANDARD_ROLE_NAMES]
        custom = [
            r.model_copy(deep=True) for (o, _), r in self.roles.items() if o == organization_id
        ]
        return system + custom

    def _custom_role(self, role_name: str, organization_id: str) -> Role:
        if role_name in _STANDARD_ROLE_NAMES:
            raise SystemRoleError()
        role = self.roles.get((organization_id, role_name))
        if role is None:
            raise RoleNotFoundError()
        return role

    async def update_role(
        self,
        role_name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        role = self._custom_role(role_name, organization_id)
        if description is not None:
            role.description = description
        if permissions is not None:
            role.permissions = list(permissions)
        if description is not None or permissions is not None:
            role.updated_at = _now()
        return role.model_copy(deep=True)

    async def delete_role(self, role_name: str, organization_id: str) -> bool:
        self._custom_role(role_name, organization_id)
        del self.roles[(organization_id, role_name)]
        for (org, _), roles in self.user_roles.items():
            if org == organization_id and role_name in roles:
                roles.remove(role_name)
        return True

    # ------------------------------------------------------------------ organizations

    async def get_organization(self, organization_id: str) -> Organization | None:
        org = self.organizations.get(organization_id)
        return org.model_copy(deep=True) if org else None

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        """Its primary organization first, then those it joined by identifier, each once."""
        user = self.users.get(user_id)
        if user is None:
            return []
        home = user.organization_id
        joined = sorted(
            org_id
            for org_id, members in self.memberships.items()
            if user_id in members and org_id != home
        )
        return [
            self.organizations[org_id].model_copy(deep=True)
            for org_id in (home, *joined)
            if org_id in self.organizations
        ]

    async def create_organization(
        self, org_data: OrganizationCreateInput | dict[str, Any]
    ) -> Organization:
        try:
            data = OrganizationCreateInput.model_validate(
                org_data.model_dump() if isinstance(org_data, pydantic.BaseModel) else org_data
            )
        except pydantic.ValidationError as exc:
            raise ValidationError(f"Invalid organization data: {exc.error_count()} error(s)")
        fields = data.to_dict()
        fields["slug"] = data.slug or _slugify(data.name)
        if await self.get_organization_by_slug(fields["slug"]) is not None:
            raise OrganizationAlreadyExistsError()
        org = Organization(id=_new_id("org-"), created_at=_now(), **fields)
        self.organizations[org.id] = org
        self.memberships.setdefault(org.id, {})
        return org.model_copy(deep=True)

    async def update_organization(
        self, organization_id: str, org_data: OrganizationUpdateInput | dict[str, Any]
    ) -> Organization:
        org = self.organizations.get(organization_id)
        if org is None:
            raise OrganizationNotFoundError(organization_id=organization_id)
        try:
            data = OrganizationUpdateInput.model_validate(
                org_data.model_dump() if isinstance(org_data, pydantic.BaseModel) else org_data
            )
        except pydantic.ValidationError as exc:
            raise ValidationError(f"Invalid organization data: {exc.error_count()} error(s)")
        changes = data.to_dict()
        if not changes:
            return org.model_copy(deep=True)
        slug = changes.get("slug")
        if slug and slug != org.slug:
            other = await self.get_organization_by_slug(slug)
            if other is not None and other.id != organization_id:
                raise OrganizationAlreadyExistsError()
        changes["updated_at"] = _now()
        self.organizations[organization_id] = org.model_copy(update=changes)
        return self.organizations[organization_id].model_copy(deep=True)

    async def delete_organization(self, organization_id: str) -> bool:
        if self.organizations.pop(organization_id, None) is None:
            raise OrganizationNotFoundError(organization_id=organization_id)
        self.memberships.pop(organization_id, None)
        return True

    async def get_organization_by_slug(self, slug: str) -> Organization | None:
        for org in self.organizations.values():
            if org.slug == slug:
                return org.model_copy(deep=True)
        return None

    async def list_organizations(self, offset: int = 0, limit: int = 100) -> list[Organization]:
        orgs = list(self.organizations.values())[offset : offset + limit]
        return [o.model_copy(deep=True) for o in orgs]

    async def add_user_to_organization(
        self, user_id: str, organization_id: str, role: str | None = None
    ) -> bool:
        if organization_id not in self.organizations:
            raise OrganizationNotFoundError(organization_id=organization_id)
        if user_id not in self.users:
            raise UserNotFoundError(user_id=user_id)
        self.memberships.setdefault(organization_id, {})[user_id] = None
        self.user_roles.setdefault((organization_id, user_id), [])
        if role is not None:
            await self.set_user_organization_role(user_id, organization_id, role)
        return True

    async def remove_user_from_organization(self, user_id: str, organization_id: str) -> bool:
        members = self.memberships.get(organization_id, {})
        if user_id not in members:
            return False
        del members[user_id]
        self.user_roles.pop((organization_id, user_id), None)
        self.user_permissions.pop((organization_id, user_id), None)
        return True

    async def get_organization_members(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        return await self.list_users(organization_id, offset, limit)

    async def set_user_organization_role(
        self, user_id: str, organization_id: str, role: str
    ) -> bool:
        """The membership role is one of the user's roles there; a new one replaces it."""
        members = self.memberships.get(organization_id, {})
        if user_id not in members:
            return False
        roles = self.user_roles.setdefault((organization_id, user_id), [])
        previous = members[user_id]
        if previous is not None and previous in roles:
            roles.remove(previous)
        if role not in roles:
            roles.append(role)
        members[user_id] = role
        return True

    # ------------------------------------------------------------------ API keys

    def _key_in_scope(self, key_id: str, organization_id: str | None) -> _StoredKey | None:
        stored = self.api_keys.get(key_id)
        if stored is None:
            return None
        if organization_id is not None and stored.record.organization_id != organization_id:
            return None
        return stored

    def _new_plain_key(self) -> str:
        return f"{self.key_prefix}_{secrets.token_urlsafe(32)}"

    async def create_api_key(
        self,
        name: str,
        tier: ApiKeyTier = ApiKeyTier.ORGANIZATION,
        organization_id: str | None = None,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        user_id: str | None = None,
        parent_key_id: str | None = None,
        metadata: dict[str, Any] | None = None,
        storage_mode: KeyStorageMode = KeyStorageMode.HASHED,
        binding_mode: KeyBindingMode = KeyBindingMode.BEARER,
        bound_jkt: str | None = None,
    ) -> tuple[ApiKey, str]:
        tier_check = self.validate_tier_constraints(tier, organization_id, user_id)
        if tier_check.is_err:
            raise ValidationError(tier_check.error.message)
        scopes = list(scopes or [])
        if parent_key_id is not None:
            inheritance = await self.validate_scope_inheritance(parent_key_id, scopes)
            if inheritance.is_err:
                raise ValidationError(inheritance.error.message)
        if (binding_mode == KeyBindingMode.BEARER) == (bound_jkt is not None):
            raise ConfigurationError("binding_mode and bound_jkt disagree")
        plain = self._new_plain_key()
        record = ApiKey(
            id=_new_id("key-"),
            name=name,
            key_preview=plain[:8],
            tier=tier,
            scopes=scopes,
            organization_id=organization_id,
            user_id=user_id,
            parent_key_id=parent_key_id,
            expires_at=expires_at,
            created_at=_now(),
            storage_mode=storage_mode,
            is_retrievable=storage_mode == KeyStorageMode.ENCRYPTED,
            binding_mode=binding_mode,
            bound_jkt=bound_jkt,
            metadata=dict(metadata or {}),
        )
        retrievable = plain if storage_mode == KeyStorageMode.ENCRYPTED else None
        self.api_keys[record.id] = _StoredKey(record, _digest(plain), retrievable)
        return record.model_copy(deep=True), plain

    async def validate_api_key(self, key: str) -> ApiKeyIdentity | None:
        wanted = _digest(key)
        now = _now()
        for stored in self.api_keys.values():
            current = hmac.compare_digest(stored.digest, wanted)
            in_grace = any(
                hmac.compare_digest(d, wanted) and until > now for d, until in stored.previous
            )
            if not (current or in_grace):
                continue
            record = stored.record
            if not record.is_active or record.is_expired():
                return None
            record.last_used_at = now
            return ApiKeyIdentity(
                api_key_id=record.id,
                name=record.name,
                tier=record.tier,
                scopes=list(record.scopes),
                organization_id=record.organization_id,
                user_id=record.user_id,
                parent_key_id=record.parent_key_id,
                binding_mode=record.binding_mode,
                bound_jkt=record.bound_jkt,
            )
        return None

    async def get_api_key(self, key_id: str, organization_id: str | None = None) -> ApiKey | None:
        stored = self._key_in_scope(key_id, organization_id)
        return stored.record.model_copy(deep=True) if stored else None

    async def revoke_api_key(self, key_id: str, organization_id: str | None = None) -> bool:
        stored = self._key_in_scope(key_id, organization_id)
        if stored is None or not stored.record.is_active:
            return False
        stored.record.is_active = False
        stored.record.revoked_at = _now()
        stored.retrievable_secret = None
        stored.previous.clear()
        return True

    async def rotate_api_key(
        self,
        key_id: str,
        organization_id: str | None = None,
        grace_period_seconds: int | None = None,
    ) -> tuple[ApiKey, str]:
        if grace_period_seconds is not None and not (
            0 <= grace_period_seconds <= MAX_GRACE_PERIOD_SECONDS
        ):
            raise ValueError(
                f"grace_period_seconds must be between 0 and {MAX_GRACE_PERIOD_SECONDS}"
            )
        stored = self._key_in_scope(key_id, organization_id)
        if stored is None:
            raise ValueError(f"API key {key_id} not found")
        if not stored.record.is_active:
            raise ValueError(f"API key {key_id} is revoked")
        plain = self._new_plain_key()
        if grace_period_seconds is not None:
            until = _now() + timedelta(seconds=grace_period_seconds)
            stored.previous.append((stored.digest, until))
        stored.digest = _digest(plain)
        stored.record.key_preview = plain[:8]
        if stored.retrievable_secret is not None:
            stored.retrievable_secret = plain
        return stored.record.model_copy(deep=True), plain

    async def retrieve_api_key_secret(
        self, key_id: str, organization_id: str | None = None
    ) -> str | None:
        stored = self._key_in_scope(key_id, organization_id)
        if stored is None or not stored.record.is_active:
            return None
        return stored.retrievable_secret

    async def list_api_keys(
        self,
        organization_id: str | None = None,
        user_id: str | None = None,
        tier: ApiKeyTier | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        return [
            s.record.model_copy(deep=True)
            for s in self.api_keys.values()
            if (organization_id is None or s.record.organization_id == organization_id)
            and (user_id is None or s.record.user_id == user_id)
            and (tier is None or s.record.tier == tier)
            and (include_revoked or s.record.is_active)
        ]

    def validate_tier_constraints(
        self, tier: ApiKeyTier, organization_id: str | None, user_id: str | None
    ) -> Result[None]:
        probe = ApiKey(
            id="-",
            name="-",
            key_preview="-",
            tier=tier,
            organization_id=organization_id,
            user_id=user_id,
        )
        valid, message = probe.validate_tier_constraints()
        if valid:
            return Result.ok(None)
        return Result.err_from_code(ErrorCode.VALIDATION_ERROR, message or "Invalid tier")

    async def validate_scope_inheritance(
        self,
        parent_key_id: str,
        child_scopes: list[str],
        organization_id: str | None = None,
    ) -> Result[None]:
        parent = self._key_in_scope(parent_key_id, organization_id)
        if parent is None:
            return Result.err_from_code(
                ErrorCode.API_KEY_NOT_FOUND, f"Parent key {parent_key_id} not found"
            )
        granted = parent.record.scopes
        if "*" in granted:
            return Result.ok(None)
        invalid = [s for s in child_scopes if s not in granted]
        if invalid:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                "Child key scopes exceed the parent key's scopes",
                {"invalid_scopes": invalid},
            )
        return Result.ok(None)

    async def get_api_keys_by_tier(
        self,
        tier: ApiKeyTier,
        organization_id: str | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        return await self.list_api_keys(
            organization_id=organization_id, tier=tier, include_revoked=include_revoked
        )

    async def get_child_keys(
        self, parent_key_id: str, include_revoked: bool = False
    ) -> list[ApiKey]:
        return [
            s.record.model_copy(deep=True)
            for s in self.api_keys.values()
            if s.record.parent_key_id == parent_key_id and (include_revoked or s.record.is_active)
        ]

    # ------------------------------------------------------------------ agents

    def _agent_in_scope(self, agent_id: str, organization_id: str | None) -> AgentIdentity | None:
        agent = self.agents.get(agent_id)
        if agent is None:
            return None
        if organization_id is not None and agent.operator_org_id != organization_id:
            return None
        return agent

    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        if registration.owner_user_id not in self.users:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"Owner user {registration.owner_user_id} does not exist",
            )
        for agent in self.agents.values():
            if (agent.operator_org_id, agent.name) == (
                registration.operator_org_id,
                registration.name,
            ) and agent.status != AgentStatus.REVOKED:
                return Result.err_from_code(
                    ErrorCode.AGENT_ALREADY_EXISTS,
                    f"Agent '{registration.name}' already exists",
                )
        now = _now()
        agent = AgentIdentity(
            id=_new_id("agent:"),
            created_at=now,
            updated_at=now,
            **registration.model_dump(),
        )
        self.agents[agent.id] = agent
        return Result.ok(agent.model_copy(deep=True))

    async def get_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> AgentIdentity | None:
        agent = self._agent_in_scope(agent_id, organization_id)
        return agent.model_copy(deep=True) if agent else None

    def _change_status(
        self, agent_id: str, organization_id: str | None, status: AgentStatus
    ) -> Result[None]:
        agent = self._agent_in_scope(agent_id, organization_id)
        if agent is None:
            return Result.err_from_code(ErrorCode.AGENT_NOT_FOUND, f"Agent {agent_id} not found")
        if agent.status == AgentStatus.REVOKED and status != AgentStatus.REVOKED:
            return Result.err_from_code(ErrorCode.AGENT_REVOKED, f"Agent {agent_id} is revoked")
        now = _now()
        agent.status = status
        agent.updated_at = now
        if status == AgentStatus.REVOKED and agent.revoked_at is None:
            agent.revoked_at = now
        return Result.ok(None)

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        return self._change_status(agent_id, organization_id, AgentStatus.REVOKED)

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        return self._change_status(agent_id, organization_id, AgentStatus.SUSPENDED)

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        return self._change_status(agent_id, organization_id, AgentStatus.ACTIVE)

    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        return [
            a.model_copy(deep=True)
            for a in self.agents.values()
            if (organization_id is None or a.operator_org_id == organization_id)
            and (owner_user_id is None or a.owner_user_id == owner_user_id)
            and (agent_type is None or a.agent_type == agent_type)
            and (include_revoked or a.status != AgentStatus.REVOKED)
        ]

    def _lookup_delegation(self, token: str, secret_key: str) -> Result[DelegationToken]:
        entry = self.delegations.get(token)
        if entry is None or not hmac.compare_digest(entry[1], _digest(secret_key)):
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID, "Invalid delegation token"
            )
        if entry[0].expires_at <= _now():
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_EXPIRED, "Delegation token expired"
            )
        return Result.ok(entry[0].model_copy(deep=True))

    async def create_delegation_token(
        self,
        principal_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        secret_key: str,
        resource_constraint_validator: Callable[[dict[str, Any], dict[str, Any]], Result[None]]
        | None = None,
        principal_scope: DelegationScope | None = None,
        *,
        agent: AgentIdentity | None = None,
    ) -> Result[DelegationToken]:
        """Delegation tokens here are opaque handles into this store, not signed JWTs.

        The principal token is either a delegation token of this store or a session access
        token of this provider (the user's token).
        """
        now = _now()
        # 1. The principal token.
        parent_chain: DelegationChain
        bound_task: str | None
        if principal_token in self.delegations:
            parent_result = self._lookup_delegation(principal_token, secret_key)
            if parent_result.is_err:
                return Result.err(parent_result.error)
            parent = parent_result.value
            parent_scope, parent_expiry = parent.scope, parent.expires_at
            parent_chain, bound_task = parent.chain, parent.task.id
        else:
            session = self.sessions.get(principal_token)
            if session is None:
                return Result.err_from_code(
                    ErrorCode.DELEGATION_TOKEN_INVALID, "Invalid principal token"
                )
            if session.expires_at <= now:
                return Result.err_from_code(
                    ErrorCode.DELEGATION_TOKEN_EXPIRED, "Principal token expired"
                )
            parent_scope = principal_scope or DelegationScope(scopes=["*"])
            parent_expiry, bound_task = session.expires_at, None
            root = DelegationLink(
                principal_id=session.user_id,
                principal_type=PrincipalType.USER,
                delegated_at=session.created_at,
                scope=parent_scope,
            )
            parent_chain = DelegationChain(links=[root], task_id=task.id)
        # 2. The agent.
        if agent is not None and agent.id != agent_id:
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR, "Supplied agent does not match agent_id"
            )
        target = agent or self.agents.get(agent_id)
        if target is None:
            return Result.err_from_code(ErrorCode.AGENT_NOT_FOUND, f"Agent {agent_id} not found")
        if target.status == AgentStatus.REVOKED:
            return Result.err_from_code(ErrorCode.AGENT_REVOKED, f"Agent {agent_id} is revoked")
        if target.status == AgentStatus.SUSPENDED:
            return Result.err_from_code(ErrorCode.AGENT_SUSPENDED, f"Agent {agent_id} is suspended")
        # 3. Attenuation against the parent.
        escalated = [s for s in scope.scopes if not is_permitted(parent_scope.scopes, s)]
        widened_budget = parent_scope.max_actions is not None and (
            scope.max_actions is None or scope.max_actions > parent_scope.max_actions
        )
        if escalated or widened_budget:
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                "Requested scope exceeds the delegating principal's scope",
                {"denied_scopes": escalated},
            )
        if parent_scope.resource_constraints:
            if resource_constraint_validator is None:
                return Result.err_from_code(
                    ErrorCode.RESOURCE_CONSTRAINT_VIOLATION,
                    "No validator for the parent's resource constraints",
                )
            verdict = resource_constraint_validator(
                parent_scope.resource_constraints, scope.resource_constraints
            )
            if verdict.is_err:
                return verdict
        # 4. The agent's ceiling.
        beyond = [s for s in scope.scopes if not target.has_scope(s)]
        if beyond:
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                "Requested scope exceeds the agent's allowed scopes",
                {"denied_scopes": beyond},
            )
        # 5. Depth.
        depth = parent_chain.depth + 1
        if depth > target.max_delegation_depth:
            return Result.err_from_code(
                ErrorCode.DELEGATION_DEPTH_EXCEEDED,
                f"Delegation depth {depth} exceeds {target.max_delegation_depth}",
            )
        # 6. Task binding.
        if bound_task is not None and bound_task != task.id:
            return Result.err_from_code(
                ErrorCode.TASK_BINDING_VIOLATION, "Task does not match the delegation's task"
            )
        link = DelegationLink(
            principal_id=agent_id, principal_type=PrincipalType.AGENT, delegated_at=now, scope=scope
        )
        chain = DelegationChain(
            links=[*parent_chain.links, link], task_id=task.id, max_depth=parent_chain.max_depth
        )
        token_text = secrets.token_urlsafe(32)
        token = DelegationToken(
            token=token_text,
            chain=chain,
            scope=scope,
            task=task,
            issued_at=now,
            expires_at=min(parent_expiry, now + timedelta(seconds=scope.expires_in_seconds)),
            agent_id=agent_id,
        )
        self.delegations[token_text] = (token, _digest(secret_key))
        return Result.ok(token.model_copy(deep=True))

    async def validate_delegation_token(
        self, token: str, secret_key: str
    ) -> Result[DelegationToken]:
        return self._lookup_delegation(token, secret_key)
