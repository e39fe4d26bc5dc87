"""OpenTelemetry audit handler, with and without the OpenTelemetry interface."""

from __future__ import annotations

import logging
import sys

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.id_generator import IdGenerator
from opentelemetry.sdk.trace.sampling import ALWAYS_OFF

from korva.core.audit_handlers import ConsoleAuditHandler, OpenTelemetryAuditHandler
from korva.core.types.audit import AuditEvent, AuditEventType

MODULE_LOGGER = "korva.core.audit_handlers"
MISSING = (
    "OpenTelemetry is not installed. OpenTelemetryAuditHandler will be a no-op. "
    "Install with: pip install korva[otel]"
)


class FixedIds(IdGenerator):
    def generate_trace_id(self) -> int:
        return 1

    def generate_span_id(self) -> int:
        return 255


def _tracer(**kwargs):
    return TracerProvider(**kwargs).get_tracer("korva-tests")


def _event(**fields) -> AuditEvent:
    return AuditEvent(event_type=fields.pop("event_type", AuditEventType.LOGIN_SUCCESS), **fields)


def _reports(caplog):
    return [r for r in caplog.records if r.name == MODULE_LOGGER]


def test_without_opentelemetry_warns_once_then_does_nothing(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    monkeypatch.setitem(sys.modules, "opentelemetry", None)
    monkeypatch.setitem(sys.modules, "opentelemetry.trace", None)
    handler = OpenTelemetryAuditHandler()
    assert _reports(caplog) == []
    first, second = _event(), _event()
    handler.handle(first)
    handler.handle(second)
    handler.handle_batch([_event()])
    (warning,) = _reports(caplog)
    assert warning.levelno == logging.WARNING
    assert warning.getMessage() == MISSING
    assert "korva[otel]" in warning.getMessage()
    assert (first.trace_id, first.span_id, second.trace_id) == (None, None, None)


def test_missing_check_is_not_revisited(monkeypatch):
    monkeypatch.setitem(sys.modules, "opentelemetry", None)
    handler = OpenTelemetryAuditHandler()
    handler.handle(_event())
    monkeypatch.undo()
    event = _event()
    with _tracer().start_as_current_span("op"):
        handler.handle(event)
    assert event.trace_id is None


def test_no_active_span_leaves_event_unchanged():
    event = _event()
    OpenTelemetryAuditHandler().handle(event)
    assert (event.trace_id, event.span_id) == (None, None)


def test_recording_span_gets_ids_and_one_span_event():
    event = _event()
    with _tracer(id_generator=FixedIds()).start_as_current_span("op") as span:
        OpenTelemetryAuditHandler().handle(event)
    assert event.trace_id == "0" * 31 + "1"
    assert event.span_id == "0" * 14 + "ff"
    (span_event,) = span.events
    assert span_event.name == "audit.event"
    assert span_event.attributes["audit.action"] == "login_success"


def test_ids_already_present_are_kept():
    event = _event(trace_id="given")
    empty = _event(trace_id="", span_id="")
    with _tracer(id_generator=FixedIds()).start_as_current_span("op"):
        handler = OpenTelemetryAuditHandler()
        handler.handle(event)
        handler.handle(empty)
    assert (event.trace_id, event.span_id) == ("given", "0" * 14 + "ff")
    assert (empty.trace_id, empty.span_id) == ("", "")


def test_valid_non_recording_span_fills_ids_without_span_event():
    event = _event()
    with _tracer(sampler=ALWAYS_OFF, id_generator=FixedIds()).start_as_current_span("op") as span:
        assert not span.is_recording()
        OpenTelemetryAuditHandler().handle(event)
    assert event.span_id == "0" * 14 + "ff"


def test_later_console_handler_sees_the_filled_ids(caplog):
    caplog.set_level(logging.INFO)
    event = _event()
    with _tracer(id_generator=FixedIds()).start_as_current_span("op"):
        OpenTelemetryAuditHandler().handle(event)
        ConsoleAuditHandler().handle(event)
    (record,) = [r for r in caplog.records if r.name == "korva.audit"]
    assert record.audit_span_id == "0" * 14 + "ff"


@pytest.mark.parametrize(
    ("fields", "present", "absent"),
    [
        ({"error_code": "x"}, {"audit.result": "error", "audit.error_code": "x"}, ()),
        ({}, {"audit.result": "success"}, ("audit.error_code",)),
        ({"user_id": "u1"}, {"audit.actor.id": "u1", "audit.actor.type": "user"}, ()),
        ({"user_id": ""}, {}, ("audit.actor.id", "audit.actor.type")),
        (
            {"provider_type": "keycloak", "provider_id": "kc-1"},
            {"audit.resource.type": "keycloak"},
            ("audit.provider_id",),
        ),
    ],
)
def test_attributes(fields, present, absent):
    attributes = OpenTelemetryAuditHandler._event_to_otel_attributes(_event(**fields))
    for key, value in present.items():
        assert attributes[key] == value
    for key in absent:
        assert key not in attributes
    assert all(isinstance(v, str) for v in attributes.values())
    assert all(k.startswith("audit.") for k in attributes)


def test_attribute_order_for_a_full_event():
    event = _event(
        user_id="u",
        organization_id="o",
        ip_address="1.2.3.4",
        resource_id="r",
        provider_type="p",
        provider_id="pid",
        user_agent="ua",
        details={"k": 1},
        error_code="e",
        message="m",
    )
    attributes = OpenTelemetryAuditHandler._event_to_otel_attributes(event)
    assert list(attributes) == [
        "audit.action",
        "audit.severity",
        "audit.timestamp",
        "audit.result",
        "audit.actor.id",
        "audit.actor.type",
        "audit.org_id",
        "audit.actor.ip",
        "audit.resource.id",
        "audit.resource.type",
        "audit.error_code",
        "audit.message",
    ]
    assert attributes["audit.timestamp"] == event.timestamp.isoformat()


def test_custom_event_name():
    with _tracer().start_as_current_span("op") as span:
        handler = OpenTelemetryAuditHandler(event_name="security.audit")
        handler.handle(_event())
        handler.handle(_event())
    assert [e.name for e in span.events] == ["security.audit", "security.audit"]


def test_tracing_failure_is_logged_not_raised(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)

    def broken():
        raise RuntimeError("tracer exploded")

    handler = OpenTelemetryAuditHandler()
    handler.handle(_event())  # runs the availability check
    monkeypatch.setattr(trace, "get_current_span", broken)
    assert handler.handle(_event()) is None
    (report,) = _reports(caplog)
    assert report.levelno == logging.ERROR
    assert report.args == ("OpenTelemetryAuditHandler",)
