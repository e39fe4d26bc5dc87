"""Base class of every sink of audit events."""

from __future__ import annotations

from abc import ABC, abstractmethod

from korva.core.types.audit import AuditEvent

__all__ = ["AuditHandler"]


class AuditHandler(ABC):
    """Receives audit events; the gateway calls it synchronously on the emitting thread.

    `handle` must be fast and must not block: input/output (database writes, network calls)
    is buffered by the handler and done elsewhere. Handlers receive the event object itself,
    so a change one handler makes is seen by the handlers after it.
    """

    @abstractmethod
    def handle(self, event: AuditEvent) -> None:
        """Process one event."""

    def handle_batch(self, events: list[AuditEvent]) -> None:
        """Process several events; subclasses override this when batching is cheaper."""
        for event in events:
            self.handle(event)

    def close(self) -> None:  # noqa: B027 - optional hook, deliberately empty
        """Release what the handler holds (flush buffers, close connections)."""
