"""Exceptions raised by korva's providers and integrations.

Every exception carries a human-readable ``message``, a snake-case ``error_code`` and a
``details`` dictionary. Integrations build their HTTP answers from these three attributes.
"""

from __future__ import annotations

from typing import Any


def _take_details(kwargs: dict[str, Any]) -> dict[str, Any]:
    """Pop the caller's ``details`` and return a copy to add keys to.

    The caller's mapping is never written into: it may be shared or reused for other errors.
    """
    details = kwargs.pop("details", None)
    return dict(details) if details else {}


class KORVAError(Exception):
    """Base class of every korva exception."""

    def __init__(
        self, message: str, error_code: str | None = None, details: dict | None = None
    ) -> None:
        super().__init__(message)
        self.message = message
        self.error_code = error_code
        self.details = details if details else {}


# -- authentication -------------------------------------------------------------------------


class AuthenticationError(KORVAError):
    """Raised when authentication fails."""

    def __init__(self, message: str = "Authentication failed", **kwargs: Any) -> None:
        error_code = kwargs.pop("error_code", "authentication_error")
        super().__init__(message, error_code=error_code, **kwargs)


class InvalidCredentialsError(AuthenticationError):
    """Raised when the presented credentials are invalid."""

    def __init__(self, message: str = "Invalid credentials", **kwargs: Any) -> None:
        kwargs.setdefault("error_code", "invalid_credentials")
        super().__init__(message, **kwargs)


class AccountTemporarilyLockedError(AuthenticationError):
    """Raised when an account is temporarily locked by a security measure.

    Covers too many failed sign-in or MFA attempts and accounts disabled for a while by a
    security policy; providers map their own lock-out answers (brute-force detection,
    locked or disabled users) to it. ``wait_seconds`` in ``details`` tells when the lock ends,
    when known.
    """

    def __init__(
        self,
        message: str = "Account temporarily locked due to too many failed attempts.",
        wait_seconds: int | None = None,
        **kwargs: Any,
    ) -> None:
        details = _take_details(kwargs)
        if wait_seconds is not None:
            details["wait_seconds"] = wait_seconds
        kwargs.setdefault("error_code", "account_temporarily_locked")
        super().__init__(message, details=details, **kwargs)


class RateLimitExceededError(AuthenticationError):
    """Raised when requests are throttled: too many in a window, or an HTTP 429 answer.

    Lock-outs after failed sign-ins raise ``AccountTemporarilyLockedError`` instead.
    ``wait_seconds`` in ``details`` tells when the limit resets, when known.
    """

    def __init__(
        self,
        message: str = "Rate limit exceeded. Please try again later.",
        wait_seconds: int | None = None,
        **kwargs: Any,
    ) -> None:
        details = _take_details(kwargs)
        if wait_seconds is not None:
            details["wait_seconds"] = wait_seconds
        kwargs.setdefault("error_code", "rate_limit_exceeded")
        super().__init__(message, details=details, **kwargs)


class InvalidTokenError(AuthenticationError):
    """Raised when a token is invalid."""

    def __init__(self, message: str = "Invalid token", **kwargs: Any) -> None:
        kwargs.setdefault("error_code", "invalid_token")
        super().__init__(message, **kwargs)


# -- authorization --------------------------------------------------------------------------


class AuthorizationError(KORVAError):
    """Raised when authorization fails."""

    def __init__(self, message: str = "Authorization failed", **kwargs: Any) -> None:
        error_code = kwargs.pop("error_code", "authorization_error")
        super().__init__(message, error_code=error_code, **kwargs)


class PermissionDeniedError(AuthorizationError):
    """Raised when a permission is denied; the permission goes into ``details``."""

    def __init__(
        self, message: str = "Permission denied", permission: str | None = None, **kwargs: Any
    ) -> None:
        details = _take_details(kwargs)
        if permission:
            details["permission"] = permission
        kwargs.setdefault("error_code", "permission_denied")
        super().__init__(message, details=details, **kwargs)


# -- users, organizations, roles and permissions --------------------------------------------


class UserNotFoundError(KORVAError):
    """Raised when a user does not exist."""

    def __init__(
        self, message: str = "User not found", user_id: str | None = None, **kwargs: Any
    ) -> None:
        details = _take_details(kwargs)
        if user_id:
            details["user_id"] = user_id
        super().__init__(message, error_code="user_not_found", details=details, **kwargs)


