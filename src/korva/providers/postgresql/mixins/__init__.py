"""Deprecated: the native provider's mixins under their former path and `PostgreSQL*` names."""

import warnings as _warnings
from typing import TYPE_CHECKING  # noqa: F401  (kept for static checkers)

import korva.providers.native.mixins as _native_mixins

_RENAMED_MIXINS: dict[str, str] = {
    "PostgreSQLBaseMixin": "NativeBaseMixin",
    "PostgreSQLAuthMixin": "NativeAuthMixin",
    "PostgreSQLSessionMixin": "NativeSessionMixin",
    "PostgreSQLUserStoreMixin": "NativeUserStoreMixin",
    "PostgreSQLOrganizationMixin": "NativeOrganizationMixin",
    "PostgreSQLApiKeyMixin": "NativeApiKeyMixin",
    "PostgreSQLThirdPartyMixin": "NativeThirdPartyMixin",
    "PostgreSQLAgentMixin": "NativeAgentMixin",
    "PostgreSQLPartnerRegistryMixin": "NativePartnerRegistryMixin",
    "PostgreSQLAuditMixin": "NativeAuditMixin",
}

__all__ = [*_native_mixins.__all__, *_RENAMED_MIXINS]


def __getattr__(name: str) -> object:
    new_name = _RENAMED_MIXINS.get(name)
    if new_name is not None:
        _warnings.warn(
            f"'{name}' has been renamed to '{new_name}'. The '{name}' alias is deprecated and "
            "will be removed in a future major version.",
            DeprecationWarning,
            stacklevel=2,
        )
        return getattr(_native_mixins, new_name)
    try:
        return getattr(_native_mixins, name)
    except AttributeError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None


def __dir__() -> list[str]:
    return sorted(set(dir(_native_mixins)) | set(_RENAMED_MIXINS))
