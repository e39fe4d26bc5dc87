"""Settings of the small Django project that the integration tests run against."""

SECRET_KEY = "django-test-only"
DEBUG = False
ALLOWED_HOSTS = ["*"]
USE_TZ = True
ROOT_URLCONF = "integration.django.project.urls"
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"

INSTALLED_APPS = [
    "django.contrib.admin",
    "django.contrib.contenttypes",
    "django.contrib.auth",
    "django.contrib.sessions",
    "django.contrib.messages",
    "rest_framework",
    "oauth2_provider",
    "korva.django",
    "integration.django.project.apps.ProjectConfig",
]

AUTH_USER_MODEL = "project.Member"

# For the admin's pages (its logout renders one).
TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "APP_DIRS": True,
        "OPTIONS": {
            "context_processors": [
                "django.template.context_processors.request",
                "django.contrib.auth.context_processors.auth",
                "django.contrib.messages.context_processors.messages",
            ]
        },
    }
]

MIDDLEWARE = [
    "django.contrib.sessions.middleware.SessionMiddleware",
    "korva.django.middleware.KORVAUserMiddleware",
    "django.contrib.messages.middleware.MessageMiddleware",  # for the admin
    "korva.django.middleware.KORVAAuthenticationMiddleware",
    "korva.django.middleware.KORVAOrganizationMiddleware",
    "korva.django.middleware.KORVAAPIKeyMiddleware",
    "korva.django.agent_middleware.KORVAAgentMiddleware",
    "korva.django.exceptions.KORVAExceptionMiddleware",
]

AUTHENTICATION_BACKENDS = [
    "korva.django.backends.KORVABackend",
    "django.contrib.auth.backends.ModelBackend",
]

DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.postgresql",
        # Filled with the test session's database by the suite's conftest.
        "NAME": "",
        "USER": "postgres",
        "HOST": "127.0.0.1",
        "PORT": "5432",
    }
}

CACHES = {"default": {"BACKEND": "django.core.cache.backends.locmem.LocMemCache"}}

KORVA: dict = {}

REST_FRAMEWORK = {
    "EXCEPTION_HANDLER": "korva.django.exceptions.korva_drf_exception_handler",
    "UNAUTHENTICATED_USER": None,
    "DEFAULT_THROTTLE_RATES": {"user": "2/minute"},
}
