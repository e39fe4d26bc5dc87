"""The test project whose instrumentation wraps Django's `get_user()` and `aget_user()` before
korva is imported, with a middleware of its own that reads the user before korva's middleware
runs, and cookie-based sessions."""

import functools

from django.contrib import auth

from .middleware import READS_USER, reading_first
from .settings import *  # noqa: F403
from .settings import MIDDLEWARE


def _traced(function):
    if function.__name__.startswith("a"):

        @functools.wraps(function)
        async def atraced(*args, **kwargs):
            return await function(*args, **kwargs)

        return atraced

    @functools.wraps(function)
    def traced(*args, **kwargs):
        return function(*args, **kwargs)

    return traced


auth.get_user = _traced(auth.get_user)
auth.aget_user = _traced(auth.aget_user)

MIDDLEWARE = reading_first(MIDDLEWARE, READS_USER)
SESSION_ENGINE = "django.contrib.sessions.backends.signed_cookies"
