"""An in-memory gateway and API key provider for an application's tests.

Register a `MockIAMGateway` with `set_iam_gateway`, add users under tokens, and the Django and
REST framework integrations authenticate them as they would through `IAMGateway`.
"""

from __future__ import annotations

import asyncio
import uuid
from datetime import UTC, datetime
from typing import Any

from korva.core.types.audit import AuditEvent
from korva.core.types.result import ErrorCode, Result
from korva.core.types.user import User


def create_mock_user(
    id: str | None = None,  # noqa: A002 - the field's own name
    email: str = "test.user@example.com",
    display_name: str = "Test User",
    username: str | None = None,
    first_name: str | None = None,
    last_name: str | None = None,
    is_active: bool = True,
    is_verified: bool = True,
    organization_id: str = "test-org",
    roles: list[str] | None = None,
    permissions: list[str] | None = None,
    metadata: dict[str, Any] | None = None,
) -> User:
    """A complete `User` from a few fields; what is not given is derived."""
    parts = display_name.split(" ")
    return User(
        id=id or str(uuid.uuid4()),
        email=email,
        display_name=display_name,
        username=username or email.split("@", 1)[0],
        first_name=first_name or display_name.split(" ", 1)[0],
        last_name=last_name or (parts[1] if " " in display_name else None),
        is_active=is_active,
        is_verified=is_verified,
        organization_id=organization_id,
        roles=roles or [],
        permissions=permissions or [],
        metadata=metadata or {},
        created_at=datetime.now(UTC),
        updated_at=datetime.now(UTC),
    )


class MockIAMGateway:
    """Tokens, users and permissions in plain maps that the test fills; the audit events the
    integration emits (a gate's denials) are kept in `audit_events`."""

    def __init__(self) -> None:
        self._users_by_token: dict[str, User] = {}
        self._users_by_id: dict[str, User] = {}
        self._users_by_email: dict[str, User] = {}
        self._permissions: dict[str, set[str]] = {}
        self._api_key_provider: Any = None
        self.audit_events: list[AuditEvent] = []

    def add_user(self, token: str, user: User) -> None:
        self._users_by_token[token] = user
        self._users_by_id[user.id] = user
        if user.email:
            self._users_by_email[user.email.lower()] = user
        self._permissions[user.id] = set(user.permissions)

    def add_permission(self, user_id: str, permission: str) -> None:
        self._permissions.setdefault(user_id, set()).add(permission)

    def remove_user(self, token: str) -> None:
        user = self._users_by_token.pop(token, None)
        if user is None:
            return
        self._users_by_id.pop(user.id, None)
        if user.email:
            self._users_by_email.pop(user.email.lower(), None)
        self._permissions.pop(user.id, None)

    def clear(self) -> None:
        self._users_by_token.clear()
        self._users_by_id.clear()
        self._users_by_email.clear()
        self._permissions.clear()
        self.audit_events.clear()

    def _emit_audit_event(self, event: AuditEvent) -> None:
        """Where the integration hands its audit events, as to `IAMGateway`: kept, not logged."""
        self.audit_events.append(event)

    async def validate_session(self, access_token: str, _organization_id: str) -> Result[User]:
        await asyncio.sleep(0)
        user = self._users_by_token.get(access_token)
        if user is None:
            return Result.err_from_code(ErrorCode.SESSION_NOT_FOUND, "Session not found or invalid")
        return Result.ok(user)

    async def validate_session_hybrid(
        self, access_token: str, _organization_id: str
    ) -> Result[User]:
        return await self.validate_session(access_token, _organization_id)

    async def get_user(self, user_id: str, _organization_id: str) -> User | None:
        await asyncio.sleep(0)
        return self._users_by_id.get(user_id)

    async def get_user_by_email(self, email: str, _organization_id: str) -> User | None:
        await asyncio.sleep(0)
        return self._users_by_email.get(email.lower())

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        _organization_id: str,
        _resource_id: str | None = None,
    ) -> Result[bool]:
        await asyncio.sleep(0)
        return Result.ok(permission in self._permissions.get(user_id, set()))

    async def get_user_roles(self, user_id: str, _organization_id: str) -> list[str]:
        await asyncio.sleep(0)
        user = self._users_by_id.get(user_id)
        return user.roles if user is not None else []

    async def get_user_permissions(self, user_id: str, _organization_id: str) -> list[str]:
        await asyncio.sleep(0)
        return list(self._permissions.get(user_id, set()))

    async def health_check(self) -> dict[str, bool]:
        await asyncio.sleep(0)
        return {"mock_gateway": True}

    @property
    def auth_provider(self) -> None:
        return None

    @property
    def user_store(self) -> None:
        return None

    @property
    def session_provider(self) -> None:
        return None

    @property
    def organization_provider(self) -> None:
        return None

    @property
    def api_key_provider(self) -> Any:
        return self._api_key_provider

    @api_key_provider.setter
    def api_key_provider(self, value: Any) -> None:
        self._api_key_provider = value


class MockApiKeyIdentity:
    """The identity the mock provider hands out; scopes are matched exactly."""

    def __init__(
        self,
        id: str,  # noqa: A002 - the field's own name
        name: str,
        organization_id: str,
        scopes: list[str],
        parent_key_id: str | None = None,
    ) -> None:
        self.id = id
        self.name = name
        self.organization_id = organization_id
        self.scopes = scopes
        self.parent_key_id = parent_key_id

    def has_scope(self, scope: str) -> bool:
        return scope in self.scopes

    def has_any_scope(self, scopes: list[str]) -> bool:
        return any(scope in self.scopes for scope in scopes)


class MockAPIKeyProvider:
    """API keys in a plain map from the key string to its identity."""

    def __init__(self) -> None:
        self._api_keys: dict[str, MockApiKeyIdentity] = {}

    def add_api_key(
        self,
        api_key: str,
        organization_id: str = "test-org",
        scopes: list[str] | None = None,
        name: str = "Test API Key",
        parent_key_id: str | None = None,
    ) -> None:
        self._api_keys[api_key] = MockApiKeyIdentity(
            id=str(uuid.uuid4()),
            name=name,
            organization_id=organization_id,
            scopes=scopes or [],
            parent_key_id=parent_key_id,
        )

    async def validate_api_key(self, api_key: str) -> MockApiKeyIdentity | None:
        await asyncio.sleep(0)
        return self._api_keys.get(api_key)
