"""Cryptography settings: fields, key parsing, environment reading and presets."""

import logging
import re

import pydantic
import pytest

from korva.core import crypto_config as cc
from korva.core.crypto_config import (
    ApiKeyHashAlgorithm,
    CryptoConfig,
    EncryptionAlgorithm,
    EncryptionFailureMode,
    PasswordHashAlgorithm,
)
from korva.core.exceptions import ConfigurationError

ENV_KEYS = [
    "API_KEY_HASH_ALGORITHM",
    "FAILURE_MODE",
    "ENCRYPTION_ALGORITHM",
    "ENCRYPTION_KEYS",
    "BCRYPT_ROUNDS",
    "ARGON2_TIME_COST",
    "ARGON2_MEMORY_COST",
    "ARGON2_PARALLELISM",
    "ACTIVE_KEY_VERSION",
]
PREFIX = "KTEST_CRYPTO_"


@pytest.fixture
def env(monkeypatch):
    """Clears the variables under the default and the test prefix; returns a setter."""
    for prefix in ("KORVA_CRYPTO_", PREFIX, ""):
        for key in ENV_KEYS:
            monkeypatch.delenv(prefix + key, raising=False)

    def set_(key: str, value: str, prefix: str = PREFIX) -> None:
        monkeypatch.setenv(prefix + key, value)

    return set_


def test_enumerations():
    assert [(m.name, m.value) for m in ApiKeyHashAlgorithm] == [
        ("BCRYPT", "bcrypt"),
        ("ARGON2", "argon2"),
    ]
    assert [(m.name, m.value) for m in PasswordHashAlgorithm] == [
        ("ARGON2ID", "argon2id"),
        ("BCRYPT", "bcrypt"),
        ("ARGON2I", "argon2i"),
        ("ARGON2D", "argon2d"),
    ]
    assert [(m.name, m.value) for m in EncryptionAlgorithm] == [
        ("FERNET", "fernet"),
        ("AES_256_GCM", "aes-256-gcm"),
    ]
    assert [m.value for m in EncryptionFailureMode] == [
        "fail_fast",
        "log_and_continue",
        "log_and_skip",
    ]
    assert (
        str(EncryptionAlgorithm.AES_256_GCM) == "aes-256-gcm"
        and f"{ApiKeyHashAlgorithm.ARGON2}" == "argon2"
    )
    with pytest.raises(ValueError):
        EncryptionAlgorithm("FERNET")
    assert cc.__all__ == [
        "ApiKeyHashAlgorithm",
        "CryptoConfig",
        "EncryptionAlgorithm",
        "EncryptionFailureMode",
        "PasswordHashAlgorithm",
    ]
    assert cc.logger.name == "korva.core.crypto_config"


def test_defaults():
    c = CryptoConfig()
    assert c.api_key_hash_algorithm is ApiKeyHashAlgorithm.BCRYPT
    assert (c.bcrypt_rounds, c.argon2_time_cost, c.argon2_memory_cost, c.argon2_parallelism) == (
        12,
        3,
        65536,
        4,
    )
    assert c.encryption_keys == {} and c.encryption_keys is not CryptoConfig().encryption_keys
    assert c.active_encryption_key_version == 1
    assert c.encryption_algorithm is EncryptionAlgorithm.FERNET
    assert c.encryption_failure_mode is EncryptionFailureMode.FAIL_FAST
    assert c.has_encryption_keys() is False and c.get_active_encryption_key() is None
    assert list(CryptoConfig.model_fields) == [
        "api_key_hash_algorithm", "bcrypt_rounds", "argon2_time_cost", "argon2_memory_cost",
        "argon2_parallelism", "encryption_keys", "active_encryption_key_version",
        "encryption_algorithm", "encryption_failure_mode",
    ]  # fmt: skip
    assert (
        CryptoConfig.model_fields["bcrypt_rounds"].description
        == "bcrypt work factor (4-31, higher = more secure but slower)"
    )
    assert CryptoConfig.model_fields["encryption_keys"].description == (
        "Versioned encryption keys: {version: key_string}. Format depends on encryption_algorithm."
    )


