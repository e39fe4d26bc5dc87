"""Outcome values: error codes, error records, results and sign-in results.

Expected failures travel as values so that the caller decides when to raise. This module imports
nothing else of the package, so it can be loaded before every other module.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass, field
from enum import Enum
from typing import TYPE_CHECKING, Any, Callable, Generic, TypeVar  # noqa: UP035

if TYPE_CHECKING:
    from korva.core.types.auth import AuthToken, ExternalIdentity
    from korva.core.types.user import User

__all__ = ["ErrorCode", "Error", "Result", "AuthenticationResult"]

T = TypeVar("T")
U = TypeVar("U")


class ErrorCode(str, Enum):  # noqa: UP042 - members format as qualified names
    """Machine-readable codes carried by `Error`."""

    # Provider wiring and configuration
    NO_AUTH_PROVIDER = "no_auth_provider"
    NO_USER_STORE = "no_user_store"
    NO_SESSION_PROVIDER = "no_session_provider"
    CONFIGURATION_ERROR = "configuration_error"

    # Authentication
    AUTHENTICATION_FAILED = "authentication_failed"
    INVALID_CREDENTIALS = "invalid_credentials"
    INVALID_TOKEN = "invalid_token"
    ACCOUNT_LOCKED = "account_locked"
    RATE_LIMITED = "rate_limited"

    # MFA
    MFA_REQUIRED = "mfa_required"
    MFA_VERIFICATION_FAILED = "mfa_verification_failed"
    MFA_NOT_CONFIGURED = "mfa_not_configured"

    # Sessions
    SESSION_ERROR = "session_error"
    SESSION_EXPIRED = "session_expired"
    SESSION_NOT_FOUND = "session_not_found"

    # Users
    USER_NOT_FOUND = "user_not_found"
    USER_ALREADY_EXISTS = "user_already_exists"

    # API keys
    API_KEY_NOT_FOUND = "api_key_not_found"
    API_KEY_INVALID = "api_key_invalid"
    API_KEY_EXPIRED = "api_key_expired"
    API_KEY_REVOKED = "api_key_revoked"

    # Authorization
    PERMISSION_DENIED = "permission_denied"

    # Provider communication
    PROVIDER_UNAVAILABLE = "provider_unavailable"
    PROVIDER_ERROR = "provider_error"

    # Proof of possession (DPoP); RFC 9449 names the nonce error "use_dpop_nonce"
    INVALID_DPOP_PROOF = "invalid_dpop_proof"
    DPOP_NONCE_REQUIRED = "use_dpop_nonce"
    DPOP_KEY_MISMATCH = "dpop_key_mismatch"
    DPOP_REQUIRED = "dpop_required"

    # Agents
    AGENT_NOT_FOUND = "agent_not_found"
    AGENT_ALREADY_EXISTS = "agent_already_exists"
    AGENT_REVOKED = "agent_revoked"
    AGENT_SUSPENDED = "agent_suspended"
    NO_AGENT_PROVIDER = "no_agent_provider"

    # Delegation
    SCOPE_ESCALATION_DENIED = "scope_escalation_denied"
    DELEGATION_DEPTH_EXCEEDED = "delegation_depth_exceeded"
    TASK_BINDING_VIOLATION = "task_binding_violation"
    DELEGATION_TOKEN_EXPIRED = "delegation_token_expired"
    DELEGATION_TOKEN_INVALID = "delegation_token_invalid"
    INVALID_DELEGATION_CHAIN = "invalid_delegation_chain"
    RESOURCE_CONSTRAINT_VIOLATION = "resource_constraint_violation"

    # Organizations
    ORGANIZATION_NOT_FOUND = "organization_not_found"

    # SSO partners and sign-on restrictions
    PARTNER_NOT_FOUND = "partner_not_found"
    PARTNER_INACTIVE = "partner_inactive"
    INVALID_PARTNER_SIGNATURE = "invalid_partner_signature"
    PARTNER_ALREADY_EXISTS = "partner_already_exists"
    NO_PARTNER_REGISTRY = "no_partner_registry"
    SIGNATURE_EXPIRED = "signature_expired"
    EMAIL_DOMAIN_NOT_ALLOWED = "email_domain_not_allowed"
    ORIGIN_NOT_ALLOWED = "origin_not_allowed"
    SOURCE_IP_NOT_ALLOWED = "source_ip_not_allowed"
    MAX_USERS_EXCEEDED = "max_users_exceeded"

    # Internal and validation
    INTERNAL_ERROR = "internal_error"
    VALIDATION_ERROR = "validation_error"
    INVALID_STATE = "invalid_state"


# Errors of these packages quote SQL statements, column types and driver detail, which no
# caller may see: their text never becomes an error message.
_DATABASE_PACKAGES = frozenset({"sqlalchemy", "asyncpg", "psycopg", "psycopg2"})
_DATABASE_FAILURE = "Database operation failed"


def is_database_error(exc: BaseException) -> bool:
    """Whether `exc` is an error of a database layer (SQLAlchemy or a PostgreSQL driver)."""
    return any(
        klass.__module__.partition(".")[0] in _DATABASE_PACKAGES for klass in type(exc).__mro__
    )


def is_out_of_reach(exc: BaseException) -> bool:
    """Whether `exc` says the system behind a provider could not be reached at all (a refused,
    reset or timed-out connection, a database connection lost or never made, a pool that gave
    none), as opposed to a request it refused."""
    if isinstance(exc, OSError):  # ConnectionError and TimeoutError (asyncio's too)
        return True
    # Only a database error of SQLAlchemy's can be one of its classes, and then it is imported.
    sa_exc: Any = sys.modules.get("sqlalchemy.exc")
    if sa_exc is None:
        return False
    if isinstance(exc, sa_exc.TimeoutError):  # no connection from the pool in time
        return True
    if not isinstance(exc, sa_exc.DBAPIError):
        return False
    return bool(exc.connection_invalidated) or isinstance(
        exc, sa_exc.OperationalError | sa_exc.InterfaceError
    )


@dataclass(frozen=True)
class Error:
    """A structured error: code, message, details and the causing exception, if any."""

    code: ErrorCode
    message: str
    details: dict[str, Any] = field(default_factory=dict)
    cause: Exception | None = None

    @classmethod
    def from_exception(
        cls,
        exc: Exception,
        code: ErrorCode = ErrorCode.INTERNAL_ERROR,
        details: dict[str, Any] | None = None,
    ) -> Error:
        """Build an error whose message is the exception's text and whose cause is `exc`; a
        database error's text stays with the cause, its message says only what failed."""
        message = _DATABASE_FAILURE if is_database_error(exc) else str(exc)
        return cls(code, message, details or {}, exc)

    @classmethod
    def from_code(
        cls,
        code: ErrorCode,
        message: str | None = None,
        details: dict[str, Any] | None = None,
    ) -> Error:
        """Build an error from a code; without a message the code's value stands in."""
        return cls(code, message or code.value, details or {})


