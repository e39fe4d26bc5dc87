"""The synchronous audit handler that hands the gateway's events to the native provider's
buffered database writer."""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Callable, Coroutine
from typing import TYPE_CHECKING, Any

from korva.core.protocols.audit import AuditHandler

if TYPE_CHECKING:
    from korva.core.types.audit import AuditEvent
    from korva.providers.native.mixins.audit import NativeAuditMixin

logger = logging.getLogger(__name__)

__all__ = ["DatabaseAuditHandler"]


class DatabaseAuditHandler(AuditHandler):
    """Queues each event in the provider's buffer, or schedules its enqueue on the running event
    loop when the buffer cannot take it at once, and returns at once."""

    def __init__(self, mixin: NativeAuditMixin) -> None:
        self._mixin = mixin

    def handle(self, event: AuditEvent) -> None:
        # The common case, a running buffer with room, takes the event at once: no task.
        offer = getattr(self._mixin, "_offer_audit_event", None)
        if offer is not None and offer(event):
            return
        if not self._schedule(self._mixin._enqueue_audit_event, event):
            logger.warning(
                "No running event loop -- audit event %s will not be written to database. "
                "Use ConsoleAuditHandler as fallback.",
                event.event_type,
            )

    def close(self) -> None:
        self._schedule(self._mixin._close_audit_buffer)

    def _schedule(self, function: Callable[..., Coroutine[Any, Any, None]], *args: Any) -> bool:
        """Start `function(*args)` as a task on this thread's running loop; False without one."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            return False
        coroutine = function(*args)
        try:
            task = loop.create_task(coroutine)
            task.add_done_callback(self._handle_task_exception)
        except RuntimeError:
            coroutine.close()  # never started: no "was never awaited" warning
            return False
        return True

    @staticmethod
    def _handle_task_exception(task: asyncio.Task[None]) -> None:
        if task.cancelled():
            return
        exc = task.exception()
        if exc is not None:
            logger.error("Audit task failed: %s", exc)
