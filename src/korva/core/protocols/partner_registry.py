"""Contract of SSO partner registries for IdP-initiated sign-on."""

from __future__ import annotations

from typing import Protocol, runtime_checkable

from korva.core.types.result import Result
from korva.core.types.sso import (
    PartnerRegistrationResult,
    SSOPartner,
    SSOPartnerCreate,
    SSOPartnerUpdate,
)

__all__ = ["PartnerRegistryProvider"]


@runtime_checkable
class PartnerRegistryProvider(Protocol):
    """Registers SSO partners and verifies their signed sign-on requests."""

    async def register_partner(
        self, partner: SSOPartnerCreate
    ) -> Result[PartnerRegistrationResult]:
        """Register a partner and issue its consumer key and secret (shown this once).

        ORGANIZATION_NOT_FOUND or PARTNER_ALREADY_EXISTS.
        """
        ...

    async def get_partner_by_consumer_key(self, consumer_key: str) -> Result[SSOPartner]:
        """The partner with that consumer key, active or not; PARTNER_NOT_FOUND."""
        ...

    async def validate_partner_signature(
        self,
        consumer_key: str,
        signature: str,
        payload: str,
        timestamp: str,
        tolerance_seconds: int = 300,
        email: str | None = None,
        request_origin: str | None = None,
        source_ip: str | None = None,
    ) -> Result[SSOPartner]:
        """Check partner, time window, signature (constant time) and allowlists, in order."""
        ...

    async def update_partner(
        self, partner_id: str, updates: SSOPartnerUpdate
    ) -> Result[SSOPartner]:
        """Patch the partner; PARTNER_NOT_FOUND, PARTNER_ALREADY_EXISTS or VALIDATION_ERROR."""
        ...

    async def rotate_consumer_secret(
        self, partner_id: str, grace_period_seconds: int | None = None
    ) -> Result[PartnerRegistrationResult]:
        """Issue a new consumer secret; the old one stays valid for the grace period.

        Raises ValueError for a grace period outside 0..604800 seconds.
        """
        ...

    async def deactivate_partner(self, partner_id: str) -> Result[bool]:
        """Deactivate; PARTNER_NOT_FOUND when missing or already inactive."""
        ...

    async def reactivate_partner(self, partner_id: str) -> Result[bool]:
        """Reactivate; PARTNER_NOT_FOUND when missing or already active."""
        ...

    async def list_partners(
        self, organization_id: str | None = None, is_active: bool | None = None
    ) -> Result[list[SSOPartner]]:
        """Partners matching every filter that is not None."""
        ...

    async def health_check(self) -> bool:
        """True when the registry is available."""
        ...
