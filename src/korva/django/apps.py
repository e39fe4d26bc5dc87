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
        from korva.django import checks, conf  # noqa: F401
