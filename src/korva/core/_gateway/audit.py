"""Audit wiring: which handlers a gateway gets, and delivering an event to each of them."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any

from korva.core._gateway._base import logger
from korva.core.audit_context import get_audit_context

if TYPE_CHECKING:
    from korva.core.gateway import AuditConfig
    from korva.core.protocols.audit import AuditHandler
    from korva.core.types.audit import AuditEvent


def distinct(providers: Iterable[Any]) -> list[Any]:
    """The configured providers, each instance once, at the position of its first role."""
    seen: set[int] = set()
    unique: list[Any] = []
    for provider in providers:
        if provider is None or id(provider) in seen:
            continue
        seen.add(id(provider))
        unique.append(provider)
    return unique


def build_audit_handlers(
    audit_config: AuditConfig | None, providers: tuple[Any, ...]
) -> tuple[list[AuditHandler], Callable[[AuditEvent], None] | None]:
    """The handlers and callback of `audit_config`; without one, the handlers the providers offer."""
    if audit_config is not None:
        handlers = list(audit_config.handlers)
        callback = audit_config.callback
        if callback is not None:
            from korva.core.audit_handlers import CallbackAuditHandler

            handlers.append(CallbackAuditHandler(callback))
        return handlers, callback
    return _auto_wire_audit_handlers(providers), None


def _auto_wire_audit_handlers(providers: tuple[Any, ...]) -> list[AuditHandler]:
    handlers: list[AuditHandler] = []
    for provider in distinct(providers):
        handler = _try_build_audit_handler(provider)
        if handler is not None:
            handlers.append(handler)
    return handlers


def _try_build_audit_handler(provider: Any) -> AuditHandler | None:
    factory = getattr(provider, "create_audit_handler", None)
    if factory is None:
        return None
    try:
        handler: AuditHandler | None = factory()
    except Exception:
        # A provider's factory may fail in any way; the gateway is built without its handler.
        logger.exception(
            "Failed to build audit handler from provider %s; skipping auto-wire for this provider",
            type(provider).__name__,
        )
        return None
    return handler


def emit_audit_event(handlers: Iterable[AuditHandler], event: AuditEvent) -> None:
    """Give `event` to every handler, with the request's address and agent filled in from the
    audit context where the event has none; a failing handler is logged and skipped."""
    ctx = get_audit_context()
    if ctx is not None:
        if event.ip_address is None and ctx.ip_address is not None:
            event.ip_address = ctx.ip_address
        if event.user_agent is None and ctx.user_agent is not None:
            event.user_agent = ctx.user_agent
    for handler in handlers:
        try:
            handler.handle(event)
        except Exception:
            # Auditing never fails the operation it records, whatever a handler raises.
            logger.exception("Error in audit handler %s", type(handler).__name__)
