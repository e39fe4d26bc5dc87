"""A project's own middleware that reads the user in its request phase, as a time-zone, tenant
or error-reporting middleware does, placed between Django's authentication middleware and
korva's."""

from __future__ import annotations

from asgiref.sync import markcoroutinefunction

AUTHENTICATION = "django.contrib.auth.middleware.AuthenticationMiddleware"
READS_USER = "integration.django.project.middleware.ReadsUserFirst"
AREADS_USER = "integration.django.project.middleware.AReadsUserFirst"


def reading_first(middleware: list[str], reader: str) -> list[str]:
    """`middleware` with `reader` right after Django's authentication middleware."""
    at = middleware.index(AUTHENTICATION) + 1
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
