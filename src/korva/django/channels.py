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
"""

from __future__ import annotations

from typing import Any

from channels.auth import AuthMiddleware
from channels.sessions import CookieMiddleware, SessionMiddleware

from korva.django._sign_in import restoring

__all__ = ["KORVAAuthMiddleware", "KORVAAuthMiddlewareStack"]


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


class KORVAAuthMiddleware(AuthMiddleware):
    """Channels' `AuthMiddleware`, restoring the user with the connection's session at hand."""

    async def resolve_scope(self, scope: Any) -> None:
        # Channels restores the user in a worker thread, which asgiref runs in a copy of this
        # context.
        with restoring(_Connection(scope)):
            await super().resolve_scope(scope)


def KORVAAuthMiddlewareStack(inner: Any) -> Any:  # noqa: N802 - named as Channels names its own
    """Channels' ``AuthMiddlewareStack`` with korva's `KORVAAuthMiddleware`."""
    return CookieMiddleware(SessionMiddleware(KORVAAuthMiddleware(inner)))
