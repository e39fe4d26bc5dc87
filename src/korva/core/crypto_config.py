"""Cryptography settings: API key hashing, encryption at rest and versioned encryption keys."""

from __future__ import annotations

import logging
import os
from enum import StrEnum

from pydantic import ConfigDict, Field, field_validator

from korva.core._record import Record
from korva.core.exceptions import ConfigurationError

logger = logging.getLogger(__name__)

# How to make an encryption key with korva alone: the engine draws the key, so an install
# without any extra package (the cryptography package included) can run it.
_KEY_GENERATION_CODE = (
    "from korva.providers.native.crypto import VersionedFernet; VersionedFernet.generate_key()"
)


class ApiKeyHashAlgorithm(StrEnum):
    """Hash for API keys and other stored secrets; ARGON2 selects Argon2id."""

    BCRYPT = "bcrypt"
    ARGON2 = "argon2"


class PasswordHashAlgorithm(StrEnum):
    """Label of a stored user password hash.

    Informational only: verification recognises the algorithm from the hash's own prefix
    (``$argon2id$``, ``$2b$``, ...). Argon2id is the default for new hashes; bcrypt and the
    other Argon2 variants cover legacy and migrated ones.
    """

    ARGON2ID = "argon2id"
    BCRYPT = "bcrypt"
    # Older Argon2 variants, met in hashes migrated from other systems: they verify, and new
    # hashes are never made with them.
    ARGON2I = "argon2i"
    ARGON2D = "argon2d"


class EncryptionAlgorithm(StrEnum):
    """Encryption at rest: Fernet (AES-128-CBC with HMAC-SHA256) or AES-256-GCM."""

    FERNET = "fernet"
    AES_256_GCM = "aes-256-gcm"


class EncryptionFailureMode(StrEnum):
    """Declared handling of a failed encryption or decryption."""

    FAIL_FAST = "fail_fast"
    LOG_AND_CONTINUE = "log_and_continue"
    LOG_AND_SKIP = "log_and_skip"


