"""The test project with django-allauth's accounts and user sessions on allauth's defaults: no
activity tracking, and so no `UserSessionsMiddleware`."""

from .settings_allauth import *  # noqa: F403
from .settings_allauth import MIDDLEWARE

MIDDLEWARE = [
    m for m in MIDDLEWARE if m != "allauth.usersessions.middleware.UserSessionsMiddleware"
]
USERSESSIONS_TRACK_ACTIVITY = False
