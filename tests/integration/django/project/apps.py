from django.apps import AppConfig


class ProjectConfig(AppConfig):
    name = "integration.django.project"
    label = "project"
    default_auto_field = "django.db.models.BigAutoField"

    def ready(self) -> None:
        # A project registers its gateway here; the tests swap in one per test through
        # KORVA_TEST_GATEWAY_FACTORY when the process starts with one.
        import os

        factory = os.environ.get("KORVA_TEST_GATEWAY_FACTORY")
        if factory:
            from importlib import import_module

            from korva.django import set_iam_gateway

            module, _, name = factory.partition(":")
            set_iam_gateway(getattr(import_module(module), name)())
