"""API key and secret hashers: stored forms, the 72-byte rule, bounds and verify's answers."""

import base64
import hashlib
import logging

import pytest

from korva.core.crypto_config import ApiKeyHashAlgorithm, CryptoConfig
from korva.providers.native.crypto import (
    ApiKeyHasher,
    Argon2Hasher,
    BcryptHasher,
    api_key_hasher,
    create_hasher,
)

LOGGER = "korva.providers.native.crypto.api_key_hasher"
FAST_ARGON2 = {"time_cost": 1, "memory_cost": 8192, "parallelism": 1}


@pytest.fixture(scope="module")
def bcrypt4():
    return BcryptHasher(rounds=4)


@pytest.fixture(scope="module")
def argon2_fast():
    return Argon2Hasher(**FAST_ARGON2)


def test_module_surface():
    assert api_key_hasher.__all__ == [
        "ApiKeyHasher",
        "Argon2Hasher",
        "BcryptHasher",
        "create_hasher",
    ]
    assert api_key_hasher.logger.name == LOGGER
    with pytest.raises(TypeError):
        ApiKeyHasher()

    class Partial(ApiKeyHasher):
        def hash(self, key):
            return key

        def verify(self, key, hashed):
            return True

    with pytest.raises(TypeError):
        Partial()


def test_bcrypt_stored_form(bcrypt4):
    h = bcrypt4.hash("korva_" + "x" * 43)
    assert len(h) == 60 and h.startswith("$2b$04$")
    default = BcryptHasher()
    assert default._rounds == 12 and default.algorithm_name == "bcrypt"


def test_bcrypt_salts_and_verifies(bcrypt4):
    a, b = bcrypt4.hash("key"), bcrypt4.hash("key")
    assert a != b
    assert bcrypt4.verify("key", a) and bcrypt4.verify("key", b)
    assert not bcrypt4.verify("kez", a)


@pytest.mark.parametrize(
    "key, prehashed",
    [("a" * 72, False), ("a" * 73, True), ("é" * 36, False), ("é" * 37, True)],
)
def test_prepare_input_counts_bytes(bcrypt4, key, prehashed):
    prepared = bcrypt4._prepare_input(key)
    if prehashed:
        assert prepared == base64.b64encode(hashlib.sha256(key.encode()).digest())
        assert len(prepared) == 44
    else:
        assert prepared == key.encode()


def test_long_keys_are_prehashed_whole(bcrypt4):
    long_key = "k" * 100
    digest_text = base64.b64encode(hashlib.sha256(long_key.encode()).digest()).decode()
    assert bcrypt4.verify(digest_text, bcrypt4.hash(long_key))
    assert bcrypt4.verify(long_key, bcrypt4.hash(digest_text))
    a, b = "p" * 72 + "a" * 8, "p" * 72 + "b" * 8
    assert not bcrypt4.verify(b, bcrypt4.hash(a))


def test_costs_travel_with_the_hash():
    made = BcryptHasher(rounds=5).hash("key")
    assert BcryptHasher(rounds=6).verify("key", made)
    argon = Argon2Hasher(time_cost=2, memory_cost=8192, parallelism=2).hash("key")
    assert Argon2Hasher(**FAST_ARGON2).verify("key", argon)


@pytest.mark.parametrize(
    "hashed", ["", "plain", "$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$abc", "$2b$04$x"]
)
def test_bcrypt_verify_unusable_hash_is_false_with_one_debug_record(bcrypt4, caplog, hashed):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert bcrypt4.verify("key", hashed) is False
    records = [r for r in caplog.records if r.name == LOGGER]
    assert len(records) == 1 and records[0].levelno == logging.DEBUG
    assert records[0].getMessage().startswith("bcrypt verification failed: ")
    if hashed:
        assert hashed not in records[0].getMessage()


