"""What the gateway's collaborators share: its logger, the missing-provider guard, and the codes
of expected user-store failures."""

from __future__ import annotations

import functools
import logging
from collections.abc import Awaitable, Callable, Mapping
from typing import Any, Protocol, cast

from korva.core.exceptions import (
    InvalidCredentialsError,
    OrganizationNotFoundError,
    PermissionDeniedError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.types.result import Error, ErrorCode, Result, is_database_error

# Applications configure and filter the gateway's log lines by this name; the collaborators log
# under it as the gateway did before its work was split among them.
logger = logging.getLogger("korva.core.gateway")

NO_SESSION_PROVIDER = "No session provider configured"


class _FailedResult[R](Protocol):
    def err_from_code(self, code: ErrorCode, message: str) -> R: ...


class _ProviderMissing(Exception):
    """Raised by `_require`; `reports_missing_provider` turns it into the operation's failure, so
    it never leaves a collaborator."""

    def __init__(self, code: ErrorCode, message: str) -> None:
        super().__init__(message)
        self.code = code
        self.message = message


def _require[P](provider: P | None, code: ErrorCode, message: str, *, warn: bool = False) -> P:
    """`provider`, or the failure `code` with `message` when it is not configured.

    Only for operations decorated with `reports_missing_provider`. With `warn`, the message is also
    logged as a warning.
    """
    if provider is None:
        if warn:
            logger.warning(message)
        raise _ProviderMissing(code, message)
    return provider


def reports_missing_provider[**A, R](
    result_type: _FailedResult[Any],
) -> Callable[[Callable[A, Awaitable[R]]], Callable[A, Awaitable[R]]]:
    """Make an operation answer `result_type.err_from_code(code, message)` when a `_require`
    inside it finds its provider missing."""

    def decorate(operation: Callable[A, Awaitable[R]]) -> Callable[A, Awaitable[R]]:
        @functools.wraps(operation)
        async def run(*args: A.args, **kwargs: A.kwargs) -> R:
            try:
                return await operation(*args, **kwargs)
            except _ProviderMissing as missing:
                return cast(R, result_type.err_from_code(missing.code, missing.message))

        return run

    return decorate


# What a user store's writes raise on purpose, and the code each becomes. Each write names the
# ones it expects, in the order they are tried; anything else is an INTERNAL_ERROR.
_STORE_ERROR_CODES: Mapping[type[Exception], ErrorCode] = {
    UserAlreadyExistsError: ErrorCode.USER_ALREADY_EXISTS,
    UserNotFoundError: ErrorCode.USER_NOT_FOUND,
    ValidationError: ErrorCode.VALIDATION_ERROR,
    InvalidCredentialsError: ErrorCode.VALIDATION_ERROR,
    PermissionDeniedError: ErrorCode.PERMISSION_DENIED,
    OrganizationNotFoundError: ErrorCode.ORGANIZATION_NOT_FOUND,
}


def store_failure(
    exc: Exception, expected: tuple[type[Exception], ...], failure: str
) -> Result[Any]:
    """The failed result for `exc` raised by a user-store write that expects `expected`.

    A database error becomes `failure`, the write's own words; its text, which quotes the
    statement and the driver, goes to the log only.
    """
    for kind in expected:
        if isinstance(exc, kind):
            # The field a refused value names travels with the answer.
            details = exc.details or None if isinstance(exc, ValidationError) else None
            return Result.err_from_exception(exc, _STORE_ERROR_CODES[kind], details)
    if is_database_error(exc):
        logger.error(failure, exc_info=exc)
        return Result.err(Error(ErrorCode.INTERNAL_ERROR, failure, {}, exc))
    return Result.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)
