"""The full native provider: every provider protocol but DPoP, from one PostgreSQL store."""

from korva.core.protocols.organization import OrganizationProvider
from korva.providers.native.config import NativeConfig
from korva.providers.native.mixins.agent import NativeAgentMixin
from korva.providers.native.mixins.api_key import NativeApiKeyMixin
from korva.providers.native.mixins.audit import NativeAuditMixin
from korva.providers.native.mixins.auth import NativeAuthMixin
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.organization import NativeOrganizationMixin
from korva.providers.native.mixins.partner_registry import NativePartnerRegistryMixin
from korva.providers.native.mixins.session import NativeSessionMixin
from korva.providers.native.mixins.third_party import NativeThirdPartyMixin
from korva.providers.native.mixins.user_store import NativeUserStoreMixin


class NativeProvider(
    NativeBaseMixin,
    NativeAuthMixin,
    NativeSessionMixin,
    NativeUserStoreMixin,
    NativeOrganizationMixin,
    NativeApiKeyMixin,
    NativeThirdPartyMixin,
    NativeAgentMixin,
    NativePartnerRegistryMixin,
    NativeAuditMixin,
):
    """Authentication, sessions, users, organizations, API keys, third-party integrations,
    agents and the SSO partner registry, with one engine, one table set-up and one audit buffer.

    Hand the same instance to the gateway for every role it fills.
    """

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)

    def _get_organization_provider(self) -> OrganizationProvider | None:
        # Partners are checked against this provider's own organizations.
        return self


PostgreSQLProvider = NativeProvider