@pytest.mark.parametrize(
    ("field", "ok", "bad"),
    [
        ("bcrypt_rounds", [4, 31], [3, 32]),
        ("argon2_time_cost", [1, 100], [0, 101]),
        ("argon2_memory_cost", [8192, 10**9], [8191]),
        ("argon2_parallelism", [1, 32], [0, 33]),
        ("active_encryption_key_version", [1, 7], [0, -1]),
    ],
)
def test_bounds(field, ok, bad):
    for value in ok:
        assert getattr(CryptoConfig(**{field: value}), field) == value
    for value in bad:
        with pytest.raises(pydantic.ValidationError) as info:
            CryptoConfig(**{field: value})
        assert info.value.errors()[0]["loc"] == (field,)


def test_enum_fields_are_case_sensitive_in_constructor():
    assert (
        CryptoConfig(api_key_hash_algorithm="argon2").api_key_hash_algorithm
        is ApiKeyHashAlgorithm.ARGON2
    )
    with pytest.raises(pydantic.ValidationError):
        CryptoConfig(api_key_hash_algorithm="ARGON2")
    with pytest.raises(pydantic.ValidationError):
        CryptoConfig(encryption_algorithm="AES-256-GCM")


@pytest.mark.parametrize(
    ("raw", "expected"),
    [
        ("1:key1,2:key2", {1: "key1", 2: "key2"}),
        (" 1 : key1 , 2: key2 ", {1: "key1", 2: "key2"}),
        ("1:a,,2:b,", {1: "a", 2: "b"}),
        ("1:a:b:c", {1: "a:b:c"}),
        ("1:", {1: ""}),
        ("1:old,1:new", {1: "new"}),
        ("+2:x", {2: "x"}),
        (None, {}),
        ("", {}),
        ("   ", {}),
        ({"2": "k", 3: " v "}, {2: "k", 3: " v "}),
        ({2.7: "k"}, {2: "k"}),
        ({1: None}, {1: "None"}),
        ({"1": "a", 1: "b"}, {1: "b"}),
    ],
)
def test_parse_encryption_keys(raw, expected):
    assert CryptoConfig._parse_encryption_keys(raw) == expected
    assert CryptoConfig(encryption_keys=raw).encryption_keys == expected


