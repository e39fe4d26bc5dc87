"""Answers for the package's exceptions: JSON responses for Django views and REST framework
errors for REST framework views.

An outage (`ProviderUnavailableError`) raised by a view is answered as korva's middleware answers
one: 503 with a fixed text, never the store's words, and no challenge, logged in one line."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from django.http import JsonResponse

from korva.core.exceptions import (
    AuthenticationError,
    AuthorizationError,
    ConfigurationError,
    InvalidCredentialsError,
    InvalidTokenError,
    KORVAError,
    MFARequiredError,
    PermissionDeniedError,
    ProviderUnavailableError,
    RateLimitExceededError,
    SessionExpiredError,
    UserNotFoundError,
    ValidationError,
)
from korva.django.utils import _UNAVAILABLE_MESSAGE, _outage_response

if TYPE_CHECKING:
    from collections.abc import Callable

    from django.http import HttpRequest, HttpResponse

__all__ = [
    "KORVADRFExceptionHandler",
    "KORVAExceptionMiddleware",
    "convert_to_drf_exception",
    "korva_drf_exception_handler",
    "korva_exception_to_http_status",
    "korva_exception_to_json_response",
]

logger = logging.getLogger(__name__)

HTTP_400_BAD_REQUEST = 400
HTTP_401_UNAUTHORIZED = 401
HTTP_403_FORBIDDEN = 403
HTTP_404_NOT_FOUND = 404
HTTP_429_TOO_MANY_REQUESTS = 429
HTTP_500_INTERNAL_SERVER_ERROR = 500
HTTP_503_SERVICE_UNAVAILABLE = 503

_DRF_REQUIRED = (
    "Django REST Framework is required for this feature. Install with: pip install korva[drf]"
)


def korva_exception_to_http_status(exc: KORVAError) -> int:
    """The HTTP status of an exception; the first matching row decides."""
    # Rate limiting derives from AuthenticationError, so it must be tested first.
    table: dict[type[BaseException], int] = {
        InvalidCredentialsError: HTTP_401_UNAUTHORIZED,
        InvalidTokenError: HTTP_401_UNAUTHORIZED,
        SessionExpiredError: HTTP_401_UNAUTHORIZED,
        MFARequiredError: HTTP_401_UNAUTHORIZED,
        RateLimitExceededError: HTTP_429_TOO_MANY_REQUESTS,
        AuthenticationError: HTTP_401_UNAUTHORIZED,
        PermissionDeniedError: HTTP_403_FORBIDDEN,
        AuthorizationError: HTTP_403_FORBIDDEN,
        UserNotFoundError: HTTP_404_NOT_FOUND,
        ValidationError: HTTP_400_BAD_REQUEST,
        ConfigurationError: HTTP_500_INTERNAL_SERVER_ERROR,
        ProviderUnavailableError: HTTP_503_SERVICE_UNAVAILABLE,
    }
    for cls, status in table.items():
        if isinstance(exc, cls):
            return status
    return HTTP_500_INTERNAL_SERVER_ERROR


def korva_exception_to_json_response(
    exc: KORVAError, request: HttpRequest | None = None
) -> JsonResponse:
    """The JSON error answer for an exception of the hierarchy."""
    status = korva_exception_to_http_status(exc)
    body: dict[str, Any] = {"error": exc.error_code or "error", "message": exc.message}
    if exc.details:
        body["details"] = exc.details
    response = JsonResponse(body, status=status)
    if status == HTTP_401_UNAUTHORIZED:
        response["WWW-Authenticate"] = 'Bearer realm="api"'
    return response


class KORVAExceptionMiddleware:
    """Answers a `KORVAError` raised by a view with its JSON error answer."""

    def __init__(self, get_response: Callable[[HttpRequest], HttpResponse]) -> None:
        self.get_response = get_response

    def __call__(self, request: HttpRequest) -> HttpResponse:
        return self.get_response(request)

    def process_exception(self, request: HttpRequest, exception: Exception) -> JsonResponse | None:
        if isinstance(exception, ProviderUnavailableError):
            return _outage_response(logger, "a Django view", exception)
        if isinstance(exception, KORVAError):
            return korva_exception_to_json_response(exception, request)
        return None


def convert_to_drf_exception(exc: KORVAError) -> Any:
    """The REST framework exception that carries an exception of the hierarchy."""
    try:
        from rest_framework import exceptions
    except ImportError as import_error:
        raise ImportError(_DRF_REQUIRED) from import_error

    detail: dict[str, Any] = {"message": exc.message}
    if exc.error_code:
        detail["error_code"] = exc.error_code
    if exc.details:
        detail["details"] = exc.details

    if isinstance(exc, RateLimitExceededError):
        wait = exc.details.get("wait_seconds") if exc.details else None
        throttled = exceptions.Throttled(wait=wait, detail=exc.message)
        throttled.korva_detail = detail  # type: ignore[attr-defined]
        return throttled
    if isinstance(exc, MFARequiredError):
        return exceptions.AuthenticationFailed(detail)
    if isinstance(
        exc, InvalidCredentialsError | InvalidTokenError | SessionExpiredError | AuthenticationError
    ):
        return exceptions.AuthenticationFailed(detail)
    if isinstance(exc, PermissionDeniedError | AuthorizationError):
        return exceptions.PermissionDenied(detail)
    if isinstance(exc, UserNotFoundError):
        return exceptions.NotFound(detail)
    if isinstance(exc, ValidationError):
        return exceptions.ValidationError(detail)
    return exceptions.APIException(detail)


def korva_drf_exception_handler(exc: Exception, context: dict[str, Any]) -> Any:
    """REST framework exception handler that understands the package's exceptions."""
    try:
        from rest_framework.views import exception_handler
    except ImportError:
        return None
    if isinstance(exc, ProviderUnavailableError):
        # The outage's answer, as korva's middleware gives it: a fixed text, never the store's.
        from korva.django.drf._unavailable import ProviderUnavailable

        _outage_response(logger, "a REST framework view", exc)
        exc = ProviderUnavailable(
            {"error": ProviderUnavailable.default_code, "message": _UNAVAILABLE_MESSAGE}
        )
    elif isinstance(exc, KORVAError):
        exc = convert_to_drf_exception(exc)
    response = exception_handler(exc, context)
    request = context.get("request")
    if response is not None and request is not None:
        from korva.django.dpop import add_nonce_challenge

        add_nonce_challenge(request, response)
    return response


class KORVADRFExceptionHandler:
    """Install the package's REST framework exception handler with::

    REST_FRAMEWORK = {
        'EXCEPTION_HANDLER': 'korva.django.exceptions.korva_drf_exception_handler'
    }
    """
