"""The native configuration record: environment rules, security validator, report, secrets."""

from __future__ import annotations

import sys

import pytest
from pydantic import ValidationError
from support.native import TEST_ENCRYPTION_KEY

from korva.core.crypto_config import CryptoConfig
from korva.core.exceptions import ConfigurationError
from korva.providers.native import config as config_module
from korva.providers.native.config import (
    _DEFAULT_DEV_SECRET_KEY,
    NativeConfig,
    PostgreSQLConfig,
    require_signing_key,
    signing_key_refused,
)

URL = "postgresql+asyncpg://app:s3cr3t-pw@db.example:5432/app"
STRONG = "x" * 32

BUILT_IN = "SECURITY ERROR: The built-in default secret_key cannot be used outside development."
THIRD_PARTY = "enable_third_party_provider=True in production"
PARTNER = "enable_partner_registry=True in production"


@pytest.fixture
def env(monkeypatch: pytest.MonkeyPatch):
    """Set ENV / ENVIRONMENT for a test; None removes the variable."""
    monkeypatch.delenv("ENV", raising=False)
    monkeypatch.delenv("ENVIRONMENT", raising=False)

    def set_env(env: str | None = None, environment: str | None = None) -> None:
        for name, value in (("ENV", env), ("ENVIRONMENT", environment)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)

    return set_env


@pytest.mark.parametrize(
    ("env_value", "environment", "development"),
    [
        (None, None, False),
        ("Development", None, True),
        ("CI", None, True),
        ("local", None, True),
        ("testing", None, True),
        (" dev", None, False),
        ("staging", None, False),
        ("", "development", False),
        ("production", "development", False),
        (None, "dev", True),
    ],
)
def test_environment_decides_the_security_rules(env, env_value, environment, development):
    env(env_value, environment)
    if development:
        config = NativeConfig(database_url=URL)
        assert config.secret_key == _DEFAULT_DEV_SECRET_KEY
    else:
        with pytest.raises(ValidationError, match=BUILT_IN):
            NativeConfig(database_url=URL)


def test_production_rules_in_order(env):
    env()
    with pytest.raises(ValidationError) as short:
        NativeConfig(database_url=URL, secret_key="y" * 31)
    assert "SECURITY ERROR: secret_key is too short (31 chars)." in str(short.value)
    # 32 characters pass the secret rules; the third-party rule is next.
    with pytest.raises(ValidationError, match=THIRD_PARTY):
        NativeConfig(database_url=URL, secret_key=STRONG)
    with pytest.raises(ValidationError, match=PARTNER):
        NativeConfig(database_url=URL, secret_key=STRONG, enable_partner_registry=True)
    # Hosting off skips the secret rules entirely.
    NativeConfig(database_url=URL, enable_auth_hosting=False, enable_third_party_provider=False)
    # An empty legacy key counts as absent; the versioned keys supply the encryption.
    accepted = NativeConfig(
        database_url=URL,
        secret_key=STRONG,
        encryption_key="",
        crypto_config=CryptoConfig(encryption_keys={1: TEST_ENCRYPTION_KEY}),
    )
    assert accepted.encryption_key == ""


def test_record_defaults_and_legacy_name(env):
    env("dev")
    a = NativeConfig(database_url=URL, pool_size=0, token_expiry_hours=-1, db_schema="other")
    b = NativeConfig.from_env(URL, pool_size=10)
    assert PostgreSQLConfig is NativeConfig
    assert b == NativeConfig(database_url=URL, pool_size=10)
    assert a.crypto_config is not b.crypto_config
    assert isinstance(a.audit_flush_interval_seconds, float)
    assert a.audit_flush_interval_seconds == 5.0
    assert a.audit_close_timeout_seconds == 10.0
    assert len(NativeConfig.model_fields) == 32
    schema = NativeConfig.model_json_schema()["properties"]
    assert schema["pool_size"]["description"] == "Connection pool size"
    assert schema["database_url"]["description"].startswith(
        "PostgreSQL connection URL (e.g., postgresql+asyncpg://"
    )


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (0, "greater than 0"),
        (-1.5, "greater than 0"),
        (float("inf"), "finite number"),
        (float("nan"), "finite number"),
        ("soon", "valid number"),
        (None, "valid number"),
    ],
)
def test_audit_close_timeout_is_positive_and_finite(env, value, message):
    env("dev")
    with pytest.raises(ValidationError, match=message) as refused:
        NativeConfig(database_url=URL, audit_close_timeout_seconds=value)
    assert refused.value.errors()[0]["loc"] == ("audit_close_timeout_seconds",)
    assert (
        NativeConfig(
            database_url=URL, audit_close_timeout_seconds="0.5"
        ).audit_close_timeout_seconds
        == 0.5
    )


