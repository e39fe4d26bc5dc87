"""Contract of stores of users' credentials for outside services."""

from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

from korva.core.types.third_party import ThirdPartyIntegration

__all__ = ["ThirdPartyIntegrationProvider"]


@runtime_checkable
class ThirdPartyIntegrationProvider(Protocol):
    """Keeps encrypted credentials of connected accounts, one selected per user and connector.

    Records carry only a masked preview; the plain credential leaves the provider only
    through `get_decrypted_auth_string`.
    """

    async def store_integration(
        self,
        user_id: str,
        connector: str,
        auth_string: str,
        organization_id: str,
        user_identifier: str,
        scopes: list[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> ThirdPartyIntegration:
        """Store a new integration (selected when it is the user's first at the connector).

        Raises IntegrationAlreadyExistsError.
        """
        ...

    async def get_integrations(
        self, user_id: str, organization_id: str, connector: str | None = None
    ) -> list[ThirdPartyIntegration]:
        """The user's integrations, optionally of one connector."""
        ...

    async def get_integration(
        self, user_id: str, connector: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        """The selected integration of the user at the connector, or None."""
        ...

    async def get_integration_by_user_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        """The user's integration for that account, or None."""
        ...

    async def get_selected_integration(
        self, user_id: str, connector: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        """The selected integration of the user at the connector, or None."""
        ...

    async def set_selected_integration(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> bool:
        """Select the named account; raises IntegrationNotFoundError."""
        ...

    async def has_integration(self, user_id: str, connector: str, organization_id: str) -> bool:
        """Whether the user has an active integration at the connector."""
        ...

    async def get_integrations_by_connector(
        self, connector: str, organization_id: str | None = None
    ) -> list[ThirdPartyIntegration]:
        """Administrative look-up of a connector's integrations (all organizations for None)."""
        ...

    async def update_integration(
        self,
        integration_id: str,
        organization_id: str,
        auth_string: str | None = None,
        scopes: list[str] | None = None,
        metadata: dict[str, Any] | None = None,
        is_active: bool | None = None,
    ) -> ThirdPartyIntegration:
        """Change the given parts (metadata is merged); raises IntegrationNotFoundError."""
        ...

    async def delete_integration(self, integration_id: str, organization_id: str) -> bool:
        """Delete and re-select if needed; raises IntegrationNotFoundError."""
        ...

    async def delete_integration_by_user_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> bool:
        """Delete the account's integration and re-select if needed; raises IntegrationNotFoundError."""
        ...

    async def get_decrypted_auth_string(
        self, integration_id: str, organization_id: str
    ) -> str | None:
        """The plain credential, only for calls to the outside service; None when missing or
        deactivated."""
        ...

    async def health_check(self) -> bool:
        """True when the provider is available."""
        ...
