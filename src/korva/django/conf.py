"""Settings of the Django integration and the registry of its gateway.

The record is read from the project's ``KORVA`` settings dictionary on first use and cached for
the life of the process; the registered gateway lives on that record.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from korva.core.gateway import IAMGateway

__all__ = [
    "KORVASettings",
    "get_default_organization_id",
    "get_iam_gateway",
    "get_settings",
    "reload_settings",
    "resolve_organization_id",
    "set_iam_gateway",
]

_DJANGO_REQUIRED = "Django is required for this feature. Install with: pip install korva[django]"


@dataclass
class KORVASettings:
    """The integration's settings; field names are the keys of the ``KORVA`` dictionary."""

    ORGANIZATION_ID_HEADER: str = "X-Organization-ID"
    DEFAULT_ORGANIZATION_ID: str | None = None
    TOKEN_HEADER: str = "Authorization"
    TOKEN_TYPE: str = "Bearer"
    API_KEY_HEADER: str = "X-API-Key"
    USER_MODEL_SYNC: bool = True
    JIT_PROVISIONING_ENABLED: bool = True
    CACHE_USER_SECONDS: int = 300
    CACHE_BACKEND: str = "default"
    _gateway: IAMGateway | None = field(default=None, repr=False)


_settings: KORVASettings | None = None

_FIELDS: tuple[tuple[str, object], ...] = (
    ("ORGANIZATION_ID_HEADER", "X-Organization-ID"),
    ("DEFAULT_ORGANIZATION_ID", None),
    ("TOKEN_HEADER", "Authorization"),
    ("TOKEN_TYPE", "Bearer"),
    ("API_KEY_HEADER", "X-API-Key"),
    ("USER_MODEL_SYNC", True),
    ("JIT_PROVISIONING_ENABLED", True),
    ("CACHE_USER_SECONDS", 300),
    ("CACHE_BACKEND", "default"),
)


def _load_settings() -> KORVASettings:
    try:
        from django.conf import settings
        from django.core.exceptions import ImproperlyConfigured
    except ImportError as exc:
        raise ImportError(_DJANGO_REQUIRED) from exc

    if not settings.configured:
        raise ImproperlyConfigured(
            "Django settings are not configured. "
            "Ensure DJANGO_SETTINGS_MODULE is set or call django.setup()."
        )
    config = getattr(settings, "KORVA", {})
    values = {name: config.get(name, default) for name, default in _FIELDS}
    return KORVASettings(**values)  # type: ignore[arg-type]


def get_settings() -> KORVASettings:
    """The cached settings record, loaded on the first call."""
    global _settings
    if _settings is None:
        _settings = _load_settings()
    return _settings


def reload_settings() -> KORVASettings:
    """Load the settings anew; the registered gateway is forgotten with the old record."""
    global _settings
    _settings = _load_settings()
    return _settings


def set_iam_gateway(gateway: IAMGateway) -> None:
    """Register the gateway that every part of the integration uses."""
    get_settings()._gateway = gateway
    if gateway is not None:
        # What the gateway buffers is written when the process stops, SIGTERM included.
        from korva.django._shutdown import close_on_sigterm

        close_on_sigterm()


def get_iam_gateway() -> IAMGateway:
    """The registered gateway; `ConfigurationError` when none is registered."""
    gateway = get_settings()._gateway
    if gateway is None:
        from korva.core.exceptions import ConfigurationError

        raise ConfigurationError(
            "IAMGateway not configured. Call set_iam_gateway() during app startup, "
            "typically in your AppConfig.ready() method."
        )
    return gateway


def get_default_organization_id() -> str | None:
    return get_settings().DEFAULT_ORGANIZATION_ID


def resolve_organization_id(organization_id: str | None) -> str:
    """The given organization, else the configured default; `ConfigurationError` when neither."""
    if organization_id is not None:
        return organization_id
    default = get_default_organization_id()
    if default is None:
        from korva.core.exceptions import ConfigurationError

        raise ConfigurationError(
            "organization_id is required. Either pass it explicitly or configure "
            "DEFAULT_ORGANIZATION_ID in your Django settings."
        )
    return default
