"""Deprecated: the native provider's former import path.

The old `PostgreSQL*` class names are served with a `DeprecationWarning` on every access; every
other name is forwarded to `korva.providers.native`. Deep imports such as
`korva.providers.postgresql.config` are redirected to the module of the same name below
`korva.providers.native`, so old and new paths give the very same module objects.
"""

import importlib
import importlib.abc
import importlib.machinery
import sys
import types
import warnings as _warnings
from typing import TYPE_CHECKING  # noqa: F401  (kept for static checkers)

_OLD_PREFIX = "korva.providers.postgresql."
_NEW_PREFIX = "korva.providers.native."
# Deprecated modules that exist of their own and keep their own attribute hooks.
_SHIM_PACKAGES = frozenset({"korva.providers.postgresql.mixins"})


class _CompatLoader(importlib.abc.Loader):
    """Hands out the already imported native module under the old name."""

    def __init__(self, target_name: str) -> None:
        self._target_name = target_name

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> types.ModuleType:
        return importlib.import_module(self._target_name)

    def exec_module(self, module: object) -> None:
        # The module already ran under its native name.
        return None


class _PostgreSQLCompatFinder(importlib.abc.MetaPathFinder):
    """Redirects `korva.providers.postgresql.<rest>` to `korva.providers.native.<rest>`."""

    def find_spec(
        self, name: str, path: object = None, target: object = None
    ) -> importlib.machinery.ModuleSpec | None:
        if not name.startswith(_OLD_PREFIX) or name in _SHIM_PACKAGES:
            return None
        new_name = _NEW_PREFIX + name[len(_OLD_PREFIX) :]
        return importlib.machinery.ModuleSpec(name, _CompatLoader(new_name))


# Appended, never inserted first: it only sees names every earlier finder declined.
if not any(isinstance(finder, _PostgreSQLCompatFinder) for finder in sys.meta_path):
    sys.meta_path.append(_PostgreSQLCompatFinder())

import korva.providers.native as _native  # noqa: E402

_RENAMED_EXPORTS: dict[str, str] = {
    "PostgreSQLProvider": "NativeProvider",
    "PostgreSQLConfig": "NativeConfig",
    "PostgreSQLAuthProvider": "NativeAuthProvider",
    "PostgreSQLApiKeyProvider": "NativeApiKeyProvider",
    "PostgreSQLUserStoreProvider": "NativeUserStoreProvider",
    "PostgreSQLOrganizationProvider": "NativeOrganizationProvider",
    "PostgreSQLThirdPartyProvider": "NativeThirdPartyProvider",
    "PostgreSQLAgentProvider": "NativeAgentProvider",
    "PostgreSQLPartnerRegistryProvider": "NativePartnerRegistryProvider",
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

__all__ = [*_native.__all__, *_RENAMED_EXPORTS]


def __getattr__(name: str) -> object:
    new_name = _RENAMED_EXPORTS.get(name)
    if new_name is not None:
        _warnings.warn(
            f"'{name}' has been renamed to '{new_name}'. Import '{new_name}' from "
            f"'korva.providers.native' instead. The '{name}' alias is deprecated and will be "
            "removed in a future major version.",
            DeprecationWarning,
            stacklevel=2,
        )
        return getattr(_native, new_name)
    try:
        return getattr(_native, name)
    except AttributeError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None


def __dir__() -> list[str]:
    return sorted(set(dir(_native)) | set(_RENAMED_EXPORTS))
