"""What the gateway's collaborators share: its logger, the missing-provider guard, the codes of
expected user-store failures, and what counts as a provider that could not answer."""

from __future__ import annotations

import functools
import logging
from collections.abc import Awaitable, Callable, Mapping
from contextvars import ContextVar
from typing import Any, Protocol, cast

from korva.core._bad_request import let_bad_request_through
from korva.core.exceptions import (
    InvalidCredentialsError,
    KORVAError,
    OrganizationNotFoundError,
    PermissionDeniedError,
    ProviderUnavailableError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.types.result import (
    Error,
    ErrorCode,
    Result,
    is_database_error,
    is_out_of_reach,
)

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


def provider_unavailable(exc: Exception, message: str) -> ProviderUnavailableError | None:
    """The outage that `exc`, raised by a provider, stands for: `exc` itself when the provider
    said it is unavailable; a `ProviderUnavailableError(message)` caused by it when the system
    behind the provider could not be reached; None for any other failure."""
    if isinstance(exc, ProviderUnavailableError):
        return exc
    if not is_out_of_reach(exc):
        return None
    unavailable = ProviderUnavailableError(message)
    unavailable.__cause__ = exc
    return unavailable


# Set on an error whose outage korva has logged, so that a later layer answering the same outage
# (an integration's exception handler) does not log it again.
_LOGGED = "_korva_outage_logged"


# Set while a caller that logs the outage itself, in its own words, awaits a gateway operation:
# the operation's line then goes to DEBUG, so that one event makes one ERROR line.
_CALLER_LOGS_OUTAGES: ContextVar[bool] = ContextVar("korva_caller_logs_outages", default=False)


async def logged_by_caller[T](operation: Awaitable[T]) -> T:
    """Await a gateway `operation` whose outage the caller logs at ERROR itself, once it has the
    answer in hand: the operation logs it at DEBUG only."""
    token = _CALLER_LOGS_OUTAGES.set(True)
    try:
        return await operation
    finally:
        _CALLER_LOGS_OUTAGES.reset(token)


def log_unavailable(line: str, exc: BaseException) -> None:
    """Log `line` for an outage met through `exc`: one line with the kind of error only, never
    its text (a database error quotes the statement) nor its traceback (which chains the
    driver's)."""
    if _CALLER_LOGS_OUTAGES.get():
        logger.debug(line, extra={"error_type": type(exc).__name__})
        return
    logger.error(line, extra={"error_type": type(exc).__name__})
    mark_logged(exc)


def mark_logged(exc: BaseException) -> None:
    """Record on `exc` that the outage it reports has been logged."""
    try:
        setattr(exc, _LOGGED, True)
    except AttributeError:  # an error class without instance attributes: logged again, at worst
        pass


def outage_logged(unavailable: BaseException) -> bool:
    """Whether korva has logged the outage that `unavailable` reports: through it, or through
    the error it was made from."""
    return any(
        getattr(error, _LOGGED, False) for error in (unavailable, unavailable.__cause__) if error
    )


def unexpected_outage(
    exc: BaseException, log: logging.Logger, what: str, message: str = "Check failed"
) -> ProviderUnavailableError:
    """The outage that `exc`, an error nobody expected while `what` was checked (a provider's
    bug, a fault of the system behind it), stands for: the check judged nothing, so it is
    neither a refusal nor an ended session. Logged here under `log` with its traceback, once
    however many answers meet the same error (a check whose error is recorded and raised again
    for a second reader); the outage is marked logged, so that whoever answers it adds no line.
    The framework's own answer to a bad request (a refused Host) is no outage: it is raised
    again as it is, for the framework to answer."""
    let_bad_request_through(exc)
    if not getattr(exc, _LOGGED, False):
        log.error("Unexpected error during %s", what, exc_info=exc)
        mark_logged(exc)
    outage = ProviderUnavailableError(message)
    outage.__cause__ = exc
    mark_logged(outage)
    return outage


def outage_of(exc: Exception, log: logging.Logger, what: str) -> ProviderUnavailableError | None:
    """What an entry point answers for `exc`, raised while it checked a credential or a
    permission during `what`. None for korva's own errors, which say what they mean (a refusal,
    bad input, a missing configuration) and are answered as they always were. Any other error
    is the outage: `exc` itself when it reports one; for a system out of reach, an outage caused
    by it, which the entry point logs in one line as any outage; for anything else
    `unexpected_outage`. The framework's own answer to a bad request (a refused Host, a body
    over the limit) is neither: it is raised again as it is, so that no caller takes it for a
    refusal, an anonymous request or an outage."""
    let_bad_request_through(exc)
    if isinstance(exc, ProviderUnavailableError):
        return exc
    if isinstance(exc, KORVAError):
        return None
    return provider_unavailable(exc, "Provider unavailable") or unexpected_outage(exc, log, what)


async def checked[T](call: Awaitable[T], log: logging.Logger, what: str) -> T:
    """Await the check `call`, raising the outage (`outage_of`) for an error it met that is not
    korva's own word on the credential or permission, nor the framework's answer to a bad
    request (raised as it is)."""
    try:
        return await call
    except Exception as exc:
        outage = outage_of(exc, log, what)
        if outage is None:
            raise
        raise outage  # noqa: B904 - its cause is set: the error that it stands for


def unavailable_result(exc: Exception, store: str, line: str) -> Result[Any] | None:
    """`PROVIDER_UNAVAILABLE` with the words `store` ("User store unavailable") when `exc`,
    raised by a provider, says that it could not answer, logged once as `line`; None for any
    other failure, which the operation handles (or lets through) as before."""
    unavailable = provider_unavailable(exc, store)
    if unavailable is None:
        return None
    log_unavailable(line, exc)
    return Result.err_from_exception(unavailable, ErrorCode.PROVIDER_UNAVAILABLE)


def outage_in(answer: Any) -> ProviderUnavailableError | None:
    """The outage a gateway's answer reports (a failed result with `PROVIDER_UNAVAILABLE`), as
    the exception to raise where an outage is answered by raising: the one the store raised when
    the result carries it. None for any other answer."""
    if not getattr(answer, "is_err", False):
        return None
    error = answer.error
    if error.code != ErrorCode.PROVIDER_UNAVAILABLE:
        return None
    if isinstance(error.cause, ProviderUnavailableError):
        return error.cause
    unavailable = ProviderUnavailableError(error.message)
    unavailable.__cause__ = error.cause
    return unavailable


def store_failure(
    exc: Exception, expected: tuple[type[Exception], ...], failure: str
) -> Result[Any]:
    """The failed result for `exc` raised by a user-store write that expects `expected`.

    A store that could not answer (it said so, or it could not be reached) is
    `PROVIDER_UNAVAILABLE`: the write may not have happened and may be tried again. Another
    database error becomes `failure`, the write's own words; its text, which quotes the
    statement and the driver, goes to the log only.
    """
    for kind in expected:
        if isinstance(exc, kind):
            # The field a refused value names travels with the answer.
            details = exc.details or None if isinstance(exc, ValidationError) else None
            return Result.err_from_exception(exc, _STORE_ERROR_CODES[kind], details)
    outage = unavailable_result(
        exc, "User store unavailable", f"{failure.rstrip('.')}: user store unavailable"
    )
    if outage is not None:
        return outage
    if is_database_error(exc):
        logger.error(failure, exc_info=exc)
        return Result.err(Error(ErrorCode.INTERNAL_ERROR, failure, {}, exc))
    return Result.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)
