"""API keys: storage and binding modes, ownership tiers, stored key records and identities.

A tier says who owns a key, never what it may do: capabilities come from the key's scopes alone.
"""

import logging
from datetime import UTC, datetime
from enum import StrEnum
from typing import Any

from pydantic import Field

from korva.core._record import Record
from korva.core.scope_utils import is_permitted
from korva.core.types._attenuation import may_hand_down

__all__ = [
    "KeyStorageMode",
    "KeyBindingMode",
    "ApiKeyScope",
    "ApiKeyTier",
    "ApiKey",
    "ApiKeyIdentity",
]

logger = logging.getLogger(__name__)


class KeyStorageMode(StrEnum):
    """Whether the plain key can be read back after creation."""

    HASHED = "hashed"
    ENCRYPTED = "encrypted"


class KeyBindingMode(StrEnum):
    """How a key is bound to its caller (proof of possession)."""

    BEARER = "bearer"
    DPOP = "dpop"
    SIGNATURE = "signature"  # reserved: HTTP Message Signatures, not implemented
    MTLS = "mtls"  # reserved: mutual-TLS client certificates, not implemented


class ApiKeyScope(StrEnum):
    """Common scope names; key scopes are free strings and are not limited to these."""

    READ = "read"
    WRITE = "write"
    DELETE = "delete"
    ADMIN = "admin"


class ApiKeyTier(StrEnum):
    """Ownership tier of a key."""

    PLATFORM = "platform"
    ORGANIZATION = "organization"
    PERSONAL = "personal"

    def can_create_tier(self, target_tier: "ApiKeyTier") -> bool:
        """Whether, as far as tiers go, a key of this tier may create a key of `target_tier`."""
        creatable = _CREATABLE_TIERS.get(self.value, ())
        return any(target_tier == tier for tier in creatable)

    @property
    def requires_organization_id(self) -> bool:
        return self in (ApiKeyTier.ORGANIZATION, ApiKeyTier.PERSONAL)

    @property
    def requires_user_id(self) -> bool:
        return self is ApiKeyTier.PERSONAL

    @property
    def forbids_user_id(self) -> bool:
        return self in (ApiKeyTier.PLATFORM, ApiKeyTier.ORGANIZATION)

    @property
    def forbids_organization_id(self) -> bool:
        return self is ApiKeyTier.PLATFORM


# A personal key creates no keys at all, not even another personal key.
_CREATABLE_TIERS: dict[str, tuple[ApiKeyTier, ...]] = {
    "platform": (ApiKeyTier.PLATFORM, ApiKeyTier.ORGANIZATION, ApiKeyTier.PERSONAL),
    "organization": (ApiKeyTier.ORGANIZATION, ApiKeyTier.PERSONAL),
    "personal": (),
}


def _now_utc_reached(expires_at: datetime) -> bool:
    # A naive expiry is read as UTC rather than failing the comparison.
    if expires_at.tzinfo is None or expires_at.utcoffset() is None:
        expires_at = expires_at.replace(tzinfo=UTC)
    return datetime.now(UTC) >= expires_at


class ApiKey(Record):
    """A stored API key as a provider returns it; holds only a preview, never the key."""

    id: str
    name: str
    key_preview: str
    tier: ApiKeyTier = ApiKeyTier.ORGANIZATION
    scopes: list[str] = Field(default_factory=list)
    organization_id: str | None = None
    user_id: str | None = None
    parent_key_id: str | None = None
    is_active: bool = True
    expires_at: datetime | None = None
    created_at: datetime | None = None
    last_used_at: datetime | None = None
    revoked_at: datetime | None = None
    created_by: str | None = None
    storage_mode: KeyStorageMode = KeyStorageMode.HASHED
    is_retrievable: bool = Field(
        default=False,
        description="Whether the plain key can be retrieved via retrieve_api_key_secret()",
    )
    binding_mode: KeyBindingMode = KeyBindingMode.BEARER
    bound_jkt: str | None = Field(
        default=None,
        description="JWK SHA-256 Thumbprint (RFC 7638) the key is bound to (DPoP/SIGNATURE modes)",
    )
    metadata: dict[str, Any] = Field(default_factory=dict)

    def is_expired(self) -> bool:
        """Whether the expiry has come: from its exact instant on, the key is refused."""
        if self.expires_at is None:
            return False
        return _now_utc_reached(self.expires_at)

    def has_scope(self, scope: str) -> bool:
        return is_permitted(self.scopes, scope)

    def validate_tier_constraints(self) -> tuple[bool, str | None]:
        """Check the owner fields against the tier's rules; the first failing rule decides."""
        tier = self.tier
        label = tier.value
        if tier.requires_organization_id and self.organization_id is None:
            return False, f"Tier '{label}' requires organization_id"
        if tier.forbids_organization_id and self.organization_id is not None:
            return False, f"Tier '{label}' forbids organization_id"
        if tier.requires_user_id and self.user_id is None:
            return False, f"Tier '{label}' requires user_id"
        if tier.forbids_user_id and self.user_id is not None:
            return False, f"Tier '{label}' forbids user_id"
        return True, None

    def can_create_child_with_scopes(self, child_scopes: list[str]) -> bool:
        """Whether every scope asked for a child key stays within this key's scopes."""
        return all(may_hand_down(self.scopes, scope) for scope in child_scopes)


class ApiKeyIdentity(Record):
    """What authorization needs of a key that its provider has already accepted."""

    api_key_id: str
    name: str
    tier: ApiKeyTier = ApiKeyTier.ORGANIZATION
    scopes: list[str] = Field(default_factory=list)
    organization_id: str | None = None
    user_id: str | None = None
    parent_key_id: str | None = None
    binding_mode: KeyBindingMode = KeyBindingMode.BEARER
    bound_jkt: str | None = None

    @property
    def requires_proof(self) -> bool:
        """Whether the key is sender-constrained and needs a proof of possession."""
        return self.binding_mode != KeyBindingMode.BEARER

    def has_scope(self, scope: str) -> bool:
        return is_permitted(self.scopes, scope)

    def has_any_scope(self, scopes: list[str]) -> bool:
        return any(self.has_scope(scope) for scope in scopes)

    def is_platform_tier(self) -> bool:
        return self.tier == ApiKeyTier.PLATFORM

    def is_organization_tier(self) -> bool:
        return self.tier == ApiKeyTier.ORGANIZATION

    def is_personal_tier(self) -> bool:
        return self.tier == ApiKeyTier.PERSONAL

    def can_create_keys(self) -> bool:
        # A personal key never creates keys, whatever its scopes.
        return self.has_scope("keys:create") and self.tier != ApiKeyTier.PERSONAL

    def can_create_tier(self, target_tier: ApiKeyTier) -> bool:
        if not self.has_scope("keys:create"):
            return False
        return self.tier.can_create_tier(target_tier)
