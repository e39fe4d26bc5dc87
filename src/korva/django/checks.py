"""Django system checks of korva's wiring: where its authentication middleware sits."""

from __future__ import annotations

from typing import Any

from django.core import checks

__all__ = ["check_middleware"]

_DJANGO_AUTHENTICATION = "django.contrib.auth.middleware.AuthenticationMiddleware"
_SESSIONS = "django.contrib.sessions.middleware.SessionMiddleware"
_KORVA_USER = "korva.django.middleware.KORVAUserMiddleware"
_KORVA_BACKEND = "korva.django.backends.KORVABackend"


def _subclass(path: str, base: type) -> bool:
    from django.utils.module_loading import import_string

    try:
        found = import_string(path)
    except ImportError:
        return False
    return isinstance(found, type) and issubclass(found, base)


def _korva_backend_listed(backends: list[str]) -> bool:
    from korva.django.backends import KORVABackend

    return any(_subclass(path, KORVABackend) for path in backends)


@checks.register(checks.Tags.security, checks.Tags.compatibility)
def check_middleware(app_configs: Any = None, **kwargs: Any) -> list[checks.CheckMessage]:
    """A session's user is to be restored by `KORVAUserMiddleware`, after the sessions'
    middleware, and in place of Django's: that one restores korva's users too (with the request
    at hand), but leaves an outage met in checking one to Django's 500."""
    from django.conf import settings
    from django.contrib.auth.middleware import AuthenticationMiddleware
    from django.contrib.sessions.middleware import SessionMiddleware

    from korva.django._user_middleware import KORVAUserMiddleware

    if not _korva_backend_listed(list(getattr(settings, "AUTHENTICATION_BACKENDS", []))):
        return []
    middleware = list(getattr(settings, "MIDDLEWARE", None) or [])
    korva = [i for i, path in enumerate(middleware) if _subclass(path, KORVAUserMiddleware)]
    django = [
        i
        for i, path in enumerate(middleware)
        if _subclass(path, AuthenticationMiddleware) and i not in korva
    ]
    if not korva:
        if not django:
            return []  # nothing restores a session's user
        return [
            checks.Warning(
                f"{middleware[django[0]]} restores the user in place of {_KORVA_USER}: an "
                f"outage that {_KORVA_BACKEND} meets in checking a sign-in for a middleware "
                "that reads the user before korva's is answered with Django's 500, not 503",
                hint=(
                    f"List {_KORVA_USER} in MIDDLEWARE in place of {_DJANGO_AUTHENTICATION}, "
                    f"after {_SESSIONS} and before every middleware that reads request.user."
                ),
                id="korva_django.W001",
            )
        ]
    found: list[checks.CheckMessage] = []
    if django:
        # Either order: listed before korva's, Django's restores a user korva's replaces;
        # after it, Django's replaces the user korva's restored.
        order = "before" if django[0] < korva[0] else "after"
        found.append(
            checks.Warning(
                f"{middleware[django[0]]} is listed {order} {middleware[korva[0]]}, which "
                "takes its place",
                hint=f"Remove {middleware[django[0]]} from MIDDLEWARE.",
                id="korva_django.W002",
            )
        )
    sessions = [i for i, path in enumerate(middleware) if _subclass(path, SessionMiddleware)]
    if not sessions or sessions[0] > korva[0]:
        found.append(
            checks.Error(
                f"{middleware[korva[0]]} is not listed after {_SESSIONS}",
                hint=(
                    f"List {middleware[korva[0]]} after {_SESSIONS}: it reads the sign-in that "
                    "the session keeps."
                ),
                id="korva_django.E001",
            )
        )
    return found


_KORVA_CHANNELS_STACK = "korva.django.channels.KORVAAuthMiddlewareStack"
# Where an ASGI application of Channels (and korva's) keeps the applications it routes to.
_INNER = ("inner", "application", "app", "__wrapped__")
_NODES_READ = 10_000


def _routed(application: Any) -> list[Any]:
    """`application` and every application it routes to or wraps, as far as Channels' routers,
    middleware and korva's lifespan application say."""
    todo: list[Any] = [application]
    seen: set[int] = set()
    found: list[Any] = []
    while todo and len(found) < _NODES_READ:
        node = todo.pop()
        if node is None or isinstance(node, type) or id(node) in seen:
            continue
        seen.add(id(node))
        found.append(node)
        todo.extend(getattr(node, name, None) for name in _INNER)
        mapping = getattr(node, "application_mapping", None)
        if isinstance(mapping, dict):
            todo.extend(mapping.values())
        routes = getattr(node, "routes", None)
        if isinstance(routes, (list, tuple)):
            todo.extend(getattr(route, "callback", None) for route in routes)
    return found


@checks.register(checks.Tags.security, checks.Tags.compatibility)
def check_channels_stack(app_configs: Any = None, **kwargs: Any) -> list[checks.CheckMessage]:
    """Channels' own `AuthMiddlewareStack` hands korva's backend only the account's id, with no
    session to read the sign-in from: a connection's user is anonymous there. Said at start when
    the project's ASGI routing (``ASGI_APPLICATION``) can be read; otherwise korva's warning at
    the first such connection stays the only word."""
    from django.conf import settings
    from django.utils.module_loading import import_string

    if not _korva_backend_listed(list(getattr(settings, "AUTHENTICATION_BACKENDS", []))):
        return []
    path = getattr(settings, "ASGI_APPLICATION", None)
    if not isinstance(path, str) or not path:
        return []
    try:
        from channels.auth import AuthMiddleware

        from korva.django.channels import KORVAAuthMiddleware
    except ImportError:
        return []
    try:
        application = import_string(path)
    except Exception:
        return []  # the routing cannot be read here: it fails where it is served, if at all
    if not any(
        isinstance(node, AuthMiddleware) and not isinstance(node, KORVAAuthMiddleware)
        for node in _routed(application)
    ):
        return []
    return [
        checks.Warning(
            f"{path} restores the user of a Channels connection with Channels' own "
            f"AuthMiddlewareStack: {_KORVA_BACKEND} cannot check the sign-in there, so the "
            "connection's user is anonymous",
            hint=(
                f"Wrap the consumers in {_KORVA_CHANNELS_STACK} in place of "
                "channels.auth.AuthMiddlewareStack."
            ),
            id="korva_django.W010",
        )
    ]