def _require_error(error: Any, owner: str) -> Any:
    # A failure without an error would read as a success; refuse it instead.
    if error is None:
        raise TypeError(f"{owner} failure requires an Error, got None")
    return error


@dataclass
class Result(Generic[T]):  # noqa: UP046 - explicit Generic base
    """Either a success holding a value or a failure holding an `Error`."""

    _value: T | None = None
    _error: Error | None = None

    @classmethod
    def ok(cls, value: T) -> Result[T]:
        """A success holding `value`."""
        return cls(value, None)

    @classmethod
    def err(cls, error: Error) -> Result[T]:
        """A failure holding `error`; None is refused with TypeError."""
        return cls(None, _require_error(error, "Result"))

    @classmethod
    def err_from_code(
        cls,
        code: ErrorCode,
        message: str,
        details: dict[str, Any] | None = None,
    ) -> Result[T]:
        """A failure with a new `Error` of `code` and `message` (kept as given, even empty)."""
        return cls(None, Error(code, message, details or {}))

    @classmethod
    def err_from_exception(
        cls,
        exc: Exception,
        code: ErrorCode = ErrorCode.INTERNAL_ERROR,
        details: dict[str, Any] | None = None,
    ) -> Result[T]:
        """A failure whose `Error` is built from `exc`."""
        return cls(None, Error.from_exception(exc, code, details))

    @property
    def is_ok(self) -> bool:
        return self._error is None

    @property
    def is_err(self) -> bool:
        return self._error is not None

    @property
    def value(self) -> T:
        if self._error is not None:
            raise ValueError(f"Cannot get value from error Result: {self._error.message}")
        return self._value  # type: ignore[return-value]

    @property
    def error(self) -> Error:
        if self._error is None:
            raise ValueError("Cannot get error from success Result")
        return self._error

    def unwrap(self) -> T:
        return self.value

    def unwrap_or(self, default: T) -> T:
        if self._error is None:
            return self._value  # type: ignore[return-value]
        return default

    def unwrap_or_else(self, default_fn: Callable[[Error], T]) -> T:
        if self._error is None:
            return self._value  # type: ignore[return-value]
        return default_fn(self._error)

    def map(self, fn: Callable[[T], U]) -> Result[U]:
        if self._error is not None:
            return Result[U](None, self._error)
        return Result.ok(fn(self._value))  # type: ignore[arg-type]

    def map_err(self, fn: Callable[[Error], Error]) -> Result[T]:
        if self._error is None:
            return Result.ok(self._value)  # type: ignore[arg-type]
        return Result.err(fn(self._error))

    def and_then(self, fn: Callable[[T], Result[U]]) -> Result[U]:
        if self._error is not None:
            return Result[U](None, self._error)
        return fn(self._value)  # type: ignore[arg-type]

    def or_else(self, fn: Callable[[Error], Result[T]]) -> Result[T]:
        if self._error is None:
            return self
        return fn(self._error)


