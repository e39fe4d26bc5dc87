"""Standalone settings records for the gateway's master keys and for API key management.

Both can be built directly or read from ``KORVA_`` environment variables with ``from_env``.
"""

from __future__ import annotations

import hmac
import os

from pydantic import ConfigDict, Field

from korva.core._record import Record


class IAMGatewayConfig(Record):
    """Master keys: API keys configured in the environment for bootstrap operations.

    The keys are secrets: they never appear in the record's representation or its dumps, nor as
    input values in its validation errors.
    """

    model_config = ConfigDict(hide_input_in_errors=True)

    master_keys: list[str] = Field(
        default_factory=list,
        description="Master API keys for bootstrap operations (MASTER tier)",
        repr=False,
        exclude=True,
    )
    enable_master_key_auth: bool = Field(
        default=True, description="Whether to allow master key authentication"
    )
    audit_master_key_usage: bool = Field(
        default=True, description="Whether to log master key usage for audit"
    )

    @classmethod
    def from_env(
        cls,
        master_keys_env: str = "KORVA_MASTER_KEYS",
        enable_master_key_env: str = "KORVA_ENABLE_MASTER_KEY_AUTH",
        audit_master_key_env: str = "KORVA_AUDIT_MASTER_KEY_USAGE",
    ) -> IAMGatewayConfig:
        """Read the master keys (comma-separated) and the two switches ("true" in any case)."""
        raw = os.environ.get(master_keys_env, "")
        master_keys = [piece.strip() for piece in raw.split(",") if piece.strip()]
        enable = os.environ.get(enable_master_key_env, "true").lower() == "true"
        audit = os.environ.get(audit_master_key_env, "true").lower() == "true"
        return cls(
            master_keys=master_keys,
            enable_master_key_auth=enable,
            audit_master_key_usage=audit,
        )

    def is_master_key(self, key: str) -> bool:
        """Whether master key authentication is enabled and ``key`` is one of the master keys.

        Compares UTF-8 bytes in constant time. Anything but a string is no master key, and an
        empty master key never matches.
        """
        if not self.enable_master_key_auth:
            return False
        if not isinstance(key, str):
            return False
        presented = key.encode("utf-8", "surrogatepass")
        for entry in self.master_keys:
            if not isinstance(entry, str) or not entry:
                continue
            if hmac.compare_digest(presented, entry.encode("utf-8", "surrogatepass")):
                return True
        return False

    def add_master_key(self, key: str) -> None:
        """Append ``key`` to the master keys unless it is empty or already listed."""
        if key and key not in self.master_keys:
            self.master_keys.append(key)

    def remove_master_key(self, key: str) -> bool:
        """Remove the first entry equal to ``key``; return whether one was removed."""
        if key in self.master_keys:
            self.master_keys.remove(key)
            return True
        return False


class ApiKeyConfig(Record):
    """Defaults for API key management."""

    default_expiry_days: int | None = Field(
        default=None, description="Default expiry in days for new keys (None = no expiry)"
    )
    key_prefix: str = Field(default="korva", description="Prefix for generated API keys")
    hash_algorithm: str = Field(default="sha256", description="Algorithm for hashing API keys")
    allow_key_rotation: bool = Field(default=True, description="Whether to allow key rotation")
    max_keys_per_user: int | None = Field(
        default=None, description="Maximum keys per user (None = unlimited)"
    )
    max_keys_per_organization: int | None = Field(
        default=None, description="Maximum keys per organization (None = unlimited)"
    )

    @classmethod
    def from_env(cls, prefix: str = "KORVA_API_KEY_") -> ApiKeyConfig:
        """Read the settings from variables named ``prefix`` + a fixed suffix."""

        def parse_int(key: str) -> int | None:
            value = os.environ.get(f"{prefix}{key}")
            if not value:
                return None
            try:
                return int(value)
            except ValueError:
                return None

        return cls(
            default_expiry_days=parse_int("DEFAULT_EXPIRY_DAYS"),
            key_prefix=os.environ.get(f"{prefix}PREFIX", "korva"),
            hash_algorithm=os.environ.get(f"{prefix}HASH_ALGORITHM", "sha256"),
            allow_key_rotation=os.environ.get(f"{prefix}ALLOW_ROTATION", "true").lower() == "true",
            max_keys_per_user=parse_int("MAX_PER_USER"),
            max_keys_per_organization=parse_int("MAX_PER_ORG"),
        )
