"""Native SSO partner registry provider, checking partners' organizations through an injected
organization provider."""

from korva.core.protocols.organization import OrganizationProvider
from korva.providers.native.config import NativeConfig
from korva.providers.native.mixins.audit import NativeAuditMixin
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.partner_registry import NativePartnerRegistryMixin


class NativePartnerRegistryProvider(NativeBaseMixin, NativePartnerRegistryMixin, NativeAuditMixin):
    """SSO partners from the native store.

    Partner rows hold no database reference to an organization, so the injected organization
    provider (native or the application's own) is the only existence check a partner's
    organization gets; without one, registrations with an organization go through unchecked.
    """

    def __init__(
        self, config: NativeConfig, organization_provider: OrganizationProvider | None = None
    ) -> None:
        super().__init__(config)
        self._injected_organization_provider = organization_provider

    def _get_organization_provider(self) -> OrganizationProvider | None:
        return self._injected_organization_provider


PostgreSQLPartnerRegistryProvider = NativePartnerRegistryProvider
