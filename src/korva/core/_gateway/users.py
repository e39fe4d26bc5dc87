"""Users and RBAC: reads and writes of the user store, roles and permissions."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from korva.core._gateway._base import (
    _require,
    logger,
    reports_missing_provider,
    store_failure,
    unavailable_result,
)
from korva.core.exceptions import (
    InvalidCredentialsError,
    OrganizationNotFoundError,
    PermissionDeniedError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.types.audit import AuditEvent, AuditEventType, AuditSeverity
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode, Result
from korva.core.types.user import PLATFORM_ADMIN_FLAG

if TYPE_CHECKING:
    from korva.core.gateway import IAMGateway
    from korva.core.protocols.user_store import UserStoreProvider
    from korva.core.types.user import User

_NO_USER_STORE = "User store not configured"
_USER_NOT_FOUND = "User not found"

_RESERVED_METADATA_KEYS: frozenset[str] = frozenset({PLATFORM_ADMIN_FLAG, "created_via"})


def _strip_reserved_metadata[I: (UserCreateInput, UserUpdateInput)](
    user_data: I, operation: str, user_id: str | None = None
) -> I:
    metadata = user_data.metadata
    if not metadata:
        return user_data
    stripped = {k: v for k, v in metadata.items() if k not in _RESERVED_METADATA_KEYS}
    if len(stripped) == len(metadata):
        return user_data
    stripped_keys = list(_RESERVED_METADATA_KEYS.intersection(metadata.keys()))
    extra: dict[str, Any] = {"stripped_keys": stripped_keys}
    if user_id:
        extra["user_id"] = user_id
    logger.warning("Reserved metadata keys stripped from " + operation, extra=extra)
    return user_data.model_copy(update={"metadata": stripped or None})


def _read_failure(exc: Exception, what: str) -> Result[Any]:
    """The answer to `exc`, raised by a user-store read: `PROVIDER_UNAVAILABLE` when the store
    could not answer; any other exception reaches the caller unchanged."""
    outage = unavailable_result(
        exc, "User store unavailable", f"Failed to {what}: user store unavailable"
    )
    if outage is None:
        raise exc
    return outage


class Users:
    """The gateway's user, role and permission operations."""

    def __init__(self, gateway: IAMGateway) -> None:
        self._gateway = gateway

    def _store(self) -> UserStoreProvider:
        return _require(self._gateway.user_store, ErrorCode.NO_USER_STORE, _NO_USER_STORE)

    def _emit(self, event_type: AuditEventType, **fields: Any) -> None:
        self._gateway._emit_audit_event(
            AuditEvent(event_type=event_type, severity=AuditSeverity.INFO, **fields)
        )

    @reports_missing_provider(Result)
    async def get_user(self, user_id: str, organization_id: str) -> Result[User]:
        store = self._store()
        try:
            user = await store.get_user_by_id(user_id, organization_id=organization_id)
        except Exception as exc:
            return _read_failure(exc, "get user")
        if user is None:
            logger.warning(
                "User not found", extra={"user_id": user_id, "organization_id": organization_id}
            )
            return Result.err_from_code(ErrorCode.USER_NOT_FOUND, _USER_NOT_FOUND)
        return Result.ok(user)

    @reports_missing_provider(Result)
    async def get_user_by_email(self, email: str, organization_id: str) -> Result[User]:
        store = self._store()
        try:
            user = await store.get_user_by_email(email, organization_id=organization_id)
        except Exception as exc:
            return _read_failure(exc, "get user by email")
        if user is None:
            logger.warning("User not found by email", extra={"organization_id": organization_id})
            return Result.err_from_code(ErrorCode.USER_NOT_FOUND, _USER_NOT_FOUND)
        return Result.ok(user)

    # The audit event and the success result are built inside each write's guarded region, so a
    # failure there is the write's INTERNAL_ERROR too (set_user_password excepted).

    @reports_missing_provider(Result)
    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> Result[User]:
        store = self._store()
        user_data = _strip_reserved_metadata(user_data, "update_user", user_id)
        try:
            user = await store.update_user(user_id, user_data, organization_id=organization_id)
            self._emit(
                AuditEventType.USER_UPDATED,
                user_id=user.id,
                organization_id=organization_id,
                message=f"User updated: {user.id}",
                details={"updated_fields": list(user_data.to_dict().keys())},
            )
            return Result.ok(user)
        except Exception as exc:
            # A taken e-mail or username is refused as at creation.
            return store_failure(
                exc,
                (UserNotFoundError, UserAlreadyExistsError, ValidationError),
                "Failed to update user",
            )

    @reports_missing_provider(Result)
    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> Result[User]:
        store = self._store()
        user_data = _strip_reserved_metadata(user_data, "create_user")
        try:
            user = await store.create_user(user_data, organization_id=organization_id)
            self._emit(
                AuditEventType.USER_CREATED,
                user_id=user.id,
                organization_id=organization_id,
                message=f"User created: {user.id}",
            )
            return Result.ok(user)
        except Exception as exc:
            return store_failure(
                exc,
                (
                    UserAlreadyExistsError,
                    ValidationError,
                    PermissionDeniedError,
                    OrganizationNotFoundError,
                ),
                "Failed to create user",
            )

    @reports_missing_provider(Result)
    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> Result[User]:
        store = self._store()
        user_data = _strip_reserved_metadata(user_data, "create_user_with_password")
        try:
            user = await store.create_user_with_password(
                user_data, password, organization_id=organization_id
            )
            self._emit(
                AuditEventType.USER_CREATED,
                user_id=user.id,
                organization_id=organization_id,
                message="User created with password",
            )
            return Result.ok(user)
        except Exception as exc:
            return store_failure(
                exc,
                (
                    UserAlreadyExistsError,
                    ValidationError,
                    InvalidCredentialsError,
                    PermissionDeniedError,
                    OrganizationNotFoundError,
                ),
                "Failed to create user",
            )

    @reports_missing_provider(Result)
    async def set_user_password(
        self, user_id: str, password: str, organization_id: str
    ) -> Result[None]:
        store = self._store()
        failure = f"Failed to set password for user '{user_id}'."
        try:
            updated = await store.set_user_password(
                user_id, password, organization_id=organization_id
            )
        except Exception as exc:
            return store_failure(
                exc, (UserNotFoundError, InvalidCredentialsError, ValidationError), failure
            )
        if not updated:
            return Result.err_from_code(ErrorCode.INTERNAL_ERROR, failure)
        self._emit(
            AuditEventType.CREDENTIAL_PASSWORD_UPDATED,
            user_id=user_id,
            organization_id=organization_id,
            message="User password updated",
        )
        return Result.ok(None)

    @reports_missing_provider(Result)
    async def check_permission(
        self, user_id: str, permission: str, organization_id: str, resource_id: str | None
    ) -> Result[bool]:
        store = self._store()
        try:
            allowed = await store.check_permission(
                user_id, permission, organization_id, resource_id
            )
        except Exception as exc:
            # Never a denial: the permission was not judged.
            return _read_failure(exc, "check permission")
        return Result.ok(allowed)

    @reports_missing_provider(Result)
    async def get_user_roles(self, user_id: str, organization_id: str) -> Result[list[str]]:
        store = self._store()
        try:
            return Result.ok(await store.get_user_roles(user_id, organization_id))
        except Exception as exc:
            return _read_failure(exc, "get user roles")

    @reports_missing_provider(Result)
    async def get_user_permissions(self, user_id: str, organization_id: str) -> Result[list[str]]:
        store = self._store()
        try:
            return Result.ok(await store.get_user_permissions(user_id, organization_id))
        except Exception as exc:
            return _read_failure(exc, "get user permissions")
