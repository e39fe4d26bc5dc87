"""The native provider's cryptography: versioned encryption at rest and secret hashing."""

from __future__ import annotations

from typing import TYPE_CHECKING

from korva.core.exceptions import ConfigurationError
from korva.providers.native.crypto.aes_gcm_encryption import AesGcmEncryption
from korva.providers.native.crypto.api_key_hasher import (
    ApiKeyHasher,
    Argon2Hasher,
    BcryptHasher,
    create_hasher,
)
from korva.providers.native.crypto.encryption_backend import EncryptionBackend
from korva.providers.native.crypto.versioned_encryption import VersionedFernet

if TYPE_CHECKING:
    from korva.core.crypto_config import CryptoConfig


def create_encryption_backend(config: CryptoConfig) -> EncryptionBackend | None:
    """The encryption backend that the settings select, or None when they hold no keys."""
    from korva.core.crypto_config import EncryptionAlgorithm

    if not config.has_encryption_keys():
        return None
    if config.encryption_algorithm == EncryptionAlgorithm.AES_256_GCM:
        return AesGcmEncryption.from_config(config)
    if config.encryption_algorithm == EncryptionAlgorithm.FERNET:
        return VersionedFernet.from_config(config)
    raise ConfigurationError(f"Unsupported encryption algorithm: {config.encryption_algorithm}")


__all__ = [
    "AesGcmEncryption",
    "ApiKeyHasher",
    "Argon2Hasher",
    "BcryptHasher",
    "EncryptionBackend",
    "VersionedFernet",
    "create_encryption_backend",
    "create_hasher",
]