class UserAlreadyExistsError(KORVAError):
    """Raised when a user to be created exists already."""

    def __init__(self, message: str = "User already exists", **kwargs: Any) -> None:
        super().__init__(message, error_code="user_already_exists", **kwargs)


class OrganizationNotFoundError(KORVAError):
    """Raised when an organization does not exist."""

    def __init__(
        self,
        message: str = "Organization not found",
        organization_id: str | None = None,
        **kwargs: Any,
    ) -> None:
        details = _take_details(kwargs)
        if organization_id:
            details["organization_id"] = organization_id
        super().__init__(message, error_code="organization_not_found", details=details, **kwargs)


class OrganizationAlreadyExistsError(KORVAError):
    """Raised when an organization to be created exists already."""

    def __init__(self, message: str = "Organization already exists", **kwargs: Any) -> None:
        super().__init__(message, error_code="organization_already_exists", **kwargs)


class RoleNotFoundError(KORVAError):
    """Raised when a role does not exist."""

    def __init__(self, message: str = "Role not found", **kwargs: Any) -> None:
        super().__init__(message, error_code="role_not_found", **kwargs)


class RoleAlreadyExistsError(KORVAError):
    """Raised when a role to be created exists already."""

    def __init__(self, message: str = "Role already exists", **kwargs: Any) -> None:
        super().__init__(message, error_code="role_already_exists", **kwargs)


class SystemRoleError(KORVAError):
    """Raised when a system role is to be modified."""

    def __init__(self, message: str = "Cannot modify system role", **kwargs: Any) -> None:
        super().__init__(message, error_code="system_role_error", **kwargs)


class PermissionNotFoundError(KORVAError):
    """Raised when a permission does not exist."""

    def __init__(self, message: str = "Permission not found", **kwargs: Any) -> None:
        super().__init__(message, error_code="permission_not_found", **kwargs)


class PermissionAlreadyExistsError(KORVAError):
    """Raised when a permission to be created exists already."""

    def __init__(self, message: str = "Permission already exists", **kwargs: Any) -> None:
        super().__init__(message, error_code="permission_already_exists", **kwargs)


class SystemPermissionError(KORVAError):
    """Raised when a system permission is to be modified."""

    def __init__(self, message: str = "Cannot modify system permission", **kwargs: Any) -> None:
        super().__init__(message, error_code="system_permission_error", **kwargs)


# -- sessions and MFA -----------------------------------------------------------------------


class SessionError(KORVAError):
    """Raised when a session operation fails."""

    def __init__(self, message: str = "Session error", **kwargs: Any) -> None:
        error_code = kwargs.pop("error_code", "session_error")
        super().__init__(message, error_code=error_code, **kwargs)


class SessionExpiredError(SessionError):
    """Raised when a session has expired."""

    def __init__(self, message: str = "Session expired", **kwargs: Any) -> None:
        kwargs.setdefault("error_code", "session_expired")
        super().__init__(message, **kwargs)


class MFAError(KORVAError):
    """Raised when an MFA operation fails."""

    def __init__(self, message: str = "MFA error", **kwargs: Any) -> None:
        error_code = kwargs.pop("error_code", "mfa_error")
        super().__init__(message, error_code=error_code, **kwargs)


class MFARequiredError(MFAError):
    """Raised when MFA is required but was not provided; the challenge goes into ``details``."""

    def __init__(
        self,
        message: str = "MFA verification required",
        challenge_id: str | None = None,
        **kwargs: Any,
    ) -> None:
        details = _take_details(kwargs)
        if challenge_id:
            details["challenge_id"] = challenge_id
        kwargs.setdefault("error_code", "mfa_required")
        super().__init__(message, details=details, **kwargs)


class MFAVerificationError(MFAError):
    """Raised when MFA verification fails."""

    def __init__(self, message: str = "MFA verification failed", **kwargs: Any) -> None:
        kwargs.setdefault("error_code", "mfa_verification_failed")
        super().__init__(message, **kwargs)


# -- providers ------------------------------------------------------------------------------


class ProviderError(KORVAError):
    """Raised when a provider operation fails."""

    def __init__(self, message: str = "Provider error", **kwargs: Any) -> None:
        error_code = kwargs.pop("error_code", "provider_error")
        super().__init__(message, error_code=error_code, **kwargs)


