"""AES-256-GCM backend: payload layout, AAD binding, key handling and failure messages."""

import base64
import secrets

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from korva import _engine
from korva.core.crypto_config import CryptoConfig, EncryptionAlgorithm
from korva.core.exceptions import ConfigurationError
from korva.providers.native.crypto import AesGcmEncryption
from korva.providers.native.crypto.aes_gcm_encryption import KEY_SIZE, NONCE_SIZE

HINT = "Generate with: base64.urlsafe_b64encode(secrets.token_bytes(32)).decode()"


def key() -> str:
    return AesGcmEncryption.generate_key()


@pytest.fixture
def backend():
    return AesGcmEncryption.from_single_key(key())


def test_constants_and_properties(backend):
    assert (NONCE_SIZE, KEY_SIZE) == (12, 32)
    assert backend.algorithm_name == "aes-256-gcm" == EncryptionAlgorithm.AES_256_GCM
    assert backend.supports_aad is True
    assert backend.active_version == 1 and backend.available_versions == [1]


@pytest.mark.parametrize("plaintext", ["", "x", "hello wörld ✓", "a" * 5000])
def test_round_trip_and_payload_layout(backend, plaintext):
    value = backend.encrypt(plaintext)
    assert value.startswith("v1:")
    payload = value[3:]
    raw = base64.urlsafe_b64decode(payload)
    n = len(plaintext.encode())
    assert len(raw) == n + 28
    assert len(payload) == 4 * -(-(n + 28) // 3)
    assert backend.decrypt(value) == plaintext


def test_empty_plaintext_gives_forty_characters(backend):
    value = backend.encrypt("")
    assert len(value) == 3 + 40


def test_fresh_nonce_per_value(backend):
    a, b = backend.encrypt("same"), backend.encrypt("same")
    assert a != b
    assert base64.urlsafe_b64decode(a[3:])[:12] != base64.urlsafe_b64decode(b[3:])[:12]
    assert backend.decrypt(a) == backend.decrypt(b) == "same"


def test_aad_binding(backend):
    value = backend.encrypt("secret", aad=b"integration:42:auth")
    assert backend.decrypt(value, aad=b"integration:42:auth") == "secret"
    for aad in [None, b"integration:43:auth", b""]:
        with pytest.raises(ConfigurationError) as info:
            backend.decrypt(value, aad=aad)
        assert str(info.value) == (
            "Failed to decrypt data with AES-256-GCM key version 1. This may indicate wrong key, "
            "wrong context (AAD mismatch), or corrupted data."
        )
        assert isinstance(info.value.__cause__, _engine.InvalidTag)
    # No AAD and empty AAD authenticate alike.
    assert backend.decrypt(backend.encrypt("x"), aad=b"") == "x"
    assert backend.decrypt(backend.encrypt("x", aad=b"")) == "x"


def test_aad_of_wrong_type_propagates(backend):
    with pytest.raises(TypeError):
        backend.encrypt("x", aad="text")
    value = backend.encrypt("x")
    with pytest.raises(TypeError):
        backend.decrypt(value, aad="text")


def test_rotation():
    keys = {1: key(), 2: key()}
    old = AesGcmEncryption(keys, 1).encrypt("old")
    backend = AesGcmEncryption(keys, 2)
    assert backend.encrypt("new").startswith("v2:")
    assert backend.decrypt(old) == "old"
    assert backend.available_versions == [1, 2]
    assert backend.needs_reencryption(old)


def b64(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).decode()


def test_short_payloads(backend):
    with pytest.raises(ConfigurationError) as info:
        backend.decrypt("v1:" + b64(bytes(12)))
    assert str(info.value) == (
        "Encrypted payload too short (12 bytes, need at least 13). Data may be corrupted."
    )
    assert info.value.__cause__ is None
    for n in (13, 27):
        with pytest.raises(ConfigurationError, match="^Failed to decrypt data with AES-256-GCM"):
            backend.decrypt("v1:" + b64(bytes(n)))


def test_tampered_and_undecodable_payloads(backend):
    value = backend.encrypt("secret")
    raw = bytearray(base64.urlsafe_b64decode(value[3:]))
    raw[-1] ^= 1
    with pytest.raises(ConfigurationError, match="^Failed to decrypt") as info:
        backend.decrypt("v1:" + b64(bytes(raw)))
    assert isinstance(info.value.__cause__, _engine.InvalidTag)
    with pytest.raises(ConfigurationError, match="^Failed to decrypt") as info:
        backend.decrypt("v1:" + value[3:-1].rstrip("="))
    assert isinstance(info.value.__cause__, ValueError)
    other = AesGcmEncryption.from_single_key(key())
    with pytest.raises(ConfigurationError, match="^Failed to decrypt"):
        other.decrypt(value)


def test_non_utf8_plaintext_is_a_decryption_failure_without_plaintext_in_the_error():
    raw_key = secrets.token_bytes(32)
    backend = AesGcmEncryption.from_single_key(b64(raw_key))
    nonce = secrets.token_bytes(12)
    blob = nonce + AESGCM(raw_key).encrypt(nonce, b"\xff\xfesecret", None)
    with pytest.raises(ConfigurationError, match="^Failed to decrypt") as info:
        backend.decrypt("v1:" + b64(blob))
    cause = str(info.value.__cause__)
    assert "secret" not in cause and "xff" not in cause


def test_constructor_errors():
    with pytest.raises(ConfigurationError) as info:
        AesGcmEncryption({}, 1)
    assert str(info.value) == f"At least one AES-256-GCM encryption key is required. {HINT}"
    with pytest.raises(ConfigurationError, match="^At least one AES-256-GCM"):
        AesGcmEncryption(None, 1)
    with pytest.raises(ConfigurationError) as info:
        AesGcmEncryption({2: key(), 1: key()}, 3)
    assert str(info.value) == "active_version 3 not found in keys. Available versions: [1, 2]"
    # The active version is checked before any key is decoded.
    with pytest.raises(ConfigurationError, match="^active_version 2 not found"):
        AesGcmEncryption({1: "not a key"}, 2)


@pytest.mark.parametrize(
    "bad_key, message",
    [
        (
            b64(bytes(16)),
            f"AES-256-GCM key for version 1 must be exactly 32 bytes (got 16). {HINT}",
        ),
        (b64(bytes(32)).rstrip("="), "Invalid AES-256-GCM key for version 1: Incorrect padding"),
        ("é" + b64(bytes(32)), "Invalid AES-256-GCM key for version 1: "),
        (12345, "Invalid AES-256-GCM key for version 1: "),
    ],
)
def test_bad_keys(bad_key, message):
    with pytest.raises(ConfigurationError) as info:
        AesGcmEncryption({1: bad_key}, 1)
    assert str(info.value).startswith(message)
    if message.startswith("Invalid"):
        assert isinstance(info.value.__cause__, (ValueError, TypeError))
    else:
        assert info.value.__cause__ is None


def test_keys_read_leniently_like_the_standard_decoder():
    raw = secrets.token_bytes(32)
    text = base64.b64encode(raw).decode()  # "+" and "/" accepted as well as "-" and "_"
    spaced = text[:10] + " \n" + text[10:]
    backend = AesGcmEncryption({1: spaced}, 1)
    assert AesGcmEncryption({1: b64(raw)}, 1).decrypt(backend.encrypt("x")) == "x"


@pytest.mark.parametrize(
    "keys, active, message",
    [
        ({0: key()}, 0, "Encryption key versions must be integers >= 1, got: [0]"),
        ({-1: key(), 1: key()}, 1, "Encryption key versions must be integers >= 1, got: [-1]"),
        ({"1": key()}, "1", "Encryption key versions must be integers >= 1, got: [<str>]"),
        ({True: key()}, True, "Encryption key versions must be integers >= 1, got: [<bool>]"),
        ({1: key()}, 1.0, "active_version must be an integer >= 1, got: <float>"),
    ],
)
def test_versions_must_be_positive_integers(keys, active, message):
    with pytest.raises(ConfigurationError) as info:
        AesGcmEncryption(keys, active)
    assert str(info.value) == message


def test_misplaced_key_text_never_reaches_the_message():
    secret = key()
    with pytest.raises(ConfigurationError) as info:
        AesGcmEncryption({secret: 1}, 1)
    assert secret not in str(info.value)


def test_generate_and_derive():
    generated = {AesGcmEncryption.generate_key() for _ in range(8)}
    assert len(generated) == 8
    for text in generated:
        assert len(text) == 44 and text.endswith("=")
        AesGcmEncryption.from_single_key(text)
    derived = AesGcmEncryption.derive_pbkdf2_key(b"password", b"salt", 1000)
    assert len(derived) == 44 and derived.endswith("=")
    assert derived == AesGcmEncryption.derive_pbkdf2_key(b"password", b"salt", 1000)
    assert derived != AesGcmEncryption.derive_pbkdf2_key(b"password", b"salt", 1001)
    with pytest.raises(TypeError):
        AesGcmEncryption.derive_pbkdf2_key("password", b"salt")


def test_factories():
    a = AesGcmEncryption.from_pbkdf2(b"pw", b"salt", 1000)
    b = AesGcmEncryption.from_pbkdf2(b"pw", b"salt", 1000)
    assert b.decrypt(a.encrypt("shared")) == "shared"
    assert AesGcmEncryption.from_pbkdf2(b"pw", b"salt", 1000, version=4).active_version == 4
    single = AesGcmEncryption.from_single_key(key(), version=5)
    assert (single.active_version, single.available_versions) == (5, [5])
    assert AesGcmEncryption.from_config(CryptoConfig()) is None
    config = CryptoConfig(encryption_keys={1: key(), 2: key()}, active_encryption_key_version=2)
    built = AesGcmEncryption.from_config(config)
    assert isinstance(built, AesGcmEncryption) and built.active_version == 2

    class Sub(AesGcmEncryption):
        pass

    assert type(Sub.from_single_key(key())) is Sub
    assert type(Sub.from_pbkdf2(b"pw", b"salt", 10)) is Sub
    assert type(Sub.from_config(config)) is Sub


def test_plaintext_must_be_text(backend):
    with pytest.raises(TypeError):
        backend.encrypt(b"bytes")
    with pytest.raises(ValueError) as info:
        backend.encrypt("ab\ud800cd")
    assert "\\ud800" not in str(info.value)
