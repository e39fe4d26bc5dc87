"""The versioned format, the reading rule and the inherited members, on both backends."""

import random
import re

import pytest

from korva import _engine
from korva.core.exceptions import ConfigurationError
from korva.providers.native.crypto import AesGcmEncryption, EncryptionBackend, VersionedFernet
from korva.providers.native.crypto.encryption_backend import ENCRYPTED_PATTERN

BACKENDS = [AesGcmEncryption, VersionedFernet]


def two_key_backend(cls, active=2):
    return cls({1: cls.generate_key(), 2: cls.generate_key()}, active)


def test_pattern_is_a_compiled_regex():
    assert isinstance(ENCRYPTED_PATTERN, re.Pattern)
    assert ENCRYPTED_PATTERN.pattern == r"^v(\d+):(.+)$"
    assert ENCRYPTED_PATTERN.flags == re.UNICODE


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, False),
        (12, False),
        (b"v1:x", False),
        ("", False),
        ("v1:", False),
        ("v1:x", True),
        ("V1:x", False),
        ("v:abc", False),
        ("vx:abc", False),
        (" v1:x", False),
        ("v1:a:b", True),
        ("v1:ab\ncd", False),
        ("v1:abc\n", True),
    ],
)
def test_is_encrypted(value, expected):
    assert EncryptionBackend.is_encrypted(value) is expected
    assert VersionedFernet.from_single_key(VersionedFernet.generate_key()).is_encrypted(value) is (
        expected
    )


def test_payload_may_hold_colons():
    assert ENCRYPTED_PATTERN.match("v1:a:b").group(2) == "a:b"


@pytest.mark.parametrize("cls", BACKENDS)
@pytest.mark.parametrize(
    "value, expected",
    [("v1:abc", True), ("v2:abc", False), ("v02:abc", False), ("v3:abc", True), ("plain", True)],
)
def test_needs_reencryption(cls, value, expected):
    assert two_key_backend(cls).needs_reencryption(value) is expected


@pytest.mark.parametrize("cls", BACKENDS)
def test_reading_rule(cls):
    backend = two_key_backend(cls)
    for value, version in [("v7:abc", 7), ("v007:abc", 7)]:
        with pytest.raises(ConfigurationError) as info:
            backend.decrypt(value)
        assert str(info.value) == (
            f"Unknown encryption key version: {version}. Available versions: [1, 2]. "
            "The key for this version may have been removed."
        )
        assert info.value.__cause__ is None
    for value in ["abc", "v1:", "V1:abc"]:
        with pytest.raises(ConfigurationError) as info:
            backend.decrypt(value)
        assert str(info.value) == "Invalid encrypted format. Expected 'v{version}:{ciphertext}'"
        assert info.value.error_code == "configuration_error"
        assert info.value.details == {}


@pytest.mark.parametrize("cls", BACKENDS)
def test_reencrypt_moves_old_values_and_refreshes_current_ones(cls):
    keys = {1: cls.generate_key(), 2: cls.generate_key()}
    old = cls(keys, 1).encrypt("secret")
    backend = cls(keys, 2)
    moved = backend.reencrypt(old)
    assert moved.startswith("v2:") and backend.decrypt(moved) == "secret"
    again = backend.reencrypt(moved)
    assert again != moved and backend.decrypt(again) == "secret"


def test_reencrypt_with_other_aad_fails():
    backend = two_key_backend(AesGcmEncryption)
    value = backend.encrypt("secret", aad=b"row-1")
    assert backend.reencrypt(value, aad=b"row-1").startswith("v2:")
    with pytest.raises(ConfigurationError, match="^Failed to decrypt data with AES-256-GCM"):
        backend.reencrypt(value, aad=b"row-2")


def test_abstract_contract():
    with pytest.raises(TypeError):
        EncryptionBackend()

    class Partial(EncryptionBackend):
        def encrypt(self, plaintext, *, aad=None):
            return plaintext

    with pytest.raises(TypeError):
        Partial()

    class Complete(Partial):
        def decrypt(self, versioned_ciphertext, *, aad=None):
            return versioned_ciphertext

        active_version = property(lambda self: 1)
        available_versions = property(lambda self: [1])
        algorithm_name = property(lambda self: "none")

    backend = Complete()
    assert backend.supports_aad is False
    assert backend.needs_reencryption("v1:x") is False


@pytest.mark.parametrize("cls", BACKENDS)
def test_aad_is_keyword_only(cls):
    backend = cls.from_single_key(cls.generate_key())
    with pytest.raises(TypeError):
        backend.encrypt("x", b"aad")
    with pytest.raises(TypeError):
        backend.decrypt("v1:x", b"aad")


def _pattern_answer(text):
    match = ENCRYPTED_PATTERN.match(text)
    return None if match is None else (int(match.group(1)), match.group(2))


@pytest.mark.parametrize(
    "text",
    [
        "v1:x",
        "v12:abc",
        "v007:abc",
        "v1:",
        "v:abc",
        "v1:ab\ncd",
        "v1:abc\n",
        "v1:abc\n\n",
        "v1:\n",
        "v1:a\rb",
        "v1:a:b",
        "V1:x",
        " v1:x",
        "v١٢:abc",  # Arabic-Indic digits are decimal digits to the pattern too
        "v1x:abc",
        "v" + "9" * 40 + ":big",
        "",
        "v",
        "v1",
        "v1:😀",
    ],
)
def test_native_split_matches_the_pattern(text):
    assert _engine.split_versioned(text) == _pattern_answer(text)


def test_native_split_matches_the_pattern_on_random_texts():
    rng = random.Random(1234)
    alphabet = "v1:0\n\r٣ab"
    for _ in range(5000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))
        assert _engine.split_versioned(text) == _pattern_answer(text), repr(text)


def test_unicode_digit_versions_read_like_the_pattern():
    backend = VersionedFernet({3: VersionedFernet.generate_key()}, 3)
    token = backend.encrypt("x")[3:]
    assert backend.decrypt("v٣:" + token) == "x"