class ProviderUnavailableError(ProviderError):
    """Raised when a provider is unavailable."""

    def __init__(self, message: str = "Provider unavailable", **kwargs: Any) -> None:
        kwargs.setdefault("error_code", "provider_unavailable")
        super().__init__(message, **kwargs)


# -- configuration, provisioning, validation and integrations -------------------------------


class ConfigurationError(KORVAError):
    """Raised when the configuration is wrong or incomplete."""

    def __init__(self, message: str = "Configuration error", **kwargs: Any) -> None:
        super().__init__(message, error_code="configuration_error", **kwargs)


class JITProvisioningError(KORVAError):
    """Raised when just-in-time provisioning of a user fails."""

    def __init__(self, message: str = "JIT provisioning failed", **kwargs: Any) -> None:
        super().__init__(message, error_code="jit_provisioning_error", **kwargs)


class IdentityAlreadyLinkedError(KORVAError):
    """Raised when an external identity is already linked to another user."""

    def __init__(self, message: str = "Identity already linked", **kwargs: Any) -> None:
        super().__init__(message, error_code="identity_already_linked", **kwargs)


class ValidationError(KORVAError):
    """Raised when validation fails (korva's own class, not pydantic's)."""

    def __init__(self, message: str = "Validation error", **kwargs: Any) -> None:
        super().__init__(message, error_code="validation_error", **kwargs)


class IntegrationNotFoundError(KORVAError):
    """Raised when a third-party integration to be read, updated or deleted does not exist.

    The lookup is by organization, user, connector and the user's identifier in the
    third-party service.
    """

    def __init__(
        self,
        message: str = "Integration not found",
        integration_id: str | None = None,
        connector: str | None = None,
        user_identifier: str | None = None,
        **kwargs: Any,
    ) -> None:
        details = _take_details(kwargs)
        if integration_id:
            details["integration_id"] = integration_id
        if connector:
            details["connector"] = connector
        if user_identifier:
            details["user_identifier"] = user_identifier
        super().__init__(message, error_code="integration_not_found", details=details, **kwargs)


class IntegrationAlreadyExistsError(KORVAError):
    """Raised when a third-party integration already exists under the same composite key.

    The key is organization, user, connector and the user's identifier in the service.
    """

    def __init__(
        self,
        message: str = "Integration already exists",
        connector: str | None = None,
        user_identifier: str | None = None,
        **kwargs: Any,
    ) -> None:
        details = _take_details(kwargs)
        if connector:
            details["connector"] = connector
        if user_identifier:
            details["user_identifier"] = user_identifier
        super().__init__(
            message, error_code="integration_already_exists", details=details, **kwargs
        )


class NotSupportedError(KORVAError):
    """Raised when a provider does not offer an operation.

    Raised explicitly instead of failing silently, for example when an outside service manages
    roles in its own dashboard or lacks organizations.
    """

    def __init__(
        self,
        message: str = "Operation not supported by this provider",
        operation: str | None = None,
        provider: str | None = None,
        **kwargs: Any,
    ) -> None:
        details = _take_details(kwargs)
        if operation:
            details["operation"] = operation
        if provider:
            details["provider"] = provider
        super().__init__(message, error_code="not_supported", details=details, **kwargs)


__all__ = [
    "KORVAError",
    "AuthenticationError",
    "InvalidCredentialsError",
    "InvalidTokenError",
    "AccountTemporarilyLockedError",
    "RateLimitExceededError",
    "AuthorizationError",
    "PermissionDeniedError",
    "UserNotFoundError",
    "UserAlreadyExistsError",
    "OrganizationNotFoundError",
    "OrganizationAlreadyExistsError",
    "RoleNotFoundError",
    "RoleAlreadyExistsError",
    "SystemRoleError",
    "PermissionNotFoundError",
    "PermissionAlreadyExistsError",
    "SystemPermissionError",
    "SessionError",
    "SessionExpiredError",
    "MFAError",
    "MFARequiredError",
    "MFAVerificationError",
    "ProviderError",
    "ProviderUnavailableError",
    "ConfigurationError",
    "JITProvisioningError",
    "IdentityAlreadyLinkedError",
    "ValidationError",
    "IntegrationNotFoundError",
    "IntegrationAlreadyExistsError",
    "NotSupportedError",
]
