"""The Django application of the integration: list ``korva.django`` in ``INSTALLED_APPS``."""

from __future__ import annotations

from django.apps import AppConfig

__all__ = ["KORVAConfig"]


class KORVAConfig(AppConfig):
    name = "korva.django"
    label = "korva_django"
    verbose_name = "Korva Django Integration"
    default_auto_field = "django.db.models.BigAutoField"

    def ready(self) -> None:
        # Settings load on first use; the project registers its own gateway. The system checks
        # of korva's wiring register themselves on import.
        from django.apps import apps
        from django.core.signals import request_started

        from korva.django import _auth_functions, checks, conf  # noqa: F401
        from korva.django.utils import note_asgi_request

        # Django's own get_user(request) and aget_user(request) hand korva's backend the
        # request, whoever calls them; allauth's sign-out of another session ends its korva
        # session.
        _auth_functions.install()
        if apps.is_installed("allauth.usersessions"):
            from korva.django import _usersessions

            _usersessions.install()
        # A request of Django's ASGI handler records the server's loop before its views run.
        request_started.connect(note_asgi_request, dispatch_uid="korva.django.server_loop")