def test_secrets_stay_out_of_repr_and_errors(env):
    env("dev")
    config = NativeConfig(database_url=URL, secret_key="top-secret-signing-key", encryption_key="k")
    shown = repr(config) + str(config)
    assert "top-secret-signing-key" not in shown
    assert "s3cr3t-pw" not in shown
    assert "app:***@db.example" in shown
    with pytest.raises(ValidationError) as bad:
        NativeConfig(database_url=URL, secret_key=["top-secret-signing-key"])
    assert "top-secret-signing-key" not in str(bad.value)


@pytest.mark.parametrize("env_value", [None, "production", ""])
@pytest.mark.parametrize("key", [_DEFAULT_DEV_SECRET_KEY, "", None])
def test_published_key_refused_outside_development(env, env_value, key):
    env(env_value)
    assert signing_key_refused(key)
    with pytest.raises(ConfigurationError) as refused:
        require_signing_key(key, setting="secret_key")
    assert "secret_key" in str(refused.value)
    assert refused.value.error_code == "configuration_error"


def test_published_key_allowed_in_development_and_own_keys_everywhere(env):
    env("development")
    assert not signing_key_refused(_DEFAULT_DEV_SECRET_KEY)
    assert require_signing_key(_DEFAULT_DEV_SECRET_KEY) == _DEFAULT_DEV_SECRET_KEY
    env("production")
    assert not signing_key_refused("my-own-key")
    assert require_signing_key("my-own-key") == "my-own-key"


# -- verify() ---------------------------------------------------------------------------------

DEFAULT_CHECKS = [
    "database_url_format",
    "secret_key_not_default",
    "secret_key_length",
    "encryption_key_format",
    "encryption_key_required",
    "pool_settings",
    "token_expiry",
]


def _messages(issues):
    return [(issue.field, issue.message, issue.suggestion) for issue in issues]


def test_verify_default_record(env):
    env("dev")
    result = NativeConfig(database_url=URL).verify()
    assert result.checks_performed == DEFAULT_CHECKS
    assert result.errors == []
    assert _messages(result.warnings) == [
        (
            "secret_key",
            "Using default secret key - this is insecure for production",
            "Generate a secure random key (min 32 characters)",
        ),
        (
            "encryption_key",
            "Third-party provider enabled but no encryption key provided",
            "Configure encryption_key or crypto_config.encryption_keys",
        ),
    ]
    assert all(issue.env_var_hint is None for issue in result.warnings)
    assert result.is_valid
    assert NativeConfig(database_url=URL).verify() == result


@pytest.mark.parametrize(
    ("url", "message"),
    [
        ("", "Database URL is required"),
        ("mysql://u:hunter2@h/db", "Invalid database URL format: mysql://u:***@h/db..."),
        (
            "postgresql+psycopg://u:hunter2@h/db",
            "Invalid database URL format: postgresql+psycopg://u:***@h/d...",
        ),
        (
            "POSTGRESQL://user:hunter2hunter2@very-long-host.example.com/db",
            "Invalid database URL format: POSTGRESQL://user:***@very-lon...",
        ),
        # What the provider refuses when it is made, in its words.
        (
            "postgresql://u:hunter2@h/db?x=1",
            "database_url option x is not one korva reads; it reads application_name, "
            "command_timeout, connect_timeout, dbname, direct_tls, host, "
            "max_cacheable_statement_size, max_cached_statement_lifetime, options, passfile, password, "
            "port, prepared_statement_cache_size, ssl, ssl_max_protocol_version, "
            "ssl_min_protocol_version, sslcert, sslcrl, sslkey, sslmode, sslpassword, "
            "sslrootcert, statement_cache_size, target_session_attrs, timeout, user",
        ),
        (
            "postgresql://u:hunter2@h1:5432,h2:port/db",
            "database_url port must be a number from 1 to 65535",
        ),
    ],
)
def test_verify_database_url(env, url, message):
    env("dev")
    result = NativeConfig(database_url=url).verify()
    assert [issue.message for issue in result.errors] == [message]
    assert "hunter2" not in message


