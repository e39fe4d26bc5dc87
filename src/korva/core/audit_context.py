"""Request-scoped audit context: the client address and user agent of the request being served.

The host application sets it at the start of a request and clears it in a ``finally`` block at
the end; the gateway copies the values into audit events that do not carry their own. One
context variable holds it, so each request, thread and asyncio task sees its own values.
"""

from __future__ import annotations

from contextvars import ContextVar
from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class AuditContext:
    """Client address and user agent (or another label for the calling actor) of a request."""

    ip_address: str | None = None
    user_agent: str | None = None


_audit_context: ContextVar[AuditContext | None] = ContextVar("korva_audit_context", default=None)


def set_audit_context(ip_address: str | None = None, user_agent: str | None = None) -> None:
    """Make a new ``AuditContext`` of the two values current; it replaces any earlier one."""
    _audit_context.set(AuditContext(ip_address=ip_address, user_agent=user_agent))


def get_audit_context() -> AuditContext | None:
    """Return the current audit context, or None when none is set."""
    return _audit_context.get()


def clear_audit_context() -> None:
    """Reset the current audit context to None."""
    _audit_context.set(None)
