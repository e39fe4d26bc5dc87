"""Serving a project over ASGI with the lifespan protocol answered.

Django's own ASGI application refuses lifespan events, so nothing runs when a server stops a
worker. In the project's ``asgi.py``::

    from korva.django.asgi import get_asgi_application

    application = get_asgi_application()

or, around an application the project composes itself, ``application = with_lifespan(app)``.
At worker shutdown the registered gateway is closed, which writes the audit events its
providers still buffer (bounded in time).
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, MutableMapping
from typing import Any

from korva.django._shutdown import close_gateway
from korva.django.utils import note_server_loop

__all__ = ["get_asgi_application", "with_lifespan"]

Scope = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[MutableMapping[str, Any]]]
Send = Callable[[MutableMapping[str, Any]], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]


def with_lifespan(app: ASGIApp) -> ASGIApp:
    """`app`, with lifespan events answered here and every other connection passed to it."""

    async def application(scope: Scope, receive: Receive, send: Send) -> None:
        # The server calls in on its loop: the gateway's connection pools are to live there,
        # whatever thread asks first (a thread a view starts included).
        note_server_loop(asyncio.get_running_loop())
        if scope["type"] != "lifespan":
            await app(scope, receive, send)
            return
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await close_gateway()
                await send({"type": "lifespan.shutdown.complete"})
                return

    # The routing beneath, for the system checks that read it.
    application.__wrapped__ = app  # type: ignore[attr-defined]
    return application


def get_asgi_application() -> ASGIApp:
    """Django's ASGI application (which sets Django up), answering lifespan events too."""
    from django.core.asgi import get_asgi_application as django_application

    return with_lifespan(django_application())
