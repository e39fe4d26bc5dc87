"""create_encryption_backend and the package's exports."""

import pytest

import korva.providers.native.crypto as crypto
from korva.core.crypto_config import CryptoConfig
from korva.core.exceptions import ConfigurationError
from korva.providers.native.crypto import (
    AesGcmEncryption,
    VersionedFernet,
    create_encryption_backend,
)


def keys():
    return {1: AesGcmEncryption.generate_key(), 2: AesGcmEncryption.generate_key()}


def test_exports():
    assert crypto.__all__ == [
        "AesGcmEncryption",
        "ApiKeyHasher",
        "Argon2Hasher",
        "BcryptHasher",
        "EncryptionBackend",
        "VersionedFernet",
        "create_encryption_backend",
        "create_hasher",
    ]
    for name in crypto.__all__:
        assert getattr(crypto, name)
    assert crypto.ConfigurationError is ConfigurationError
    assert not hasattr(crypto, "EncryptionAlgorithm")


@pytest.mark.parametrize("algorithm", ["fernet", "aes-256-gcm"])
def test_no_keys_gives_none(algorithm):
    assert create_encryption_backend(CryptoConfig(encryption_algorithm=algorithm)) is None


@pytest.mark.parametrize(
    "algorithm, cls", [("fernet", VersionedFernet), ("aes-256-gcm", AesGcmEncryption)]
)
def test_selects_backend(algorithm, cls):
    config = CryptoConfig(
        encryption_keys=keys(), active_encryption_key_version=2, encryption_algorithm=algorithm
    )
    backend = create_encryption_backend(config)
    assert type(backend) is cls and backend.active_version == 2
    assert create_encryption_backend(config) is not backend
    config.encryption_algorithm = algorithm  # a plain string selects the same backend
    assert type(create_encryption_backend(config)) is cls


def test_missing_active_version():
    config = CryptoConfig(encryption_keys={1: VersionedFernet.generate_key()})
    config.active_encryption_key_version = 2
    with pytest.raises(ConfigurationError) as info:
        create_encryption_backend(config)
    assert str(info.value) == "active_version 2 not found in keys. Available versions: [1]"


def test_switching_algorithm_reads_old_values_as_failures():
    shared = keys()
    fernet = create_encryption_backend(CryptoConfig(encryption_keys=shared))
    value = fernet.encrypt("x")
    gcm = create_encryption_backend(
        CryptoConfig(encryption_keys=shared, encryption_algorithm="aes-256-gcm")
    )
    with pytest.raises(ConfigurationError, match="^Failed to decrypt data with AES-256-GCM"):
        gcm.decrypt(value)


def test_unsupported_algorithm():
    config = CryptoConfig(encryption_keys=keys())
    config.encryption_algorithm = "rot13"
    with pytest.raises(ConfigurationError) as info:
        create_encryption_backend(config)
    assert str(info.value) == "Unsupported encryption algorithm: rot13"
    empty = CryptoConfig()
    empty.encryption_algorithm = "rot13"
    assert create_encryption_backend(empty) is None
