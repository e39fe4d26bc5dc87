"""Native organization provider: organizations and memberships, nothing else."""

from korva.providers.native.config import NativeConfig
from korva.providers.native.mixins.audit import NativeAuditMixin
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.organization import NativeOrganizationMixin


class NativeOrganizationProvider(NativeBaseMixin, NativeOrganizationMixin, NativeAuditMixin):
    """Organizations and memberships from the native store."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLOrganizationProvider = NativeOrganizationProvider
