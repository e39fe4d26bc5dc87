"""Native API key provider: service-to-service keys without user management."""

from korva.providers.native.config import NativeConfig
from korva.providers.native.mixins.api_key import NativeApiKeyMixin
from korva.providers.native.mixins.audit import NativeAuditMixin
from korva.providers.native.mixins.base import NativeBaseMixin


class NativeApiKeyProvider(NativeBaseMixin, NativeApiKeyMixin, NativeAuditMixin):
    """API keys from the native store; pairs with `IAMGateway.for_service_auth`."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLApiKeyProvider = NativeApiKeyProvider
