import logging

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient

from korva.core import exceptions as exc
from korva.fastapi import add_exception_handlers
from korva.fastapi import exception_handlers as handlers


def _client(error: Exception, *, handled: bool = True) -> TestClient:
    app = FastAPI()
    if handled:
        add_exception_handlers(app)

    @app.get("/")
    async def endpoint():
        raise error

    return TestClient(app, raise_server_exceptions=False)


@pytest.mark.parametrize(
    ("error", "status", "detail", "headers"),
    [
        (
            exc.AuthenticationError("Missing or invalid authorization header"),
            401,
            "Missing or invalid authorization header",
            {"www-authenticate": "Bearer"},
        ),
        (exc.InvalidTokenError(), 401, "Invalid token", {"www-authenticate": "Bearer"}),
        (
            exc.AccountTemporarilyLockedError(wait_seconds=60),
            401,
            "Account temporarily locked due to too many failed attempts.",
            {"www-authenticate": "Bearer"},
        ),
        (
            exc.RateLimitExceededError(wait_seconds=30),
            429,
            "Rate limit exceeded. Please try again later.",
            {"retry-after": "30"},
        ),
        (exc.RateLimitExceededError(), 429, "Rate limit exceeded. Please try again later.", {}),
        (exc.RateLimitExceededError(wait_seconds=0), 429, None, {"retry-after": "0"}),
        (exc.RateLimitExceededError(wait_seconds=2.5), 429, None, {"retry-after": "2.5"}),
        (
            exc.PermissionDeniedError("Permission denied", permission="x"),
            403,
            "Permission denied",
            {},
        ),
        (exc.AuthorizationError(), 403, "Authorization failed", {}),
        # korva's refusal of input names the field, as the Django mapping answers it.
        (
            exc.ValidationError("name must be at most 100 characters", details={"field": "name"}),
            400,
            "name must be at most 100 characters",
            {},
        ),
        (exc.ValidationError(), 400, "Validation error", {}),
        # A lone surrogate echoed from the input is sent as its escape.
        (exc.ValidationError("bad value 'a\udc80'"), 400, "bad value 'a\\udc80'", {}),
    ],
)
def test_answers(error, status, detail, headers):
    response = _client(error).get("/")
    assert response.status_code == status
    if detail is not None:
        assert response.json() == {"detail": detail}
    for name in ("www-authenticate", "retry-after"):
        assert response.headers.get(name) == headers.get(name)


def test_configuration_error_is_hidden_and_logged(caplog):
    caplog.set_level(logging.ERROR, logger="korva.fastapi.exception_handlers")
    response = _client(exc.ConfigurationError("DPoP provider not configured")).get("/")
    assert (response.status_code, response.json()) == (
        500,
        {"detail": "Server configuration error."},
    )
    (record,) = caplog.records
    assert record.msg == "Korva configuration error while handling request: %s"
    assert record.getMessage().endswith("DPoP provider not configured")
    assert record.exc_info and record.exc_info[0] is exc.ConfigurationError


def test_an_unavailable_provider_is_503_logged_in_one_line(caplog):
    # Chained to a driver's error that quotes its statement, as a store raises it.
    error = exc.ProviderUnavailableError("Session store unavailable")
    error.__cause__ = RuntimeError("SELECT * FROM korva.sessions WHERE jti = 'secret-jti'")
    caplog.set_level(logging.DEBUG, logger="korva")
    response = _client(error).get("/")
    assert (response.status_code, response.json()) == (
        503,
        {"error": "provider_unavailable", "message": "Service temporarily unavailable."},
    )
    assert "www-authenticate" not in response.headers
    (record,) = [r for r in caplog.records if r.name.startswith("korva")]
    assert (record.name, record.levelno, record.getMessage()) == (
        "korva.fastapi.exception_handlers",
        logging.WARNING,
        "Identity provider unavailable while handling a request: Session store unavailable",
    )
    assert record.exc_info is None and "secret-jti" not in caplog.text


@pytest.mark.parametrize(
    "error",
    [exc.UserNotFoundError("gone"), exc.SessionExpiredError("old"), exc.ProviderError("odd")],
)
def test_other_classes_are_left_to_the_framework(error):
    assert _client(error).get("/").status_code == 500


@pytest.mark.parametrize(
    "error",
    [
        exc.AuthenticationError(),
        exc.RateLimitExceededError(),
        exc.PermissionDeniedError(),
        exc.ValidationError(),
        exc.ProviderUnavailableError(),
    ],
)
def test_without_registration_everything_is_500(error):
    assert _client(error, handled=False).get("/").status_code == 500


def test_registration_order():
    class Recorder:
        def __init__(self):
            self.calls = []

        def add_exception_handler(self, cls, handler):
            self.calls.append((cls, handler))

    app = Recorder()
    handlers.add_exception_handlers(app)
    assert app.calls == [
        (exc.AuthenticationError, handlers.authentication_exception_handler),
        (exc.RateLimitExceededError, handlers.rate_limit_exception_handler),
        (exc.AuthorizationError, handlers.authorization_exception_handler),
        (exc.ConfigurationError, handlers.configuration_exception_handler),
        (exc.ValidationError, handlers.validation_exception_handler),
        (exc.ProviderUnavailableError, handlers.provider_unavailable_exception_handler),
    ]
