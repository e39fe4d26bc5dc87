"""Console, composite and callback audit handlers."""

from __future__ import annotations

import logging
from datetime import UTC, datetime, timedelta, timezone

import pytest

from korva.core.audit_handlers import (
    CallbackAuditHandler,
    CompositeAuditHandler,
    ConsoleAuditHandler,
)
from korva.core.protocols.audit import AuditHandler
from korva.core.types.audit import AuditEvent, AuditEventType, AuditSeverity

MODULE_LOGGER = "korva.core.audit_handlers"


def _event(**fields) -> AuditEvent:
    return AuditEvent(event_type=fields.pop("event_type", AuditEventType.LOGIN_SUCCESS), **fields)


def _audit_records(caplog, name="korva.audit"):
    return [r for r in caplog.records if r.name == name]


@pytest.fixture
def caplog_debug(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


class Recording(AuditHandler):
    def __init__(self) -> None:
        self.events: list[AuditEvent] = []
        self.batches: list[list[AuditEvent]] = []
        self.closed = 0

    def handle(self, event: AuditEvent) -> None:
        self.events.append(event)

    def handle_batch(self, events: list[AuditEvent]) -> None:
        self.batches.append(events)

    def close(self) -> None:
        self.closed += 1


class Failing(AuditHandler):
    def handle(self, event: AuditEvent) -> None:
        raise RuntimeError("boom")

    def handle_batch(self, events: list[AuditEvent]) -> None:
        raise RuntimeError("boom")

    def close(self) -> None:
        raise RuntimeError("boom")


# ---------------------------------------------------------------- console


def test_console_minimal_event_gives_exactly_three_extras():
    event = _event()
    extra = ConsoleAuditHandler._event_to_extra(event)
    assert list(extra) == ["audit_event_type", "audit_severity", "audit_timestamp"]
    assert extra["audit_event_type"] == "login_success"
    assert extra["audit_severity"] == "info"
    assert extra["audit_timestamp"] == event.timestamp.isoformat()
    assert extra["audit_timestamp"].endswith("+00:00")


def test_console_full_event_keys_in_order_and_empty_values_left_out():
    event = _event(
        user_id="",
        organization_id="org-1",
        provider_type="postgresql",
        provider_id="p-1",
        ip_address="10.0.0.1",
        user_agent="ua",
        resource_id="agent:1",
        details={"a": 1, "b": "x", "name": "Zoë", "n": float("nan")},
        error_code="invalid_credentials",
        message="m",
        trace_id="t",
        span_id="s",
    )
    extra = ConsoleAuditHandler._event_to_extra(event)
    assert list(extra) == [
        "audit_event_type",
        "audit_severity",
        "audit_timestamp",
        "audit_organization_id",
        "audit_provider_type",
        "audit_provider_id",
        "audit_ip_address",
        "audit_user_agent",
        "audit_resource_id",
        "audit_details",
        "audit_error_code",
        "audit_message",
        "audit_trace_id",
        "audit_span_id",
    ]
    assert extra["audit_details"] == '{"a": 1, "b": "x", "name": "Zo\\u00eb", "n": NaN}'
    assert "audit_user_id" not in extra


@pytest.mark.parametrize(
    ("timestamp", "text"),
    [
        (datetime(2024, 5, 1, 12, 0, 0, tzinfo=UTC), "2024-05-01T12:00:00+00:00"),
        (datetime(2024, 5, 1, 12, 0, 0, 5, tzinfo=UTC), "2024-05-01T12:00:00.000005+00:00"),
        (
            datetime(2024, 5, 1, 12, 0, tzinfo=timezone(timedelta(hours=2))),
            "2024-05-01T12:00:00+02:00",
        ),
        (datetime(2024, 5, 1, 12, 0), "2024-05-01T12:00:00"),
    ],
)
def test_console_timestamp_rendering(timestamp, text):
    assert (
        ConsoleAuditHandler._event_to_extra(_event(timestamp=timestamp))["audit_timestamp"] == text
    )


def test_console_empty_details_add_no_key():
    assert "audit_details" not in ConsoleAuditHandler._event_to_extra(_event(details={}))


@pytest.mark.parametrize(
    ("log_level", "severity", "expected"),
    [
        (None, "warning", logging.WARNING),
        (0, "warning", logging.WARNING),
        (20, "warning", logging.INFO),
        (None, "critical", logging.CRITICAL),
        (None, "debug", logging.DEBUG),
        (logging.ERROR, "debug", logging.ERROR),
    ],
)
def test_console_level(caplog_debug, log_level, severity, expected):
    ConsoleAuditHandler(log_level=log_level).handle(_event(severity=severity))
    (record,) = _audit_records(caplog_debug)
    assert record.levelno == expected
    assert record.getMessage() == "audit_event: login_success"
    assert record.msg == "audit_event: %s"
    assert record.audit_event_type == "login_success"


def test_console_unknown_severity_logs_at_info(caplog_debug):
    event = _event()
    event.severity = "verbose"  # assignments are not validated
    ConsoleAuditHandler().handle(event)
    assert _audit_records(caplog_debug)[0].levelno == logging.INFO


def test_console_uses_the_named_logger_and_batch_logs_one_record_each(caplog_debug):
    ConsoleAuditHandler(logger_name="app.audit").handle_batch([_event(), _event()])
    assert len(_audit_records(caplog_debug, "app.audit")) == 2
    assert _audit_records(caplog_debug) == []


# ---------------------------------------------------------------- failure isolation


def test_console_failure_is_logged_not_raised(caplog_debug):
    event = _event(details={"when": datetime.now(UTC)})  # not JSON-serialisable
    assert ConsoleAuditHandler().handle(event) is None
    assert _audit_records(caplog_debug) == []
    (report,) = _audit_records(caplog_debug, MODULE_LOGGER)
    assert report.levelno == logging.ERROR
    assert report.msg == "Error in audit handler %s"
    assert report.args == ("ConsoleAuditHandler",)
    assert isinstance(report.exc_info[1], TypeError)


def test_console_failure_in_batch_does_not_stop_later_events(caplog_debug):
    bad = _event(details={"s": {1}})
    ConsoleAuditHandler().handle_batch([_event(), bad, _event()])
    assert len(_audit_records(caplog_debug)) == 2
    assert len(_audit_records(caplog_debug, MODULE_LOGGER)) == 1


def test_callback_failure_is_logged_not_raised(caplog_debug):
    calls = []

    def callback(event):
        calls.append(event)
        raise ValueError("callback broke")

    handler = CallbackAuditHandler(callback)
    events = [_event(), _event(), _event()]
    assert handler.handle_batch(events) is None
    assert calls == events
    reports = _audit_records(caplog_debug, MODULE_LOGGER)
    assert len(reports) == 3
    assert {r.args for r in reports} == {("CallbackAuditHandler",)}


@pytest.mark.parametrize(
    ("operation", "args", "template"),
    [
        ("handle", (_event(),), "Error in audit handler %s"),
        ("handle_batch", ([_event()],), "Error in audit handler %s batch"),
        ("close", (), "Error closing audit handler %s"),
    ],
)
def test_composite_isolates_a_failing_child(caplog_debug, operation, args, template):
    first, last = Recording(), Recording()
    composite = CompositeAuditHandler([first, Failing(), last])
    assert getattr(composite, operation)(*args) is None
    for child in (first, last):
        if operation == "handle":
            assert child.events == [args[0]]
        elif operation == "handle_batch":
            assert child.batches == [args[0]]  # the same list object
            assert child.batches[0] is args[0]
        else:
            assert child.closed == 1
    (report,) = _audit_records(caplog_debug, MODULE_LOGGER)
    assert report.levelno == logging.ERROR
    assert report.msg == template
    assert report.args == ("Failing",)
    assert report.exc_info is not None


def test_composite_with_a_failing_callback_child_still_reaches_the_next_event(caplog_debug):
    flaky_calls = []

    def flaky(event):
        flaky_calls.append(event)
        if len(flaky_calls) == 1:
            raise RuntimeError("first call fails")

    sink = Recording()
    composite = CompositeAuditHandler([CallbackAuditHandler(flaky), sink])
    a, b = _event(), _event()
    composite.handle(a)
    composite.handle(b)
    assert flaky_calls == [a, b]
    assert sink.events == [a, b]


# ---------------------------------------------------------------- composite and callback


def test_composite_copies_its_list_and_add_handler_appends():
    first, late, added = Recording(), Recording(), Recording()
    given = [first]
    composite = CompositeAuditHandler(given)
    given.append(late)
    composite.add_handler(added)
    composite.add_handler(added)  # no duplicate check
    event = _event()
    composite.handle(event)
    assert first.events == [event]
    assert late.events == []
    assert added.events == [event, event]


def test_empty_composite_accepts_everything():
    composite = CompositeAuditHandler([])
    composite.handle(_event())
    composite.handle_batch([_event()])
    composite.close()


def test_composites_nest_and_keep_working_after_close():
    leaf = Recording()
    outer = CompositeAuditHandler([CompositeAuditHandler([leaf])])
    outer.close()
    event = _event()
    outer.handle(event)
    assert leaf.closed == 1
    assert leaf.events == [event]


def test_handlers_share_one_event_object():
    def stamp(event):
        event.trace_id = "abc"

    sink = Recording()
    event = _event()
    CompositeAuditHandler([CallbackAuditHandler(stamp), sink]).handle(event)
    assert sink.events[0] is event
    assert event.trace_id == "abc"


def test_callback_batch_calls_in_order_and_ignores_results():
    seen = []
    handler = CallbackAuditHandler(lambda e: seen.append(e) or "ignored")
    events = [_event(severity=AuditSeverity.DEBUG), _event(), _event()]
    assert handler.handle_batch(events) is None
    assert seen == events
