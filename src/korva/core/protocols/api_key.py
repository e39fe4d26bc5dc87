"""Contract of API key stores."""

from __future__ import annotations

from datetime import datetime
from typing import Any, Protocol, runtime_checkable

from korva.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)
from korva.core.types.result import Result

__all__ = ["ApiKeyProvider"]


@runtime_checkable
class ApiKeyProvider(Protocol):
    """Issues, validates, rotates, revokes and lists API keys of the three tiers.

    No operation takes the caller's identity: whether a caller may act on a key is the
    caller's check. `organization_id` None means no organization filter.
    """

    async def create_api_key(
        self,
        name: str,
        tier: ApiKeyTier = ApiKeyTier.ORGANIZATION,
        organization_id: str | None = None,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        user_id: str | None = None,
        parent_key_id: str | None = None,
        metadata: dict[str, Any] | None = None,
        storage_mode: KeyStorageMode = KeyStorageMode.HASHED,
        binding_mode: KeyBindingMode = KeyBindingMode.BEARER,
        bound_jkt: str | None = None,
    ) -> tuple[ApiKey, str]:
        """Create a key; return the record and the plain key (shown this once).

        Raises ValidationError for broken tier constraints or scopes beyond the parent's,
        ConfigurationError for ENCRYPTED storage without keys or an inconsistent binding.
        """
        ...

    async def validate_api_key(self, key: str) -> ApiKeyIdentity | None:
        """The identity of a valid key; None for an unknown, revoked or expired key."""
        ...

    async def get_api_key(self, key_id: str, organization_id: str | None = None) -> ApiKey | None:
        """The key with that identifier, or None."""
        ...

    async def revoke_api_key(self, key_id: str, organization_id: str | None = None) -> bool:
        """True when an active key was revoked; False when missing or already revoked."""
        ...

    async def rotate_api_key(
        self,
        key_id: str,
        organization_id: str | None = None,
        grace_period_seconds: int | None = None,
    ) -> tuple[ApiKey, str]:
        """Give the key a new plain value; the value it replaces stays valid for the grace
        period, and nothing older. Without a grace period (None or 0) only the new value is
        valid.

        Raises ValueError for a grace period outside 0..604800 seconds or a missing or
        revoked key, ConfigurationError for an ENCRYPTED key without encryption keys.
        """
        ...

    async def retrieve_api_key_secret(
        self, key_id: str, organization_id: str | None = None
    ) -> str | None:
        """The plain value of an active ENCRYPTED key, else None."""
        ...

    async def list_api_keys(
        self,
        organization_id: str | None = None,
        user_id: str | None = None,
        tier: ApiKeyTier | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        """Keys matching every filter that is not None; revoked ones only on request."""
        ...

    def validate_tier_constraints(
        self, tier: ApiKeyTier, organization_id: str | None, user_id: str | None
    ) -> Result[None]:
        """Whether the owners fit the tier; a VALIDATION_ERROR result otherwise."""
        ...

    async def validate_scope_inheritance(
        self,
        parent_key_id: str,
        child_scopes: list[str],
        organization_id: str | None = None,
    ) -> Result[None]:
        """Whether the parent grants every child scope (exact texts, or a parent "*").

        VALIDATION_ERROR with details["invalid_scopes"], or API_KEY_NOT_FOUND.
        """
        ...

    async def get_api_keys_by_tier(
        self,
        tier: ApiKeyTier,
        organization_id: str | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        """Like `list_api_keys` with that tier and organization and no user filter."""
        ...

    async def get_child_keys(
        self, parent_key_id: str, include_revoked: bool = False
    ) -> list[ApiKey]:
        """Keys created under the given key."""
        ...

    async def health_check(self) -> bool:
        """True when the store is available."""
        ...