@pytest.mark.parametrize(
    ("raw", "message"),
    [
        ("gAAAAsecretkeytext=", "Encryption key entry 1 is not of the form 'version:key'"),
        ("1:k1,2secretkey2", "Encryption key entry 2 is not of the form 'version:key'"),
        ("1:k1,, 3secretkey3 ", "Encryption key entry 3 is not of the form 'version:key'"),
        ("1:a,junk,2:b", "Encryption key entry 2 is not of the form 'version:key'"),
        (
            ["1:secretkey"],
            "Encryption keys must be a mapping or text of the form 'version:key,...', got list",
        ),
        (5, "Encryption keys must be a mapping or text of the form 'version:key,...', got int"),
    ],
)
def test_entries_that_would_leave_encryption_off_are_refused(raw, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$") as direct:
        CryptoConfig._parse_encryption_keys(raw)
    assert direct.value.__context__ is None
    with pytest.raises(pydantic.ValidationError) as info:
        CryptoConfig(encryption_keys=raw)
    assert info.value.errors()[0]["loc"] == ("encryption_keys",)
    assert message in str(info.value)
    assert "secretkey" not in str(info.value)


def test_non_integer_version_keeps_no_context_quoting_the_text():
    with pytest.raises(ValueError) as info:
        CryptoConfig._parse_encryption_keys("gAAAAsecretkeytext=:1")
    assert info.value.__context__ is None and info.value.__cause__ is None


def test_parse_result_order_and_empty_key_counts():
    c = CryptoConfig(encryption_keys="3:c,1:a,2:b")
    assert list(c.encryption_keys) == [3, 1, 2]
    assert CryptoConfig(encryption_keys="1:").has_encryption_keys() is True


@pytest.mark.parametrize(
    ("raw", "listed"),
    [("0:k", "[0]"), ("0:a,1:b,-3:c", "[0, -3]"), ({0: "k"}, "[0]")],
)
def test_versions_below_one_are_rejected(raw, listed):
    message = "Encryption key versions must be >= 1, got: " + listed
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        CryptoConfig._parse_encryption_keys(raw)
    with pytest.raises(pydantic.ValidationError) as info:
        CryptoConfig(encryption_keys=raw)
    assert info.value.errors()[0]["loc"] == ("encryption_keys",)
    assert message in str(info.value)


@pytest.mark.parametrize("raw", ["x:key1", "gAAAAsecretkeytext=:1", {"abc": "k"}])
def test_non_integer_version_fails_without_echoing_the_text(raw):
    with pytest.raises(pydantic.ValidationError) as info:
        CryptoConfig(encryption_keys=raw)
    text = str(info.value)
    assert "encryption_keys" in text and "must be an integer" in text
    assert "secretkeytext" not in text and "key1" not in text


def test_none_mapping_key_is_a_type_error():
    with pytest.raises(TypeError):
        CryptoConfig(encryption_keys={None: "k"})


def test_keys_are_hidden_from_repr_dumps_and_errors():
    c = CryptoConfig(encryption_keys="1:topsecretkey", encryption_algorithm="aes-256-gcm")
    assert c.encryption_keys == {1: "topsecretkey"}
    for shown in (
        repr(c),
        str(c),
        c.model_dump_json(),
        str(c.model_dump()),
        str(c.model_dump(mode="json")),
    ):
        assert "topsecretkey" not in shown and "encryption_keys" not in shown
    assert "aes-256-gcm" in c.model_dump_json()
    with pytest.raises(pydantic.ValidationError) as info:
        CryptoConfig(encryption_keys="1:topsecretkey", bcrypt_rounds=3)
    assert "topsecretkey" not in str(info.value)
    with pytest.raises(pydantic.ValidationError) as info:
        CryptoConfig(encryption_keys="0:topsecretkey")
    assert "topsecretkey" not in str(info.value)


def test_active_key():
    c = CryptoConfig(encryption_keys="1:a,2:b", active_encryption_key_version=2)
    assert c.get_active_encryption_key() == "b"
    assert (
        CryptoConfig(
            encryption_keys="1:a", active_encryption_key_version=5
        ).get_active_encryption_key()
        is None
    )


def test_assignment_is_not_validated():
    c = CryptoConfig()
    c.encryption_keys = "1:x"
    assert c.encryption_keys == "1:x"
    c.bcrypt_rounds = 1
    assert c.bcrypt_rounds == 1


def test_from_env_unset_equals_defaults(env):
    assert CryptoConfig.from_env() == CryptoConfig()
    assert CryptoConfig.from_env().model_fields_set == set(CryptoConfig.model_fields)


def test_from_env_reads_every_variable(env):
    values = {
        "API_KEY_HASH_ALGORITHM": "ARGON2",
        "FAILURE_MODE": "Log_And_Skip",
        "ENCRYPTION_ALGORITHM": "AES-256-GCM",
        "ENCRYPTION_KEYS": "1:k1, 2:k2",
        "BCRYPT_ROUNDS": " 10 ",
        "ARGON2_TIME_COST": "5",
        "ARGON2_MEMORY_COST": "1_000_000",
        "ARGON2_PARALLELISM": "+2",
        "ACTIVE_KEY_VERSION": "2",
    }
    for key, value in values.items():
        env(key, value, prefix="KORVA_CRYPTO_")
    c = CryptoConfig.from_env()
    assert c.api_key_hash_algorithm is ApiKeyHashAlgorithm.ARGON2
    assert c.encryption_failure_mode is EncryptionFailureMode.LOG_AND_SKIP
    assert c.encryption_algorithm is EncryptionAlgorithm.AES_256_GCM
    assert c.encryption_keys == {1: "k1", 2: "k2"}
    assert (c.bcrypt_rounds, c.argon2_time_cost, c.argon2_memory_cost, c.argon2_parallelism) == (
        10,
        5,
        1_000_000,
        2,
    )
    assert c.get_active_encryption_key() == "k2"


def test_from_env_prefix_is_verbatim(env):
    env("BCRYPT_ROUNDS", "8", prefix="KORVA_CRYPTO_")
    env("BCRYPT_ROUNDS", "9")
    assert CryptoConfig.from_env(PREFIX).bcrypt_rounds == 9
    assert CryptoConfig.from_env(prefix=PREFIX).bcrypt_rounds == 9
    env("BCRYPT_ROUNDS", "7", prefix="")
    assert CryptoConfig.from_env("").bcrypt_rounds == 7


@pytest.mark.parametrize(
    ("key", "value", "field", "expected"),
    [
        ("API_KEY_HASH_ALGORITHM", "sha256", "api_key_hash_algorithm", ApiKeyHashAlgorithm.BCRYPT),
        ("API_KEY_HASH_ALGORITHM", " argon2", "api_key_hash_algorithm", ApiKeyHashAlgorithm.BCRYPT),
        ("API_KEY_HASH_ALGORITHM", "", "api_key_hash_algorithm", ApiKeyHashAlgorithm.BCRYPT),
        ("FAILURE_MODE", "ignore", "encryption_failure_mode", EncryptionFailureMode.FAIL_FAST),
        ("FAILURE_MODE", "", "encryption_failure_mode", EncryptionFailureMode.FAIL_FAST),
        ("BCRYPT_ROUNDS", "", "bcrypt_rounds", 12),
        ("BCRYPT_ROUNDS", "ten", "bcrypt_rounds", 12),
        ("BCRYPT_ROUNDS", "10.5", "bcrypt_rounds", 12),
        ("ARGON2_TIME_COST", "x", "argon2_time_cost", 3),
        ("ACTIVE_KEY_VERSION", "", "active_encryption_key_version", 1),
    ],
)
def test_from_env_silent_fallbacks(env, caplog, key, value, field, expected):
    env(key, value)
    with caplog.at_level(logging.DEBUG, logger="korva.core.crypto_config"):
        assert getattr(CryptoConfig.from_env(PREFIX), field) == expected
    assert caplog.records == []


@pytest.mark.parametrize("value", ["", "aes", " fernet", "aes256gcm"])
def test_from_env_unknown_encryption_algorithm_is_a_configuration_error(env, value):
    env("ENCRYPTION_ALGORITHM", value)
    with pytest.raises(ConfigurationError) as info:
        CryptoConfig.from_env(PREFIX)
    assert str(info.value) == (
        f"Invalid {PREFIX}ENCRYPTION_ALGORITHM '{value.lower()}'. Valid values: ['fernet', 'aes-256-gcm']"
    )
    assert info.value.error_code == "configuration_error"


@pytest.mark.parametrize(
    ("key", "value"),
    [
        ("BCRYPT_ROUNDS", "3"),
        ("ARGON2_PARALLELISM", "-1"),
        ("ENCRYPTION_KEYS", "0:k"),
        ("ENCRYPTION_KEYS", "v:k"),
    ],
)
def test_from_env_out_of_bounds_raises(env, key, value):
    env(key, value)
    with pytest.raises(pydantic.ValidationError):
        CryptoConfig.from_env(PREFIX)


def test_presets():
    z = CryptoConfig.for_zuvo_compatibility()
    assert z.model_fields_set == {
        "api_key_hash_algorithm",
        "bcrypt_rounds",
        "encryption_failure_mode",
    }
    assert z.encryption_failure_mode is EncryptionFailureMode.LOG_AND_CONTINUE
    assert z.model_dump() == CryptoConfig(encryption_failure_mode="log_and_continue").model_dump()
    h = CryptoConfig.for_high_security()
    assert h.model_fields_set == {
        "api_key_hash_algorithm", "argon2_time_cost", "argon2_memory_cost", "argon2_parallelism",
        "encryption_algorithm", "encryption_failure_mode",
    }  # fmt: skip
    assert h.api_key_hash_algorithm is ApiKeyHashAlgorithm.ARGON2
    assert (h.argon2_time_cost, h.argon2_memory_cost, h.argon2_parallelism, h.bcrypt_rounds) == (
        4,
        131072,
        4,
        12,
    )
    assert h.encryption_algorithm is EncryptionAlgorithm.AES_256_GCM
    assert h.encryption_keys == {} and z.encryption_keys == {}


def test_constructors_honour_subclasses(env):
    class Mine(CryptoConfig):
        pass

    for made in (Mine.from_env(), Mine.for_zuvo_compatibility(), Mine.for_high_security()):
        assert type(made) is Mine


def test_annotations_are_postponed():
    assert CryptoConfig.__annotations__["encryption_keys"] == "dict[int, str]"
    assert CryptoConfig.from_env.__annotations__ == {"prefix": "str", "return": "CryptoConfig"}
    assert CryptoConfig.has_encryption_keys.__annotations__ == {"return": "bool"}
    assert CryptoConfig.get_active_encryption_key.__annotations__ == {"return": "str | None"}
    assert CryptoConfig._parse_encryption_keys.__annotations__ == {
        "v": "dict[int, str] | str | None",
        "return": "dict[int, str]",
    }