class CryptoConfig(Record):
    """Settings that select and tune korva's cryptography.

    ``encryption_keys`` maps key versions (>= 1) to key texts in the form that
    ``encryption_algorithm`` needs. The keys are secrets: they never appear in the record's
    representation or its dumps, nor as input values in its validation errors.

    Key generation: either algorithm takes URL-safe Base64 of 32 random bytes (44 characters),
    which korva makes on its own, without any extra package::

        from korva.providers.native.crypto import VersionedFernet; VersionedFernet.generate_key()

    To rotate, add a key under a new version and make it active; keep the older versions while
    values encrypted with them remain.
    """

    model_config = ConfigDict(hide_input_in_errors=True)

    api_key_hash_algorithm: ApiKeyHashAlgorithm = Field(
        default=ApiKeyHashAlgorithm.BCRYPT,
        description="Algorithm for hashing API keys (bcrypt recommended)",
    )
    bcrypt_rounds: int = Field(
        default=12,
        ge=4,
        le=31,
        description="bcrypt work factor (4-31, higher = more secure but slower)",
    )
    argon2_time_cost: int = Field(
        default=3, ge=1, le=100, description="Argon2 time cost (iterations)"
    )
    argon2_memory_cost: int = Field(
        default=65536, ge=8192, description="Argon2 memory cost in KB (minimum 8MB)"
    )
    argon2_parallelism: int = Field(
        default=4, ge=1, le=32, description="Argon2 parallelism (threads)"
    )
    encryption_keys: dict[int, str] = Field(
        default_factory=dict,
        description=(
            "Versioned encryption keys: {version: key_string}. "
            "Format depends on encryption_algorithm."
        ),
        repr=False,
        exclude=True,
    )
    active_encryption_key_version: int = Field(
        default=1, ge=1, description="Key version to use for new encryptions"
    )
    encryption_algorithm: EncryptionAlgorithm = Field(
        default=EncryptionAlgorithm.FERNET,
        description=(
            "Algorithm for data encryption at rest. 'fernet' (AES-128-CBC + HMAC, legacy "
            "default) or 'aes-256-gcm' (FIPS 140-2 compliant, recommended). Key format "
            "differs: Fernet keys are URL-safe Base64 of 32 bytes, made with: "
            "from korva.providers.native.crypto import VersionedFernet; "
            "VersionedFernet.generate_key(). AES-256-GCM keys are base64url-encoded 32-byte "
            "values."
        ),
    )
    encryption_failure_mode: EncryptionFailureMode = Field(
        default=EncryptionFailureMode.FAIL_FAST,
        description="How to handle encryption/decryption failures",
    )

    @field_validator("encryption_keys", mode="before")
    @classmethod
    def _parse_encryption_keys(cls, v: dict[int, str] | str | None) -> dict[int, str]:
        """Parse a mapping or the text form "1:key1,2:key2" into versions and key texts."""
        if v is None:
            return {}
        if isinstance(v, dict):
            keys = {_key_version(version): str(key) for version, key in v.items()}
        elif isinstance(v, str):
            if not v.strip():
                return {}
            keys = {}
            # An entry that is not "version:key" must not silently leave encryption off; the
            # message names its position only, since the entry may be a key.
            for position, item in enumerate(v.split(","), start=1):
                if not item.strip():
                    continue
                version, colon, key = item.partition(":")
                if not colon:
                    raise ValueError(
                        f"Encryption key entry {position} is not of the form 'version:key'"
                    )
                keys[_key_version(version.strip())] = key.strip()
        else:
            raise ValueError(
                "Encryption keys must be a mapping or text of the form 'version:key,...', "
                f"got {type(v).__name__}"
            )
        invalid = [version for version in keys if version < 1]
        if invalid:
            raise ValueError(f"Encryption key versions must be >= 1, got: {invalid}")
        return keys

    @classmethod
    def from_env(cls, prefix: str = "KORVA_CRYPTO_") -> CryptoConfig:
        """Build the settings from environment variables named ``prefix`` + key.

        Unrecognised hash algorithm, failure mode and integer texts fall back to their
        defaults; an unrecognised encryption algorithm raises ``ConfigurationError``.
        """

        def get_str(key: str, default: str) -> str:
            return os.environ.get(f"{prefix}{key}", default)

        def get_int(key: str, default: int) -> int:
            value = os.environ.get(f"{prefix}{key}")
            if not value:
                return default
            try:
                return int(value)
            except ValueError:
                return default

        try:
            api_key_hash_algorithm = ApiKeyHashAlgorithm(
                get_str("API_KEY_HASH_ALGORITHM", "bcrypt").lower()
            )
        except ValueError:
            api_key_hash_algorithm = ApiKeyHashAlgorithm.BCRYPT

        try:
            failure_mode = EncryptionFailureMode(get_str("FAILURE_MODE", "fail_fast").lower())
        except ValueError:
            failure_mode = EncryptionFailureMode.FAIL_FAST

        # No fallback here: stored ciphertexts do not name their algorithm, so encrypting with
        # another one than the operator chose would leave data that the intended one cannot read.
        algorithm = get_str("ENCRYPTION_ALGORITHM", "fernet").lower()
        try:
            encryption_algorithm = EncryptionAlgorithm(algorithm)
        except ValueError:
            valid = [member.value for member in EncryptionAlgorithm]
            raise ConfigurationError(
                f"Invalid {prefix}ENCRYPTION_ALGORITHM '{algorithm}'. Valid values: {valid}"
            ) from None

        return cls(
            api_key_hash_algorithm=api_key_hash_algorithm,
            encryption_failure_mode=failure_mode,
            encryption_algorithm=encryption_algorithm,
            encryption_keys=get_str("ENCRYPTION_KEYS", ""),  # type: ignore[arg-type]  # parsed by the validator
            bcrypt_rounds=get_int("BCRYPT_ROUNDS", 12),
            argon2_time_cost=get_int("ARGON2_TIME_COST", 3),
            argon2_memory_cost=get_int("ARGON2_MEMORY_COST", 65536),
            argon2_parallelism=get_int("ARGON2_PARALLELISM", 4),
            active_encryption_key_version=get_int("ACTIVE_KEY_VERSION", 1),
        )

    @classmethod
    def for_zuvo_compatibility(cls) -> CryptoConfig:
        """Settings matching ZUVO deployments: bcrypt, versioned Fernet, log and continue."""
        return cls(
            api_key_hash_algorithm=ApiKeyHashAlgorithm.BCRYPT,
            bcrypt_rounds=12,
            encryption_failure_mode=EncryptionFailureMode.LOG_AND_CONTINUE,
        )

    @classmethod
    def for_high_security(cls) -> CryptoConfig:
        """Settings for high-security deployments: Argon2 with raised costs, AES-256-GCM."""
        return cls(
            api_key_hash_algorithm=ApiKeyHashAlgorithm.ARGON2,
            argon2_time_cost=4,
            argon2_memory_cost=131072,
            argon2_parallelism=4,
            encryption_algorithm=EncryptionAlgorithm.AES_256_GCM,
            encryption_failure_mode=EncryptionFailureMode.FAIL_FAST,
        )

    def has_encryption_keys(self) -> bool:
        """Whether at least one versioned encryption key is configured."""
        return len(self.encryption_keys) > 0

    def get_active_encryption_key(self) -> str | None:
        """The key of the active version, or None when that version has no key."""
        return self.encryption_keys.get(self.active_encryption_key_version)


def _key_version(version: object) -> int:
    # A version text that is not a number may be a key pasted in the wrong place: keep it out
    # of the error message.
    # Raised outside the handler: the conversion error quotes the text and must not stay
    # attached as the new error's context.
    try:
        return int(version)  # type: ignore[call-overload]
    except ValueError:
        pass
    raise ValueError("Encryption key version must be an integer")


__all__ = [
    "ApiKeyHashAlgorithm",
    "CryptoConfig",
    "EncryptionAlgorithm",
    "EncryptionFailureMode",
    "PasswordHashAlgorithm",
]
