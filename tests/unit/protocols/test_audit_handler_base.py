"""The audit handler base: abstract `handle`, default batch and close."""

from __future__ import annotations

import pytest

from korva.core.protocols.audit import AuditHandler
from korva.core.types.audit import AuditEvent, AuditEventType


class Recording(AuditHandler):
    def __init__(self, fail_on: AuditEvent | None = None) -> None:
        self.seen: list[AuditEvent] = []
        self.fail_on = fail_on

    def handle(self, event: AuditEvent) -> None:
        if event is self.fail_on:
            raise RuntimeError("sink down")
        self.seen.append(event)


def _events(n: int) -> list[AuditEvent]:
    return [AuditEvent(event_type=AuditEventType.LOGIN_SUCCESS) for _ in range(n)]


def test_base_and_subclass_without_handle_cannot_be_instantiated():
    class NoHandle(AuditHandler):
        pass

    with pytest.raises(TypeError):
        AuditHandler()
    with pytest.raises(TypeError):
        NoHandle()


def test_default_batch_handles_in_order_and_empty_batch_does_nothing():
    handler = Recording()
    handler.handle_batch([])
    assert handler.seen == []
    events = _events(3)
    assert handler.handle_batch(events) is None
    assert handler.seen == events


def test_default_batch_stops_at_the_first_failing_event():
    events = _events(3)
    handler = Recording(fail_on=events[1])
    with pytest.raises(RuntimeError, match="sink down"):
        handler.handle_batch(events)
    assert handler.seen == [events[0]]


def test_default_close_does_nothing_and_can_repeat():
    handler = Recording()
    assert handler.close() is None
    handler.close()
    handler.handle(_events(1)[0])
    assert len(handler.seen) == 1