_MFA_MESSAGE = "MFA verification required"


@dataclass
class AuthenticationResult:
    """Outcome of a sign-in: success, failure, or the MFA hand-off."""

    _error: Error | None = None
    _user: Any | None = None
    _token: Any | None = None
    _external_identity: Any | None = None
    _requires_mfa: bool = False
    _mfa_challenge_id: str | None = None
    _metadata: dict[str, Any] = field(default_factory=dict)

    @classmethod
    def success(
        cls,
        user: User,
        token: AuthToken,
        external_identity: ExternalIdentity | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> AuthenticationResult:
        return cls(
            _error=None,
            _user=user,
            _token=token,
            _external_identity=external_identity,
            _requires_mfa=False,
            _mfa_challenge_id=None,
            _metadata=metadata or {},
        )

    @classmethod
    def err(cls, error: Error) -> AuthenticationResult:
        """A failure holding `error`; None is refused with TypeError."""
        return cls(_error=_require_error(error, "AuthenticationResult"))

    @classmethod
    def err_from_code(
        cls,
        code: ErrorCode,
        message: str,
        details: dict[str, Any] | None = None,
    ) -> AuthenticationResult:
        return cls(_error=Error(code, message, details or {}))

    @classmethod
    def err_from_exception(
        cls,
        exc: Exception,
        code: ErrorCode = ErrorCode.INTERNAL_ERROR,
        details: dict[str, Any] | None = None,
    ) -> AuthenticationResult:
        return cls(_error=Error.from_exception(exc, code, details))

    @classmethod
    def mfa_required(
        cls,
        challenge_id: str,
        external_identity: ExternalIdentity | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> AuthenticationResult:
        error = Error(ErrorCode.MFA_REQUIRED, _MFA_MESSAGE, {"challenge_id": challenge_id})
        return cls(
            _error=error,
            _external_identity=external_identity,
            _requires_mfa=True,
            _mfa_challenge_id=challenge_id,
            _metadata=metadata or {},
        )

    @property
    def is_ok(self) -> bool:
        return self._error is None and not self._requires_mfa

    @property
    def is_err(self) -> bool:
        if self._error is not None:
            return True
        return self._requires_mfa

    @property
    def requires_mfa(self) -> bool:
        return self._requires_mfa

    @property
    def error(self) -> Error:
        if self._error is None:
            if not self._requires_mfa:
                raise ValueError("Cannot get error from success AuthenticationResult")
            return Error(
                ErrorCode.MFA_REQUIRED, _MFA_MESSAGE, {"challenge_id": self._mfa_challenge_id}
            )
        return self._error

    @property
    def user(self) -> User:
        if not self.is_ok:
            raise ValueError("Cannot get user from failed AuthenticationResult")
        return self._user  # type: ignore[return-value]  # set on every success

    @property
    def token(self) -> AuthToken:
        if not self.is_ok:
            raise ValueError("Cannot get token from failed AuthenticationResult")
        return self._token  # type: ignore[return-value]  # set on every success

    @property
    def external_identity(self) -> ExternalIdentity | None:
        return self._external_identity

    @property
    def mfa_challenge_id(self) -> str | None:
        return self._mfa_challenge_id

    @property
    def metadata(self) -> dict[str, Any]:
        return self._metadata

    def unwrap(self) -> tuple[User, AuthToken]:
        if self.is_ok:
            return (self._user, self._token)  # type: ignore[return-value]
        if self._requires_mfa:
            raise ValueError(f"Cannot unwrap: {_MFA_MESSAGE}")
        message = self._error.message if self._error else "Unknown error"
        raise ValueError(f"Cannot unwrap: {message}")
