"""Permission-denial auditing and the mapping of the package's exceptions to answers."""

from __future__ import annotations

import asyncio
import logging

import pytest
from django.test import Client
from rest_framework import exceptions as drf
from support.gateway_fakes import FailingAuditHandler

from korva.core import exceptions as errors
from korva.core.gateway import AuditConfig, IAMGateway
from korva.django import _audit
from korva.django.conf import set_iam_gateway
from korva.django.exceptions import (
    convert_to_drf_exception,
    korva_drf_exception_handler,
    korva_exception_to_http_status,
    korva_exception_to_json_response,
)
from korva.django.utils import _gateway_loop


class LoopRecordingHandler:
    """Records each event with the loop that was running when the handler saw it."""

    def __init__(self) -> None:
        self.seen: list[tuple[object, asyncio.AbstractEventLoop | None]] = []

    def handle(self, event) -> None:
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        self.seen.append((event, loop))


def test_denials_reach_the_handlers_on_the_gateway_loop(provider):
    handler = LoopRecordingHandler()
    set_iam_gateway(IAMGateway(user_store=provider, audit_config=AuditConfig(handlers=[handler])))
    _audit.emit_permission_denied("user-1", "doc:read", "org-9")
    _audit.emit_permission_denied("user-2", "role:admin")
    (first, loop), (second, _) = handler.seen
    # A request thread runs no loop; the handlers get the gateway's, where they can persist.
    assert loop is _gateway_loop()
    assert (first.event_type, first.user_id, first.organization_id) == (
        "permission_denied",
        "user-1",
        "org-9",
    )
    assert first.message == "Permission denied: doc:read"
    assert second.organization_id is None


async def test_denials_inside_a_loop_run_there(provider):
    handler = LoopRecordingHandler()
    set_iam_gateway(IAMGateway(user_store=provider, audit_config=AuditConfig(handlers=[handler])))
    _audit.emit_permission_denied("user-1", "doc:read", "")
    ((event, loop),) = handler.seen
    assert loop is asyncio.get_running_loop()
    assert event.organization_id == ""


def _mine(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "korva.django._audit"]


def test_audit_failures_are_contained(provider, caplog):
    with caplog.at_level(logging.DEBUG, logger="korva.django._audit"):
        _audit.emit_permission_denied("user-1", "doc:read")
    assert _mine(caplog) == [
        "No IAMGateway configured; skipping permission-denied audit event for user user-1"
    ]
    set_iam_gateway(
        IAMGateway(user_store=provider, audit_config=AuditConfig(handlers=[FailingAuditHandler()]))
    )
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="korva.django._audit"):
        _audit.emit_permission_denied("user-1", "doc:read")
    assert _mine(caplog) == []
    set_iam_gateway(object())  # type: ignore[arg-type]
    with caplog.at_level(logging.DEBUG, logger="korva.django._audit"):
        _audit.emit_permission_denied("user-1", "doc:read")
    assert _mine(caplog) == ["Failed to record permission-denied audit event for user user-1"]
    assert caplog.records[0].exc_info is not None


@pytest.mark.parametrize(
    ("fields", "actor", "org"),
    [
        ({"user_id": "user-1", "api_key_id": "k1", "organization_id": "o"}, "user-1", "o"),
        ({"user_id": "", "api_key_id": "k1"}, "api_key:k1", None),
        ({}, "api_key:unknown", None),
    ],
)
def test_api_key_actor(fields, actor, org):
    subject = type("Identity", (), fields)()
    assert _audit.api_key_actor_id(subject) == actor
    assert _audit.api_key_organization_id(subject) == org


# ------------------------------------------------------------------ exception mapping


@pytest.mark.parametrize(
    ("exc", "status", "drf_class"),
    [
        (errors.InvalidCredentialsError(), 401, drf.AuthenticationFailed),
        (errors.InvalidTokenError(), 401, drf.AuthenticationFailed),
        (errors.SessionExpiredError(), 401, drf.AuthenticationFailed),
        (errors.MFARequiredError(), 401, drf.AuthenticationFailed),
        (errors.RateLimitExceededError(wait_seconds=30), 429, drf.Throttled),
        (errors.AccountTemporarilyLockedError(), 401, drf.AuthenticationFailed),
        (errors.PermissionDeniedError(), 403, drf.PermissionDenied),
        (errors.AuthorizationError(), 403, drf.PermissionDenied),
        (errors.UserNotFoundError(), 404, drf.NotFound),
        (errors.ValidationError(), 400, drf.ValidationError),
        (errors.ConfigurationError(), 500, drf.APIException),
        (errors.ProviderUnavailableError(), 503, drf.APIException),
        (errors.ProviderError(), 500, drf.APIException),
        (errors.SessionError(), 500, drf.APIException),
        (errors.KORVAError("boom"), 500, drf.APIException),
    ],
)
def test_status_ladder_and_conversion(exc, status, drf_class):
    assert korva_exception_to_http_status(exc) == status
    response = korva_exception_to_json_response(exc)
    assert response.status_code == status
    assert response.get("WWW-Authenticate") == ('Bearer realm="api"' if status == 401 else None)
    assert response.get("Retry-After") is None
    converted = convert_to_drf_exception(exc)
    assert type(converted) is drf_class


def test_bodies():
    import json

    plain = korva_exception_to_json_response(errors.KORVAError("boom"))
    assert json.loads(plain.content) == {"error": "error", "message": "boom"}
    limited = korva_exception_to_json_response(errors.RateLimitExceededError(wait_seconds=30))
    assert json.loads(limited.content)["details"] == {"wait_seconds": 30}
    blank = errors.KORVAError("x", error_code="")
    assert json.loads(korva_exception_to_json_response(blank).content)["error"] == "error"


def test_drf_conversion_details():
    throttled = convert_to_drf_exception(errors.RateLimitExceededError(wait_seconds=30))
    assert throttled.wait == 30
    # The REST framework appends its own note on the wait to the message.
    assert throttled.detail.startswith("Rate limit exceeded. Please try again later.")
    assert throttled.korva_detail == {
        "message": "Rate limit exceeded. Please try again later.",
        "error_code": "rate_limit_exceeded",
        "details": {"wait_seconds": 30},
    }
    assert convert_to_drf_exception(errors.RateLimitExceededError()).wait is None
    plain = convert_to_drf_exception(errors.KORVAError("boom"))
    assert plain.detail == {"message": "boom"}
    response = korva_drf_exception_handler(errors.UserNotFoundError(), {})
    assert response.status_code == 404
    assert korva_drf_exception_handler(ValueError("x"), {}) is None


@pytest.mark.parametrize(("kind", "status"), [("denied", 403), ("throttled", 429), ("plain", 500)])
def test_exception_middleware(gateway, kind, status):
    response = Client().get(f"/fail/{kind}/")
    assert response.status_code == status
    assert response.json()["message"]


def test_other_exceptions_are_left_to_django(gateway):
    with pytest.raises(ValueError):
        Client().get("/fail/other/")