@pytest.mark.parametrize(
    "url",
    [
        "postgres://u:pw@h/db",
        "postgresql://u:pw@h/db",
        "postgresql+asyncpg://u:pw@h/db",
        "postgresql://u:pw@h1:5432,h2:5433/db",
        "postgresql+asyncpg://u:pw@h1,h2/db?target_session_attrs=read-write",
        "postgresql://u:pw@%2Fvar%2Frun%2Fpostgresql/db",
    ],
)
def test_verify_accepts_the_forms_the_provider_reads(env, url):
    env("dev")
    assert NativeConfig(database_url=url).verify().errors == []


def test_verify_findings(env):
    env("dev")
    result = NativeConfig(
        database_url=URL,
        secret_key="z" * 31,
        encryption_key="not-a-fernet-key",
        pool_size=0,
        max_overflow=-1,
        token_expiry_hours=0,
    ).verify()
    assert [i.message for i in result.errors][1:] == [
        "Invalid pool_size: 0",
        "Invalid max_overflow: -1",
    ]
    assert result.errors[0].message.startswith("Invalid Fernet key format: ")
    assert [i.message for i in result.warnings] == [
        "Secret key is too short (31 chars)",
        "Token expiry is very short: 0 hour(s)",
    ]
    off = NativeConfig(
        database_url=URL,
        enable_auth_hosting=False,
        enable_third_party_provider=False,
        enable_partner_registry=True,
    ).verify()
    assert "secret_key_not_default" not in off.checks_performed
    assert off.warnings == [] and off.errors == []


@pytest.mark.parametrize(
    ("key", "errors"),
    [
        (
            "anything",
            ["Invalid Fernet key format: Fernet key must be 32 url-safe base64-encoded bytes."],
        ),
        ("\ud800", ["Invalid Fernet key format: key is not encodable as UTF-8 (lone surrogate)"]),
        (TEST_ENCRYPTION_KEY, []),
    ],
)
def test_verify_judges_the_key_without_cryptography(env, monkeypatch, key, errors):
    # korva's engine does Fernet itself: an install without the cryptography package answers
    # the same.
    env("dev")
    for name in ("cryptography", "cryptography.fernet"):
        monkeypatch.setitem(sys.modules, name, None)
    result = NativeConfig(database_url=URL, encryption_key=key).verify()
    assert [i.message for i in result.errors] == errors
    assert not [i for i in result.warnings if i.field == "encryption_key"]


def test_url_masking_over_masks_rather_than_leaks():
    mask = config_module._mask_url
    assert mask("postgresql://u:p@ss@h/db") == "postgresql://u:***@h/db"
    assert mask("postgresql://h/db") == "postgresql://h/db"
    assert "pw" not in mask("u:pw@h/db")
    text = "could not parse 'postgresql://u:p%40ss@h' (p@ss)"
    assert "p@ss" not in config_module._redact_password(text, "postgresql://u:p%40ss@h")
    # A password given as an option is masked too.
    options = "postgresql://u@h/db?sslmode=require&password=Hunter2&sslpassword=Key-Pass"
    assert mask(options) == "postgresql://u@h/db?sslmode=require&password=***&sslpassword=***"
    said = f"refused {options}: password Hunter2 (Key-Pass)"
    redacted = config_module._redact_password(said, options)
    assert "Hunter2" not in redacted and "Key-Pass" not in redacted


def test_report_masking_keeps_the_words_of_a_message_with_a_one_letter_password():
    url = "postgresql+asyncpg://u:e@127.0.0.1:1/d"
    text = f"OperationalError: cannot connect to {url}: Connection refused (e)"
    assert config_module._redact_password(text, url) == (
        "OperationalError: cannot connect to postgresql+asyncpg://u:***@127.0.0.1:1/d: "
        "Connection refused (***)"
    )
