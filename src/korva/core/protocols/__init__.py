"""Provider protocols: the contracts through which the gateway calls providers."""

from __future__ import annotations

from typing import Protocol, runtime_checkable

from korva.core.protocols.agent import AgentProvider
from korva.core.protocols.api_key import ApiKeyProvider
from korva.core.protocols.audit import AuditHandler
from korva.core.protocols.authentication import AuthenticationProvider
from korva.core.protocols.dpop import DPoPProvider
from korva.core.protocols.organization import OrganizationProvider
from korva.core.protocols.partner_registry import PartnerRegistryProvider
from korva.core.protocols.session import SessionProvider
from korva.core.protocols.third_party import ThirdPartyIntegrationProvider
from korva.core.protocols.user_store import UserStoreProvider

__all__ = [
    "AuthenticationProvider",
    "SessionProvider",
    "UserStoreProvider",
    "OrganizationProvider",
    "ApiKeyProvider",
    "ThirdPartyIntegrationProvider",
    "DPoPProvider",
    "AgentProvider",
    "PartnerRegistryProvider",
    "FullstackProvider",
    "SupportsInitialize",
    "AuditHandler",
]


@runtime_checkable
class SupportsInitialize(Protocol):
    """Capability of providers that prepare their resources eagerly at start-up."""

    async def initialize(self) -> None:
        """Initialise the provider's resources (for example its database schema)."""
        ...


@runtime_checkable
class FullstackProvider(
    AuthenticationProvider,
    SessionProvider,
    UserStoreProvider,
    OrganizationProvider,
    Protocol,
):
    """One provider serving as authentication provider, session provider, user store and
    organization provider at once."""
