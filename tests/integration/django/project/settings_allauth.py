"""The test project with django-allauth's accounts and user sessions: their list ("your
sessions") and "sign out other sessions", each signed-in session's activity tracked."""

from .settings import *  # noqa: F403
from .settings import INSTALLED_APPS, MIDDLEWARE

INSTALLED_APPS = [
    *INSTALLED_APPS,
    "django.contrib.humanize",
    "allauth",
    "allauth.account",
    "allauth.usersessions",
]
_USER = MIDDLEWARE.index("korva.django.middleware.KORVAUserMiddleware") + 1
MIDDLEWARE = [
    *MIDDLEWARE[:_USER],
    "allauth.account.middleware.AccountMiddleware",
    "allauth.usersessions.middleware.UserSessionsMiddleware",
    *MIDDLEWARE[_USER:],
]
ROOT_URLCONF = "integration.django.project.urls_allauth"
USERSESSIONS_TRACK_ACTIVITY = True
