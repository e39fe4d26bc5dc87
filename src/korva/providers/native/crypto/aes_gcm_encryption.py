"""AES-256-GCM encryption backend: 12-byte random nonce, 16-byte tag, optional AAD.

Stored payload: padded URL-safe Base64 of nonce || ciphertext || tag; the AAD is not stored.
The cipher, PBKDF2 and the randomness run in korva's native engine.
"""

from __future__ import annotations

import base64
from typing import TYPE_CHECKING

from korva import _engine
from korva.core.exceptions import ConfigurationError
from korva.providers.native.crypto._common import (
    check_key_versions,
    raise_invalid_format,
    raise_unknown_version,
    split_versioned,
)
from korva.providers.native.crypto.encryption_backend import EncryptionBackend

if TYPE_CHECKING:
    from korva.core.crypto_config import CryptoConfig

NONCE_SIZE = 12
KEY_SIZE = 32

_GENERATE_HINT = "Generate with: base64.urlsafe_b64encode(secrets.token_bytes(32)).decode()"


class AesGcmEncryption(EncryptionBackend):
    """Versioned AES-256-GCM; the only backend that binds values to associated data."""

    def __init__(self, keys: dict[int, str], active_version: int) -> None:
        if not keys:
            raise ConfigurationError(
                f"At least one AES-256-GCM encryption key is required. {_GENERATE_HINT}"
            )
        check_key_versions(keys, active_version)
        self._ciphers: dict[int, _engine.AesGcm] = {}
        self._active_version = active_version
        for version, key in keys.items():
            try:
                raw = _engine.crypto_urlsafe_b64decode(key)
                if len(raw) != KEY_SIZE:
                    raise ConfigurationError(
                        f"AES-256-GCM key for version {version} must be exactly {KEY_SIZE} "
                        f"bytes (got {len(raw)}). {_GENERATE_HINT}"
                    )
                self._ciphers[version] = _engine.AesGcm(raw)
            except ConfigurationError:
                raise
            except (ValueError, TypeError) as exc:
                raise ConfigurationError(
                    f"Invalid AES-256-GCM key for version {version}: {exc}"
                ) from exc

    @property
    def active_version(self) -> int:
        return self._active_version

    @property
    def available_versions(self) -> list[int]:
        return sorted(self._ciphers.keys())

    @property
    def algorithm_name(self) -> str:
        return "aes-256-gcm"

    @property
    def supports_aad(self) -> bool:
        return True

    def encrypt(self, plaintext: str, *, aad: bytes | None = None) -> str:
        payload = self._ciphers[self._active_version].seal(plaintext, aad)
        return f"v{self._active_version}:{payload}"

    def decrypt(self, versioned_ciphertext: str, *, aad: bytes | None = None) -> str:
        parts = split_versioned(versioned_ciphertext)
        if parts is None:
            raise_invalid_format()
        version, payload = parts
        cipher = self._ciphers.get(version)
        if cipher is None:
            raise_unknown_version(version, self.available_versions)
        try:
            data = _engine.crypto_urlsafe_b64decode(payload)
            if len(data) <= NONCE_SIZE:
                raise ConfigurationError(
                    f"Encrypted payload too short ({len(data)} bytes, need at least "
                    f"{NONCE_SIZE + 1}). Data may be corrupted."
                )
            return cipher.open(data, aad)
        except ConfigurationError:
            raise
        except (_engine.InvalidTag, ValueError) as exc:
            raise ConfigurationError(
                f"Failed to decrypt data with AES-256-GCM key version {version}. "
                "This may indicate wrong key, wrong context (AAD mismatch), or corrupted data."
            ) from exc

    @staticmethod
    def generate_key() -> str:
        """A new key: padded URL-safe Base64 of 32 random bytes (44 characters)."""
        return _engine.generate_encryption_key()

    @staticmethod
    def derive_pbkdf2_key(password: bytes, salt: bytes, iterations: int = 100000) -> str:
        """PBKDF2-HMAC-SHA256 key text, deterministic for one password, salt and count."""
        raw = _engine.pbkdf2_hmac_sha256(password, salt, iterations, KEY_SIZE)
        return base64.urlsafe_b64encode(raw).decode("ascii")

    @classmethod
    def from_config(cls, config: CryptoConfig) -> AesGcmEncryption | None:
        if not config.has_encryption_keys():
            return None
        return cls(keys=config.encryption_keys, active_version=config.active_encryption_key_version)

    @classmethod
    def from_single_key(cls, key: str, version: int = 1) -> AesGcmEncryption:
        return cls(keys={version: key}, active_version=version)

    @classmethod
    def from_pbkdf2(
        cls, password: bytes, salt: bytes, iterations: int = 100000, version: int = 1
    ) -> AesGcmEncryption:
        key = cls.derive_pbkdf2_key(password, salt, iterations)
        return cls(keys={version: key}, active_version=version)
