"""Ready-made audit handlers: console (logging), composite, callback and OpenTelemetry.

A handler never lets its own failure reach whoever emits the event: the failure is logged on
this module's logger and the event is dropped for that handler only.
"""

from __future__ import annotations

import json
import logging
import threading
from collections.abc import Callable
from enum import Enum
from typing import Any

from korva.core.protocols.audit import AuditHandler
from korva.core.types.audit import AuditEvent

__all__ = [
    "ConsoleAuditHandler",
    "CompositeAuditHandler",
    "CallbackAuditHandler",
    "OpenTelemetryAuditHandler",
]

logger = logging.getLogger(__name__)

_SEVERITY_TO_LEVEL: dict[str, int] = {
    "debug": logging.DEBUG,
    "info": logging.INFO,
    "warning": logging.WARNING,
    "error": logging.ERROR,
    "critical": logging.CRITICAL,
}

_OTEL_MISSING = (
    "OpenTelemetry is not installed. OpenTelemetryAuditHandler will be a no-op. "
    "Install with: pip install korva[otel]"
)

# (field, key) pairs of the optional console extras, in output order.
_CONSOLE_OPTIONAL_FIELDS = (
    ("user_id", "audit_user_id"),
    ("organization_id", "audit_organization_id"),
    ("provider_type", "audit_provider_type"),
    ("provider_id", "audit_provider_id"),
    ("ip_address", "audit_ip_address"),
    ("user_agent", "audit_user_agent"),
    ("resource_id", "audit_resource_id"),
)
_CONSOLE_TRAILING_FIELDS = (
    ("error_code", "audit_error_code"),
    ("message", "audit_message"),
    ("trace_id", "audit_trace_id"),
    ("span_id", "audit_span_id"),
)


def _text(value: Any) -> Any:
    # Events store enumeration values, but fields may be reassigned without validation.
    return value.value if isinstance(value, Enum) else value


def _present(value: Any) -> bool:
    return value is not None and value != ""


def _report_failure(template: str, handler: object) -> None:
    """Log a handler failure with its stack trace; never raise from here."""
    try:
        logger.exception(template, type(handler).__name__)
    except Exception:  # pragma: no cover - the logging facility itself failed
        pass


class ConsoleAuditHandler(AuditHandler):
    """Writes each event as one structured record on a named logger (`korva.audit`).

    Level, output and format belong to the application's logging configuration.
    """

    def __init__(self, logger_name: str = "korva.audit", log_level: int | None = None) -> None:
        self._logger = logging.getLogger(logger_name)
        self._fixed_level = log_level

    def handle(self, event: AuditEvent) -> None:
        try:
            if self._fixed_level:
                level = self._fixed_level
            else:
                level = _SEVERITY_TO_LEVEL.get(_text(event.severity), logging.INFO)
            extra = self._event_to_extra(event)
            self._logger.log(level, "audit_event: %s", _text(event.event_type), extra=extra)
        except Exception:
            _report_failure("Error in audit handler %s", self)

    @staticmethod
    def _event_to_extra(event: AuditEvent) -> dict[str, Any]:
        extra: dict[str, Any] = {
            "audit_event_type": _text(event.event_type),
            "audit_severity": _text(event.severity),
            "audit_timestamp": event.timestamp.isoformat(),
        }
        for field, key in _CONSOLE_OPTIONAL_FIELDS:
            value = getattr(event, field)
            if _present(value):
                extra[key] = value
        if event.details:
            extra["audit_details"] = json.dumps(event.details)
        for field, key in _CONSOLE_TRAILING_FIELDS:
            value = getattr(event, field)
            if _present(value):
                extra[key] = value
        return extra


class CompositeAuditHandler(AuditHandler):
    """Fans each event out to several handlers; one failing child affects no other."""

    def __init__(self, handlers: list[AuditHandler]) -> None:
        self._handlers: list[AuditHandler] = list(handlers)

    def handle(self, event: AuditEvent) -> None:
        for handler in tuple(self._handlers):
            try:
                handler.handle(event)
            except Exception:
                _report_failure("Error in audit handler %s", handler)

    def handle_batch(self, events: list[AuditEvent]) -> None:
        for handler in tuple(self._handlers):
            try:
                handler.handle_batch(events)
            except Exception:
                _report_failure("Error in audit handler %s batch", handler)

    def close(self) -> None:
        for handler in tuple(self._handlers):
            try:
                handler.close()
            except Exception:
                _report_failure("Error closing audit handler %s", handler)

    def add_handler(self, handler: AuditHandler) -> None:
        self._handlers.append(handler)


class CallbackAuditHandler(AuditHandler):
    """Adapts a plain callable taking an event; its result is ignored."""

    def __init__(self, callback: Callable[[AuditEvent], Any]) -> None:
        self._callback = callback

    def handle(self, event: AuditEvent) -> None:
        try:
            self._callback(event)
        except Exception:
            _report_failure("Error in audit handler %s", self)


class OpenTelemetryAuditHandler(AuditHandler):
    """Adds each event to the current span and stamps the event with its trace context.

    It opens no span of its own. Without OpenTelemetry it warns once and does nothing.
    """

    def __init__(self, event_name: str = "audit.event") -> None:
        self._event_name = event_name
        self._otel_available: bool | None = None
        self._warned = False
        self._trace: Any = None
        self._check_lock = threading.Lock()

    def handle(self, event: AuditEvent) -> None:
        try:
            if self._otel_available is None:
                with self._check_lock:
                    if self._otel_available is None:
                        self._otel_available = self._check_otel()
            if not self._otel_available:
                return
            span = self._trace.get_current_span()
            context = span.get_span_context()
            if context is not None and context.is_valid:
                if event.trace_id is None:
                    event.trace_id = format(context.trace_id, "032x")
                if event.span_id is None:
                    event.span_id = format(context.span_id, "016x")
            if span.is_recording():
                span.add_event(self._event_name, attributes=self._event_to_otel_attributes(event))
        except Exception:
            _report_failure("Error in audit handler %s", self)

    def _check_otel(self) -> bool:
        try:
            from opentelemetry import trace
        except ImportError:
            if not self._warned:
                logger.warning(_OTEL_MISSING)
                self._warned = True
            return False
        self._trace = trace
        return True

    @staticmethod
    def _event_to_otel_attributes(event: AuditEvent) -> dict[str, str]:
        attributes: dict[str, str] = {
            "audit.action": _text(event.event_type),
            "audit.severity": _text(event.severity),
            "audit.timestamp": event.timestamp.isoformat(),
            "audit.result": "error" if _present(event.error_code) else "success",
        }
        if _present(event.user_id):
            attributes["audit.actor.id"] = str(event.user_id)
            attributes["audit.actor.type"] = "user"
        for field, key in (
            ("organization_id", "audit.org_id"),
            ("ip_address", "audit.actor.ip"),
            ("resource_id", "audit.resource.id"),
            ("provider_type", "audit.resource.type"),
            ("error_code", "audit.error_code"),
            ("message", "audit.message"),
        ):
            value = getattr(event, field)
            if _present(value):
                attributes[key] = value
        return attributes
