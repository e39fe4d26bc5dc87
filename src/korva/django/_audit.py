"""One path for every Django gate to record a permission denial. Best effort: a failure here is
logged and never changes the gate's answer."""

from __future__ import annotations

import asyncio
import logging
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from korva.core.gateway import IAMGateway
    from korva.core.types.audit import AuditEvent

logger = logging.getLogger(__name__)


async def _emit_on_loop(gateway: IAMGateway, event: AuditEvent) -> None:
    gateway._emit_audit_event(event)


def _emit(gateway: IAMGateway, event: AuditEvent) -> None:
    from korva.django.utils import _gateway_loop, _is_transient_loop, run_sync

    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        # A synchronous request thread has no loop; handlers that persist through the loop
        # (the database handler) would drop the event, so run them on the gateway's loop.
        run_sync(_emit_on_loop(gateway, event))
        return
    if _is_transient_loop(loop):
        # A loop made for one synchronous caller ends with the view; the gateway's loop
        # outlives it and owns the gateway's connections. The handlers only hand the event on,
        # so waiting for them holds this one-request loop only briefly.
        asyncio.run_coroutine_threadsafe(_emit_on_loop(gateway, event), _gateway_loop()).result()
        return
    gateway._emit_audit_event(event)


def emit_permission_denied(
    user_id: str, permission: str, organization_id: str | None = None
) -> None:
    """Record a permission-denied event through the gateway's audit handlers."""
    from korva.core.exceptions import ConfigurationError

    try:
        from korva.core.types.audit import create_permission_denied_event
        from korva.django.conf import get_iam_gateway

        gateway = get_iam_gateway()
        event = create_permission_denied_event(user_id=user_id, permission=permission)
        if organization_id is not None:
            event.organization_id = organization_id
        _emit(gateway, event)
    except ConfigurationError:
        logger.debug(
            "No IAMGateway configured; skipping permission-denied audit event for user %s",
            user_id,
        )
    except Exception:
        logger.exception("Failed to record permission-denied audit event for user %s", user_id)


def api_key_actor_id(identity: Any) -> str:
    """The audit actor of an API key: its owner, else the key itself, prefixed."""
    user_id = getattr(identity, "user_id", None)
    if user_id:
        return str(user_id)
    key_id = getattr(identity, "api_key_id", None) or "unknown"
    return f"api_key:{key_id}"


def api_key_organization_id(identity: Any) -> str | None:
    return getattr(identity, "organization_id", None)