def test_bcrypt_verify_unencodable_key_is_false_and_not_logged_verbatim(bcrypt4, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    h = bcrypt4.hash("ab")
    assert bcrypt4.verify("ab\ud800", h) is False
    assert bcrypt4.verify("ab\x00cd", h) is False
    for record in caplog.records:
        assert "\\ud800" not in record.getMessage() and "cd" not in record.getMessage()


def test_bcrypt_hash_refuses_nul_instead_of_cutting(bcrypt4):
    with pytest.raises(ValueError):
        bcrypt4.hash("ab\x00cd")


def test_argon2_stored_form_and_verify(argon2_fast, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    h = argon2_fast.hash("key")
    assert h.startswith("$argon2id$v=19$m=8192,t=1,p=1$")
    assert h != argon2_fast.hash("key")
    assert argon2_fast.verify("key", h) is True
    assert argon2_fast.verify("kez", h) is False
    assert not caplog.records


@pytest.mark.parametrize(
    "hashed",
    [
        "$2b$04$abcdefghijklmnopqrstuu5tMuXzlFvcVBT0Tg5SsTBQFbmJW/Pxy",
        "",
        "$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA",
        "$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$ZGVm€",
    ],
)
def test_argon2_verify_invalid_hash_is_false_with_debug_record(argon2_fast, caplog, hashed):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert argon2_fast.verify("key", hashed) is False
    records = [r for r in caplog.records if r.name == LOGGER]
    assert len(records) == 1
    assert records[0].getMessage().startswith("Argon2 verification failed (invalid hash): ")
    if hashed:
        assert hashed not in records[0].getMessage()


def test_argon2_hasher_is_built_once(argon2_fast):
    hasher = Argon2Hasher(**FAST_ARGON2)
    assert hasher._hasher is None
    hasher.verify("k", "not a hash")
    built = hasher._hasher
    assert built is not None
    hasher.hash("k")
    assert hasher._hasher is built
    assert hasher.algorithm_name == "argon2"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"time_cost": 0, "memory_cost": 1, "parallelism": 0}, "time_cost must be 1-100, got 0"),
        ({"time_cost": 101}, "time_cost must be 1-100, got 101"),
        ({"memory_cost": 8191}, "memory_cost must be >= 8192 KB, got 8191"),
        ({"parallelism": 33}, "parallelism must be 1-32, got 33"),
        ({"parallelism": 0}, "parallelism must be 1-32, got 0"),
    ],
)
def test_argon2_bounds(kwargs, message):
    with pytest.raises(ValueError) as info:
        Argon2Hasher(**kwargs)
    assert str(info.value) == message


def test_argon2_bounds_accepted():
    Argon2Hasher(memory_cost=8192)
    Argon2Hasher(time_cost=100, parallelism=32)


@pytest.mark.parametrize("rounds", [3, 32])
def test_bcrypt_bounds(rounds):
    with pytest.raises(ValueError) as info:
        BcryptHasher(rounds=rounds)
    assert str(info.value) == f"bcrypt rounds must be 4-31, got {rounds}"
    BcryptHasher(rounds=4)
    BcryptHasher(rounds=31)


def test_create_hasher():
    default = create_hasher(CryptoConfig())
    assert isinstance(default, BcryptHasher) and default._rounds == 12
    argon = create_hasher(
        CryptoConfig(
            api_key_hash_algorithm=ApiKeyHashAlgorithm.ARGON2,
            argon2_time_cost=2,
            argon2_memory_cost=16384,
            argon2_parallelism=3,
        )
    )
    assert isinstance(argon, Argon2Hasher)
    assert (argon._time_cost, argon._memory_cost, argon._parallelism) == (2, 16384, 3)
    assert argon.algorithm_name == "argon2"
    assert create_hasher(CryptoConfig()) is not create_hasher(CryptoConfig())


def test_create_hasher_takes_any_object_and_plain_strings():
    class Settings:
        api_key_hash_algorithm = "argon2"
        bcrypt_rounds = 12
        argon2_time_cost = 1
        argon2_memory_cost = 8192
        argon2_parallelism = 1

    assert isinstance(create_hasher(Settings()), Argon2Hasher)
    Settings.api_key_hash_algorithm = "sha256"
    with pytest.raises(ValueError) as info:
        create_hasher(Settings())
    assert str(info.value) == "Unsupported hash algorithm: sha256"
    Settings.api_key_hash_algorithm = "bcrypt"
    Settings.bcrypt_rounds = 40
    with pytest.raises(ValueError, match="bcrypt rounds must be 4-31, got 40"):
        create_hasher(Settings())


def test_changing_algorithm_makes_stored_hashes_fail_quietly(bcrypt4, argon2_fast):
    assert argon2_fast.verify("key", bcrypt4.hash("key")) is False
    assert bcrypt4.verify("key", argon2_fast.hash("key")) is False
