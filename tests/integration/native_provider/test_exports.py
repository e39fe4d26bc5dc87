import importlib
import os
import subprocess
import sys
import warnings

import pytest
from support.waiting import HANG_SECONDS

import korva.providers.native as native
import korva.providers.native.mixins as mixins

OLD_NAMES = {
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
OLD_MIXINS = dict(list(OLD_NAMES.items())[9:])


def _run(code: str) -> None:
    """Run `code` in a fresh interpreter that imports korva the way this one does."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", code], check=True, env=env, timeout=HANG_SECONDS)


def _star(module: str) -> set[str]:
    namespace: dict = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(f"from {module} import *", namespace)
    return set(namespace) - {"__builtins__"}


def test_native_root_exports():
    assert len(native.__all__) == 38 and len(set(native.__all__)) == 38
    assert native.__all__[:3] == ["NativeProvider", "NativeConfig", "NativeAgentProvider"]
    assert native.__all__[-1] == "DatabaseAuditHandler"
    assert _star("korva.providers.native") == set(native.__all__)
    homes = {
        "NativeProvider": "provider",
        "NativeConfig": "config",
        "DatabaseAuditHandler": "audit_handler",
        "UserModel": "models",
        "map_user_model_to_user": "mappers",
        "ScopeInheritanceError": "mixins.api_key",
        "NativeBaseMixin": "mixins.base",
    }
    for name, module in homes.items():
        assert getattr(native, name) is getattr(
            importlib.import_module(f"korva.providers.native.{module}"), name
        )
    assert native.ScopeInheritanceError is mixins.ScopeInheritanceError
    for name in ("PostgreSQLProvider", "RoleModel", "map_organization_model_to_organization"):
        assert not hasattr(native, name)
    assert set(OLD_NAMES.values()) <= set(native.__all__)


def test_mixins_root_exports():
    assert mixins.__all__ == [
        "NativeBaseMixin",
        "NativeAuthMixin",
        "NativeSessionMixin",
        "NativeUserStoreMixin",
        "NativeOrganizationMixin",
        "NativeApiKeyMixin",
        "NativeThirdPartyMixin",
        "NativeAgentMixin",
        "NativePartnerRegistryMixin",
        "NativeAuditMixin",
        "ScopeInheritanceError",
        "TierValidationError",
    ]
    assert _star("korva.providers.native.mixins") == set(mixins.__all__)
    assert not hasattr(mixins, "PostgreSQLBaseMixin")
    base = importlib.import_module("korva.providers.native.mixins.base")
    assert base.PostgreSQLBaseMixin is base.NativeBaseMixin


def test_native_root_does_not_load_the_deprecated_package():
    _run(
        "import sys, korva.providers.native\n"
        "assert 'korva.providers.postgresql' not in sys.modules\n"
        "from korva.providers.native.provider import PostgreSQLProvider, NativeProvider\n"
        "assert PostgreSQLProvider is NativeProvider"
    )


@pytest.mark.parametrize(
    "module",
    [
        "korva.providers.native",
        "korva.providers.native.api_key_provider",
        "korva.providers.postgresql",
    ],
)
def test_without_the_database_stack_the_import_names_the_extra(module):
    _run(
        "import sys\n"
        "class NoDatabaseStack:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.partition('.')[0] == 'sqlalchemy':\n"
        "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
        "sys.meta_path.insert(0, NoDatabaseStack())\n"
        "import korva\n"
        "try:\n"
        f"    import {module}\n"
        "except ModuleNotFoundError as exc:\n"
        "    assert exc.name == 'sqlalchemy', exc.name\n"
        "    assert str(exc).startswith(\"No module named 'sqlalchemy'\"), exc\n"
        "    assert \"pip install 'korva[postgresql]'\" in str(exc), exc\n"
        "    assert isinstance(exc.__cause__, ModuleNotFoundError)\n"
        "else:\n"
        "    raise AssertionError('imported without SQLAlchemy')\n"
    )


def test_old_names_warn_on_every_access():
    import korva.providers.postgresql as old

    for old_name, new_name in OLD_NAMES.items():
        for _ in range(2):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                value = getattr(old, old_name)
            assert value is getattr(native, new_name)
            (warning,) = caught
            assert warning.category is DeprecationWarning
            assert warning.filename == __file__
            assert str(warning.message) == (
                f"'{old_name}' has been renamed to '{new_name}'. Import '{new_name}' from "
                f"'korva.providers.native' instead. The '{old_name}' alias is deprecated and will "
                "be removed in a future major version."
            )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert old.NativeProvider is native.NativeProvider
        assert old.config is importlib.import_module("korva.providers.native.config")
    with pytest.raises(AttributeError) as info:
        old.Missing  # noqa: B018
    assert str(info.value) == "module 'korva.providers.postgresql' has no attribute 'Missing'"
    assert info.value.__suppress_context__ and info.value.__cause__ is None


def test_old_mixin_names():
    import korva.providers.postgresql as old
    import korva.providers.postgresql.mixins as old_mixins

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert old_mixins.PostgreSQLBaseMixin is mixins.NativeBaseMixin
        assert old.PostgreSQLBaseMixin is mixins.NativeBaseMixin
    short, long = (str(w.message) for w in caught)
    assert short == (
        "'PostgreSQLBaseMixin' has been renamed to 'NativeBaseMixin'. The 'PostgreSQLBaseMixin' "
        "alias is deprecated and will be removed in a future major version."
    )
    assert "Import 'NativeBaseMixin' from 'korva.providers.native'" in long
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert old_mixins.ScopeInheritanceError is mixins.ScopeInheritanceError
    with pytest.raises(AttributeError, match="^module 'korva.providers.postgresql.mixins' has no"):
        old_mixins.PostgreSQLProvider  # noqa: B018
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            old_mixins.PostgreSQLAuditMixin  # noqa: B018


def test_deprecated_all_and_dir():
    import korva.providers.postgresql as old
    import korva.providers.postgresql.mixins as old_mixins

    assert old.__all__ == [*native.__all__, *OLD_NAMES]
    assert old_mixins.__all__ == [*mixins.__all__, *OLD_MIXINS]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        namespace: dict = {}
        exec("from korva.providers.postgresql import *", namespace)
    # The host's star import may read a name twice; every old name warns, nothing else does.
    assert {str(w.message).split("'")[1] for w in caught} == set(OLD_NAMES)
    listing = dir(old)
    assert listing == sorted(set(listing))
    assert set(OLD_NAMES) | set(dir(native)) == set(listing)
    assert "_CompatLoader" not in listing and "_native" not in listing
    assert set(dir(old_mixins)) == set(dir(mixins)) | set(OLD_MIXINS)


def test_deep_imports_are_redirected():
    import korva.providers.postgresql.config as old_config
    import korva.providers.postgresql.mixins.auth as old_auth

    import korva.providers.postgresql.mixins as old_mixins

    assert old_config is importlib.import_module("korva.providers.native.config")
    assert old_auth is importlib.import_module("korva.providers.native.mixins.auth")
    assert old_mixins is not mixins and old_mixins.__name__ == "korva.providers.postgresql.mixins"
    with pytest.raises(ModuleNotFoundError, match="korva.providers.native.nothing_here"):
        importlib.import_module("korva.providers.postgresql.nothing_here")


def test_finder():
    import korva.providers.postgresql as old

    finder = old._PostgreSQLCompatFinder()
    for name in (
        "korva.providers.postgresql",
        "korva.providers.postgresqlx.config",
        "korva.providers.postgresql.mixins",
        "korva.providers.native.config",
        "json",
    ):
        assert finder.find_spec(name) is None, name
    spec = finder.find_spec("korva.providers.postgresql.a.b")
    assert spec.name == "korva.providers.postgresql.a.b"
    assert spec.loader._target_name == "korva.providers.native.a.b"
    assert spec.origin is None and spec.submodule_search_locations is None
    assert sum(isinstance(f, old._PostgreSQLCompatFinder) for f in sys.meta_path) == 1


def test_finder_registered_once_at_the_end():
    _run(
        "import sys, importlib\n"
        "import korva.providers.postgresql as old\n"
        "finders = [f for f in sys.meta_path if isinstance(f, old._PostgreSQLCompatFinder)]\n"
        "assert len(finders) == 1 and sys.meta_path[-1] is finders[0]\n"
        "importlib.import_module('korva.providers.postgresql.mixins')\n"
        "assert sum(type(f).__name__ == '_PostgreSQLCompatFinder' for f in sys.meta_path) == 1\n"
    )


@pytest.mark.parametrize(
    ("module", "name", "home", "same"),
    [
        (
            "user_store",
            "_handle_user_creation_integrity_error",
            "_user_creation",
            "raise_creation_conflict",
        ),
        (
            "user_store",
            "_generate_username_if_missing",
            "_user_creation",
            "generate_username_if_missing",
        ),
        ("api_key", "_GRACE_PERIOD_MAX_SECONDS", "_rotation", "GRACE_PERIOD_MAX_SECONDS"),
        ("partner_registry", "_GRACE_PERIOD_MAX_SECONDS", "_rotation", "GRACE_PERIOD_MAX_SECONDS"),
        (
            "partner_registry",
            "_INVALID_HMAC_SIGNATURE_MSG",
            "_partner_signature",
            "INVALID_HMAC_SIGNATURE_MSG",
        ),
        (
            "partner_registry",
            "_UPDATE_LIST_MAX_ENTRIES",
            "_partner_update",
            "UPDATE_LIST_MAX_ENTRIES",
        ),
        ("partner_registry", "_UPDATE_ENTRY_MAX_LEN", "_partner_update", "UPDATE_ENTRY_MAX_LEN"),
        (
            "partner_registry",
            "_UPDATE_METADATA_MAX_BYTES",
            "_partner_update",
            "UPDATE_METADATA_MAX_BYTES",
        ),
        (
            "partner_registry",
            "_ALLOWED_ORIGIN_SCHEMES",
            "_partner_update",
            "ALLOWED_ORIGIN_SCHEMES",
        ),
    ],
)
def test_mixin_modules_bind_their_helpers_under_their_own_names(module, name, home, same):
    found = getattr(importlib.import_module(f"korva.providers.native.mixins.{module}"), name)
    assert found is getattr(importlib.import_module(f"korva.providers.native.mixins.{home}"), same)


def test_the_named_constants_hold_their_values():
    from korva.providers.native.mixins import api_key, partner_registry

    assert api_key._GRACE_PERIOD_MAX_SECONDS == partner_registry._GRACE_PERIOD_MAX_SECONDS == 604800
    assert partner_registry._INVALID_HMAC_SIGNATURE_MSG == "Invalid HMAC signature"
    assert (
        partner_registry._UPDATE_LIST_MAX_ENTRIES,
        partner_registry._UPDATE_ENTRY_MAX_LEN,
        partner_registry._UPDATE_METADATA_MAX_BYTES,
    ) == (100, 2048, 65536)
    assert partner_registry._ALLOWED_ORIGIN_SCHEMES == {"http", "https"}
