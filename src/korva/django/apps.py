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
        # Settings load on first use; the project registers its own gateway. The system check
        # of korva's middleware registers itself on import.
        from django.apps import apps

        from korva.django import _auth_functions, checks, conf  # noqa: F401

        # Django's own get_user(request) and aget_user(request) hand korva's backend the
        # request, whoever calls them; allauth's sign-out of another session ends its korva
        # session.
        _auth_functions.install()
        if apps.is_installed("allauth.usersessions"):
            from korva.django import _usersessions

            _usersessions.install()
