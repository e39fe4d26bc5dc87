"""A project's own middleware that reads the user in its request phase, as a time-zone, tenant
or error-reporting middleware does, placed between the middleware that restores the user
(korva's `KORVAUserMiddleware`, in place of Django's) and korva's authentication middleware."""

from __future__ import annotations

from asgiref.sync import markcoroutinefunction

AUTHENTICATION = "korva.django.middleware.KORVAUserMiddleware"
READS_USER = "integration.django.project.middleware.ReadsUserFirst"
AREADS_USER = "integration.django.project.middleware.AReadsUserFirst"


def reading_first(middleware: list[str], reader: str, after: str = AUTHENTICATION) -> list[str]:
    """`middleware` with `reader` right after the middleware that restores the user."""
    at = middleware.index(after) + 1
    return [*middleware[:at], reader, *middleware[at:]]


def _name(user) -> str | None:
    return user.get_username() if user.is_authenticated else None


class ReadsUserFirst:
    def __init__(self, get_response) -> None:
        self.get_response = get_response

    def __call__(self, request):
        request.seen_first = _name(request.user)
        return self.get_response(request)


class AReadsUserFirst:
    sync_capable = False
    async_capable = True

    def __init__(self, get_response) -> None:
        self.get_response = get_response
        markcoroutinefunction(self)

    async def __call__(self, request):
        request.seen_first = _name(await request.auser())
        return await self.get_response(request)


REWRITES = "integration.django.project.middleware.RewritesCredentials"
_THEN = "HTTP_X_THEN_"


class RewritesCredentials:
    """A project's middleware that changes, after korva's middleware ran, a header a credential
    is read from (a tenant middleware that names the organization from the host, say): each
    header ``X-Then-<name>`` takes the place of ``<name>``."""

    def __init__(self, get_response) -> None:
        self.get_response = get_response

    def __call__(self, request):
        for key in [k for k in request.META if k.startswith(_THEN)]:
            request.META["HTTP_" + key.removeprefix(_THEN)] = request.META.pop(key)
        return self.get_response(request)
