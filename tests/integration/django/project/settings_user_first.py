"""The test project with a middleware of its own that reads the user before korva's middleware
runs, and cookie-based sessions."""

from .middleware import READS_USER, reading_first
from .settings import *  # noqa: F403
from .settings import MIDDLEWARE

MIDDLEWARE = reading_first(MIDDLEWARE, READS_USER)
SESSION_ENGINE = "django.contrib.sessions.backends.signed_cookies"
