from django.apps import AppConfig


class ProjectConfig(AppConfig):
    # The tests register a gateway of their own per test; a project registers its gateway in
    # ready() (see test_new_project).
    name = "integration.django.project"
    label = "project"
    default_auto_field = "django.db.models.BigAutoField"
