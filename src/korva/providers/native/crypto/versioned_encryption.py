"""Fernet encryption backend with numbered keys ("v{version}:{fernet_token}").

Tokens follow the published Fernet format and are made and read by korva's native engine;
decryption applies no time-to-live, so stored values never expire.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from korva import _engine
from korva.core.crypto_config import _KEY_GENERATION_CODE
from korva.core.exceptions import ConfigurationError
from korva.providers.native.crypto._common import (
    check_key_versions,
    raise_invalid_format,
    raise_unknown_version,
    split_versioned,
)
from korva.providers.native.crypto.encryption_backend import ENCRYPTED_PATTERN, EncryptionBackend

if TYPE_CHECKING:
    from korva.core.crypto_config import CryptoConfig

__all__ = ["ENCRYPTED_PATTERN", "VersionedFernet"]

_AAD_MESSAGE = (
    "Fernet does not support Associated Authenticated Data (AAD). "
    "Use AES-256-GCM (encryption_algorithm='aes-256-gcm') for AAD binding."
)


class VersionedFernet(EncryptionBackend):
    """Fernet with versioned keys: new values use the active key, older ones stay readable."""

    def __init__(self, keys: dict[int, str], active_version: int) -> None:
        if not keys:
            raise ConfigurationError(
                f"At least one encryption key is required. Generate with: {_KEY_GENERATION_CODE}"
            )
        check_key_versions(keys, active_version)
        self._fernets: dict[int, _engine.Fernet] = {}
        self._active_version = active_version
        for version, key in keys.items():
            if not isinstance(key, str):
                raise TypeError(
                    f"Fernet key for version {version} must be str, not {type(key).__name__!r}"
                )
            try:
                self._fernets[version] = _engine.Fernet(key)
            except (ValueError, TypeError) as exc:
                raise ConfigurationError(
                    f"Invalid Fernet key for version {version}: {exc}. "
                    f"Generate a valid key with: {_KEY_GENERATION_CODE}"
                ) from exc

    @property
    def active_version(self) -> int:
        return self._active_version

    @property
    def available_versions(self) -> list[int]:
        return sorted(self._fernets.keys())

    @property
    def algorithm_name(self) -> str:
        return "fernet"

    def encrypt(self, plaintext: str, *, aad: bytes | None = None) -> str:
        if aad is not None:
            raise ConfigurationError(_AAD_MESSAGE)
        token = self._fernets[self._active_version].encrypt(plaintext)
        return f"v{self._active_version}:{token}"

    def decrypt(self, versioned_ciphertext: str, *, aad: bytes | None = None) -> str:
        if aad is not None:
            raise ConfigurationError(_AAD_MESSAGE)
        parts = split_versioned(versioned_ciphertext)
        if parts is None:
            raise_invalid_format()
        version, token = parts
        fernet = self._fernets.get(version)
        if fernet is None:
            raise_unknown_version(version, self.available_versions)
        try:
            return fernet.decrypt(token)
        except (_engine.InvalidToken, ValueError) as exc:
            # ValueError: the plaintext is not UTF-8 text.
            raise ConfigurationError(
                f"Failed to decrypt data with key version {version}. "
                "This may indicate wrong key or corrupted data."
            ) from exc

    @staticmethod
    def generate_key() -> str:
        """A new Fernet key: URL-safe Base64 of 32 random bytes (44 characters)."""
        return _engine.generate_encryption_key()

    @classmethod
    def from_config(cls, config: CryptoConfig) -> VersionedFernet | None:
        if not config.has_encryption_keys():
            return None
        return cls(keys=config.encryption_keys, active_version=config.active_encryption_key_version)

    @classmethod
    def from_single_key(cls, key: str, version: int = 1) -> VersionedFernet:
        return cls(keys={version: key}, active_version=version)
