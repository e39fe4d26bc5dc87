"""Key material, row mapping and the binding rule of the API key store (no database needed)."""

from __future__ import annotations

import logging
import re
from datetime import UTC, datetime
from types import SimpleNamespace

import pytest

from korva.core.exceptions import ConfigurationError, ValidationError
from korva.core.types.api_key import ApiKeyTier, KeyBindingMode, KeyStorageMode
from korva.providers.native.mixins.api_key import (
    NativeApiKeyMixin,
    PostgreSQLApiKeyMixin,
    ScopeInheritanceError,
    TierValidationError,
)
from korva.providers.native.models import ApiKeyModel


class _Store(NativeApiKeyMixin):
    def __init__(self, prefix: str = "korva") -> None:
        self.config = SimpleNamespace(api_key_prefix=prefix, api_key_default_expiry_days=None)


def _row(**overrides: object) -> ApiKeyModel:
    values: dict[str, object] = {
        "id": "k1",
        "name": "key",
        "key_hash": "$2b$04$x",
        "key_preview": "korva_ab",
        "tier": "organization",
        "scopes_json": '["a:read"]',
        "organization_id": "o1",
        "user_id": None,
        "parent_key_id": None,
        "is_active": True,
        "expires_at": None,
        "created_at": datetime(2026, 1, 2, 3, 4, 5),
        "last_used_at": None,
        "revoked_at": None,
        "created_by": None,
        "metadata_json": None,
        "key_encrypted": None,
        "storage_mode": "hashed",
        "binding_mode": "bearer",
        "bound_jkt": None,
    }
    values.update(overrides)
    return ApiKeyModel(**values)


def test_key_format_and_preview() -> None:
    store = _Store()
    keys = {store._generate_api_key() for _ in range(20)}
    assert len(keys) == 20
    for key in keys:
        assert re.fullmatch(r"korva_[A-Za-z0-9_-]{43}", key)
        assert store._get_key_preview(key) == key[:8]
    assert store._get_key_preview("short") == "short"
    assert store._get_key_preview("") == ""
    # A long prefix leaves no random character in the preview.
    assert _Store("my_long_prefix")._get_key_preview(_Store("my_long_prefix")._generate_api_key())


def test_mapping_of_a_row() -> None:
    store = _Store()
    key = store._model_to_api_key(
        _row(storage_mode="encrypted", key_encrypted="v1:abc", metadata_json='{"a": 1}')
    )
    assert key.scopes == ["a:read"]
    assert key.metadata == {"a": 1}
    assert key.storage_mode is KeyStorageMode.ENCRYPTED and key.is_retrievable
    # Records carry aware UTC; the stored naive value is the same instant.
    assert key.created_at == datetime(2026, 1, 2, 3, 4, 5, tzinfo=UTC)

    assert not store._model_to_api_key(
        _row(storage_mode="encrypted", key_encrypted="v1:abc", is_active=False)
    ).is_retrievable
    assert not store._model_to_api_key(_row(storage_mode="encrypted")).is_retrievable
    nulls = store._model_to_api_key(_row(storage_mode=None, binding_mode="", scopes_json=""))
    assert nulls.storage_mode is KeyStorageMode.HASHED
    assert nulls.binding_mode is KeyBindingMode.BEARER
    assert nulls.scopes == []

    identity = store._model_to_identity(
        _row(binding_mode="dpop", bound_jkt="jkt", metadata_json="{not json")
    )
    assert identity.api_key_id == "k1" and identity.binding_mode is KeyBindingMode.DPOP


def test_damaged_json_warns_and_falls_back(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, "korva.providers.native.mixins.api_key")
    key = _Store()._model_to_api_key(_row(scopes_json="[oops", metadata_json="{oops"))
    assert key.scopes == [] and key.metadata == {}
    assert [r.getMessage() for r in caplog.records] == [
        "Failed to parse scopes JSON for key k1",
        "Failed to parse metadata JSON for key k1",
    ]


@pytest.mark.parametrize(
    "overrides",
    [{"tier": "service"}, {"storage_mode": "plain"}, {"binding_mode": "tls"}],
)
def test_unknown_stored_values_raise(overrides: dict[str, str]) -> None:
    with pytest.raises(ValueError):
        _Store()._model_to_api_key(_row(**overrides))


@pytest.mark.parametrize(
    ("mode", "jkt", "message"),
    [
        (KeyBindingMode.DPOP, None, "bound_jkt is required when binding_mode is 'dpop'"),
        (KeyBindingMode.DPOP, "", "bound_jkt is required when binding_mode is 'dpop'"),
        (KeyBindingMode.BEARER, "jkt", "bound_jkt must be None when binding_mode is 'bearer'."),
        (KeyBindingMode.BEARER, "", None),
        (KeyBindingMode.MTLS, "jkt", None),
        (KeyBindingMode.SIGNATURE, "jkt", None),
    ],
)
def test_binding_consistency(mode: KeyBindingMode, jkt: str | None, message: str | None) -> None:
    if message is None:
        NativeApiKeyMixin._validate_binding_consistency(mode, jkt)
        return
    with pytest.raises(ConfigurationError) as caught:
        NativeApiKeyMixin._validate_binding_consistency(mode, jkt)
    assert caught.value.message.startswith(message)
    assert caught.value.error_code == "configuration_error"


def test_exceptions_and_alias() -> None:
    scopes: list[str] = []
    error = ScopeInheritanceError(scopes)
    assert str(error) == "Child scopes exceed parent: " and error.invalid_scopes is scopes
    assert isinstance(error, ValidationError) and error.details == {}
    assert ScopeInheritanceError(["a"], "").message == ""
    tier_error = TierValidationError(ApiKeyTier.PLATFORM, "nope")
    assert tier_error.tier is ApiKeyTier.PLATFORM and tier_error.error_code == "validation_error"
    assert PostgreSQLApiKeyMixin is NativeApiKeyMixin


async def test_base_stubs_refuse() -> None:
    store = _Store()
    with pytest.raises(NotImplementedError, match="Must be provided by base mixin"):
        store._get_hasher()
    with pytest.raises(NotImplementedError, match="Must be provided by base mixin"):
        await store._ensure_tables()
