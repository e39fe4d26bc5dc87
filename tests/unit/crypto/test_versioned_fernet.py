"""Fernet backend: versioned tokens, rotation, AAD refusal and failure messages."""

import base64
import time

import pytest

from korva import _engine
from korva.core.crypto_config import CryptoConfig, EncryptionAlgorithm
from korva.core.exceptions import ConfigurationError
from korva.providers.native.crypto import VersionedFernet, versioned_encryption
from korva.providers.native.crypto.encryption_backend import ENCRYPTED_PATTERN

AAD_MESSAGE = (
    "Fernet does not support Associated Authenticated Data (AAD). "
    "Use AES-256-GCM (encryption_algorithm='aes-256-gcm') for AAD binding."
)


def key() -> str:
    return VersionedFernet.generate_key()


@pytest.fixture
def backend():
    return VersionedFernet.from_single_key(key())


def test_module_exports():
    assert versioned_encryption.__all__ == ["ENCRYPTED_PATTERN", "VersionedFernet"]
    assert versioned_encryption.ENCRYPTED_PATTERN is ENCRYPTED_PATTERN


def test_properties(backend):
    assert backend.algorithm_name == "fernet" == EncryptionAlgorithm.FERNET
    assert backend.supports_aad is False
    assert VersionedFernet({3: key(), 1: key()}, 1).available_versions == [1, 3]


@pytest.mark.parametrize("plaintext", ["", "x", "ünïcödé ✓", "z" * 4096])
def test_round_trip(backend, plaintext):
    value = backend.encrypt(plaintext)
    assert value.startswith("v1:")
    token = base64.urlsafe_b64decode(value[3:])
    assert token[0] == 0x80
    assert backend.decrypt(value) == plaintext


def test_each_encryption_differs(backend):
    assert backend.encrypt("same") != backend.encrypt("same")


def test_aad_refused(backend):
    for call in (
        lambda: backend.encrypt("x", aad=b""),
        lambda: backend.decrypt(backend.encrypt("x"), aad=b"ctx"),
        lambda: backend.decrypt("not even versioned", aad=b""),
    ):
        with pytest.raises(ConfigurationError) as info:
            call()
        assert str(info.value) == AAD_MESSAGE


def test_rotation():
    keys = {1: key(), 2: key()}
    old = VersionedFernet(keys, 1).encrypt("old")
    backend = VersionedFernet(keys, 2)
    assert backend.encrypt("new").startswith("v2:")
    assert backend.decrypt(old) == "old"
    assert backend.needs_reencryption(old)


def test_format_errors(backend):
    bare = backend.encrypt("x")[3:]
    for value in [bare, "v1:", "w1:" + bare]:
        with pytest.raises(ConfigurationError) as info:
            backend.decrypt(value)
        assert str(info.value) == "Invalid encrypted format. Expected 'v{version}:{ciphertext}'"
    assert backend.decrypt("v01:" + bare) == "x"


def test_unknown_version():
    backend = VersionedFernet({1: key(), 2: key()}, 1)
    with pytest.raises(ConfigurationError) as info:
        backend.decrypt("v9:abc")
    assert str(info.value) == (
        "Unknown encryption key version: 9. Available versions: [1, 2]. "
        "The key for this version may have been removed."
    )


def test_rejected_tokens(backend):
    foreign = VersionedFernet.from_single_key(key()).encrypt("x")
    value = backend.encrypt("x")
    flipped = value[:20] + ("A" if value[20] != "A" else "B") + value[21:]
    for bad in [foreign, flipped, value[:-10], "v1:%%%%"]:
        with pytest.raises(ConfigurationError) as info:
            backend.decrypt(bad)
        assert str(info.value) == (
            "Failed to decrypt data with key version 1. "
            "This may indicate wrong key or corrupted data."
        )
        assert isinstance(info.value.__cause__, _engine.InvalidToken)


def test_old_tokens_never_expire(backend):
    fernet = backend._fernets[1]
    ten_years_ago = int(time.time()) - 10 * 365 * 86400
    token = fernet._encrypt_at("ancient", ten_years_ago, bytes(16))
    assert backend.decrypt("v1:" + token) == "ancient"


def test_non_utf8_plaintext_is_a_decryption_failure(backend):
    from cryptography.fernet import Fernet

    k = key()
    token = Fernet(k.encode()).encrypt(b"\xffsecret").decode()
    with pytest.raises(ConfigurationError, match="^Failed to decrypt data with key version 1"):
        VersionedFernet.from_single_key(k).decrypt("v1:" + token)


def test_constructor_errors():
    for keys in ({}, None):
        with pytest.raises(ConfigurationError) as info:
            VersionedFernet(keys, 1)
        assert str(info.value) == (
            "At least one encryption key is required. Generate with: "
            "from korva.providers.native.crypto import VersionedFernet; "
            "VersionedFernet.generate_key()"
        )
    with pytest.raises(ConfigurationError) as info:
        VersionedFernet({2: key(), 1: key()}, 3)
    assert str(info.value) == "active_version 3 not found in keys. Available versions: [1, 2]"
    with pytest.raises(ConfigurationError, match="^active_version 2 not found"):
        VersionedFernet({1: "bad"}, 2)


@pytest.mark.parametrize(
    "bad", ["short", base64.urlsafe_b64encode(bytes(16)).decode(), key().rstrip("="), ""]
)
def test_invalid_keys(bad):
    with pytest.raises(ConfigurationError) as info:
        VersionedFernet({1: key(), 2: bad}, 1)
    assert str(info.value) == (
        "Invalid Fernet key for version 2: Fernet key must be 32 url-safe base64-encoded bytes.. "
        "Generate a valid key with: "
        "from korva.providers.native.crypto import VersionedFernet; VersionedFernet.generate_key()"
    )
    assert isinstance(info.value.__cause__, ValueError)


def test_non_text_key_is_a_type_error():
    with pytest.raises(TypeError):
        VersionedFernet({1: b"bytes-key"}, 1)


@pytest.mark.parametrize(
    "keys, active, message",
    [
        ({0: key()}, 0, "Encryption key versions must be integers >= 1, got: [0]"),
        ({"2": key()}, "2", "Encryption key versions must be integers >= 1, got: [<str>]"),
        ({1: key()}, 0, "active_version must be an integer >= 1, got: 0"),
    ],
)
def test_versions_must_be_positive_integers(keys, active, message):
    with pytest.raises(ConfigurationError) as info:
        VersionedFernet(keys, active)
    assert str(info.value) == message


def test_factories():
    assert VersionedFernet.from_config(CryptoConfig()) is None
    assert (
        VersionedFernet.from_config(
            CryptoConfig(encryption_algorithm="aes-256-gcm", encryption_keys={})
        )
        is None
    )
    config = CryptoConfig(encryption_keys={1: key(), 2: key()}, active_encryption_key_version=2)
    assert VersionedFernet.from_config(config).active_version == 2
    single = VersionedFernet.from_single_key(key())
    assert (single.active_version, single.available_versions) == (1, [1])
    five = VersionedFernet.from_single_key(key(), version=5)
    assert (five.active_version, five.available_versions) == (5, [5])


def test_generate_key():
    keys = {VersionedFernet.generate_key() for _ in range(8)}
    assert len(keys) == 8
    for k in keys:
        assert len(k) == 44 and k.endswith("=")
        assert len(base64.urlsafe_b64decode(k)) == 32
        VersionedFernet.from_single_key(k)
