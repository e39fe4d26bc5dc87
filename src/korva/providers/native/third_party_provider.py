"""Native third-party integration provider: outside services' credentials, encrypted at rest."""

from korva.providers.native.config import NativeConfig
from korva.providers.native.mixins.audit import NativeAuditMixin
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.third_party import NativeThirdPartyMixin


class NativeThirdPartyProvider(NativeBaseMixin, NativeThirdPartyMixin, NativeAuditMixin):
    """Third-party credentials from the native store; the configuration needs an encryption key."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLThirdPartyProvider = NativeThirdPartyProvider
