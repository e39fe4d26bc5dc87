"""Django Channels: a connection's user restored with its session at hand.

Channels restores the user of a connection itself and hands korva's backend only the account's
id, so Channels' own ``AuthMiddlewareStack`` cannot tell the backend which session's sign-in to
check. Wrap the consumers in korva's stack in its place::

    from korva.django.channels import KORVAAuthMiddlewareStack

    application = ProtocolTypeRouter({
        "http": get_asgi_application(),
        "websocket": KORVAAuthMiddlewareStack(URLRouter(websocket_urlpatterns)),
    })

``scope["user"]`` is then the user signed in as over HTTP, checked once per connection; a
session whose korva session has ended is flushed, as over HTTP, and its user is anonymous.

A connection whose user cannot be checked because the identity store does not answer is refused
by the stack itself, with korva's one log line: a websocket's handshake gets 503 (the
``websocket.http.response`` extension) or, where the server does not offer that, a close before
it is accepted (the server's 403); an HTTP connection gets korva's 503. The session is kept.
"""

from __future__ import annotations

import asyncio
import json
import logging
from typing import Any

from channels.auth import AuthMiddleware
from channels.middleware import BaseMiddleware
from channels.sessions import CookieMiddleware, SessionMiddleware

from korva.core._gateway._base import outage_logged
from korva.core.exceptions import ProviderUnavailableError
from korva.django._sign_in import restoring
from korva.django.utils import _UNAVAILABLE_MESSAGE, _log_unavailable, note_server_loop

__all__ = ["KORVAAuthMiddleware", "KORVAAuthMiddlewareStack"]

logger = logging.getLogger(__name__)

_OUTAGE_BODY = json.dumps(
    {"error": "provider_unavailable", "message": _UNAVAILABLE_MESSAGE}
).encode()
_OUTAGE_HEADERS = [
    (b"content-type", b"application/json"),
    (b"content-length", str(len(_OUTAGE_BODY)).encode()),
]
# "Try again later": what a websocket refused before its accept is told, where a server passes
# the close code on.
_TRY_AGAIN_LATER = 1013


class _Connection:
    """What korva's backend reads of the connection whose user it restores: its session. It
    keeps the check of that session for the connection."""

    def __init__(self, scope: Any) -> None:
        self.session = scope["session"]
        client = scope.get("client") or (None, None)
        headers = dict(scope.get("headers") or ())
        self.META = {
            "REMOTE_ADDR": client[0],
            "HTTP_USER_AGENT": headers.get(b"user-agent", b"").decode("latin-1") or None,
        }


async def _refuse(scope: Any, receive: Any, send: Any) -> None:
    """Refuse the connection whose user could not be checked: the answer to an outage."""
    if scope["type"] == "http":
        await send({"type": "http.response.start", "status": 503, "headers": _OUTAGE_HEADERS})
        await send({"type": "http.response.body", "body": _OUTAGE_BODY})
        return
    message = await receive()
    if message["type"] != "websocket.connect":
        return  # the client left before its handshake was answered
    if "websocket.http.response" in (scope.get("extensions") or {}):
        start = {"type": "websocket.http.response.start", "status": 503}
        await send(start | {"headers": _OUTAGE_HEADERS})
        await send({"type": "websocket.http.response.body", "body": _OUTAGE_BODY})
    else:
        await send({"type": "websocket.close", "code": _TRY_AGAIN_LATER})


class KORVAAuthMiddleware(AuthMiddleware):
    """Channels' `AuthMiddleware`, restoring the user with the connection's session at hand."""

    async def __call__(self, scope: Any, receive: Any, send: Any) -> Any:
        # The server calls in on its loop: the gateway's connection pools are to live there.
        note_server_loop(asyncio.get_running_loop())
        scope = dict(scope)
        self.populate_scope(scope)
        try:
            await self.resolve_scope(scope)
        except ProviderUnavailableError as exc:
            if scope["type"] not in ("websocket", "http"):
                raise
            # Nothing was judged: the session is kept, and the client is told to come back.
            if not outage_logged(exc):
                _log_unavailable(logger, "a Channels connection's sign-in check", exc)
            await _refuse(scope, receive, send)
            return None
        return await BaseMiddleware.__call__(self, scope, receive, send)

    async def resolve_scope(self, scope: Any) -> None:
        # Channels restores the user in a worker thread, which asgiref runs in a copy of this
        # context.
        with restoring(_Connection(scope)):
            await super().resolve_scope(scope)


def KORVAAuthMiddlewareStack(inner: Any) -> Any:  # noqa: N802 - named as Channels names its own
    """Channels' ``AuthMiddlewareStack`` with korva's `KORVAAuthMiddleware`."""
    return CookieMiddleware(SessionMiddleware(KORVAAuthMiddleware(inner)))
