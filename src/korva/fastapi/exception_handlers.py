"""Exception handlers that answer the integration's exceptions with JSON and the right status.

Register them with `add_exception_handlers(app)` while the application is being built, before
its middleware stack exists. What the dependencies raise is covered, korva's refusal of input
(`ValidationError`, raised by the stores for a value they cannot take) and a provider that could
not answer (`ProviderUnavailableError`, 503: an outage must not leave the application as an
unhandled exception, which the server answers 500 and follows by dropping the connection); other
`KORVAError` classes keep the framework's default handling.
"""

import logging
from collections.abc import Callable
from typing import cast

from fastapi import FastAPI, Request, status
from fastapi.responses import JSONResponse, Response

from korva.core._gateway._base import outage_logged
from korva.core.exceptions import (
    AuthenticationError,
    AuthorizationError,
    ConfigurationError,
    ProviderUnavailableError,
    RateLimitExceededError,
    ValidationError,
)

logger = logging.getLogger(__name__)


def authentication_exception_handler(_: Request, exc: AuthenticationError) -> JSONResponse:
    headers = {"WWW-Authenticate": "Bearer"}
    if exc.error_code == "use_dpop_nonce":
        from korva.dpop.state import nonce_challenge

        headers = nonce_challenge(exc.details.get("dpop_nonce")) or headers
    return JSONResponse(
        status_code=status.HTTP_401_UNAUTHORIZED,
        content={"detail": str(exc)},
        headers=headers,
    )


def rate_limit_exception_handler(_: Request, exc: RateLimitExceededError) -> JSONResponse:
    headers: dict[str, str] = {}
    wait_seconds = exc.details.get("wait_seconds") if exc.details else None
    if wait_seconds is not None:
        headers["Retry-After"] = str(wait_seconds)
    return JSONResponse(
        status_code=status.HTTP_429_TOO_MANY_REQUESTS,
        content={"detail": str(exc)},
        headers=headers,
    )


def authorization_exception_handler(_: Request, exc: AuthorizationError) -> JSONResponse:
    return JSONResponse(status_code=status.HTTP_403_FORBIDDEN, content={"detail": str(exc)})


def configuration_exception_handler(_: Request, exc: ConfigurationError) -> JSONResponse:
    # The cause stays in the server log; the client learns only that the server is misconfigured.
    # The exception is attached explicitly: sync handlers run in a worker thread, outside the
    # `except` block that caught it.
    logger.error("Korva configuration error while handling request: %s", exc, exc_info=exc)
    return JSONResponse(
        status_code=status.HTTP_500_INTERNAL_SERVER_ERROR,
        content={"detail": "Server configuration error."},
    )


def validation_exception_handler(_: Request, exc: ValidationError) -> JSONResponse:
    # The refusal names the field; a character without a UTF-8 form (a lone surrogate echoed
    # from the input) is sent as its escape, so the answer can always be encoded.
    detail = str(exc).encode("utf-8", "backslashreplace").decode("utf-8")
    return JSONResponse(status_code=status.HTTP_400_BAD_REQUEST, content={"detail": detail})


# The text of every answer to an outage, as Django's integration answers it: never the store's words.
_UNAVAILABLE_MESSAGE = "Service temporarily unavailable."


def provider_unavailable_exception_handler(
    _: Request, exc: ProviderUnavailableError
) -> JSONResponse:
    # No challenge: the credential was never judged, and a 401 would have the client drop it.
    # One line for the log, the store's own words: no traceback, which would chain the driver's
    # error and the statement it quotes; none when the gateway's operation that met the outage
    # has logged it.
    if not outage_logged(exc):
        logger.warning("Identity provider unavailable while handling a request: %s", exc.message)
    return JSONResponse(
        status_code=status.HTTP_503_SERVICE_UNAVAILABLE,
        content={"error": "provider_unavailable", "message": _UNAVAILABLE_MESSAGE},
    )


# The framework hands each handler only exceptions of the class it was registered for.
_Handler = Callable[[Request, Exception], Response]


def add_exception_handlers(app: FastAPI) -> None:
    app.add_exception_handler(AuthenticationError, cast(_Handler, authentication_exception_handler))
    app.add_exception_handler(RateLimitExceededError, cast(_Handler, rate_limit_exception_handler))
    app.add_exception_handler(AuthorizationError, cast(_Handler, authorization_exception_handler))
    app.add_exception_handler(ConfigurationError, cast(_Handler, configuration_exception_handler))
    app.add_exception_handler(ValidationError, cast(_Handler, validation_exception_handler))
    app.add_exception_handler(
        ProviderUnavailableError, cast(_Handler, provider_unavailable_exception_handler)
    )
