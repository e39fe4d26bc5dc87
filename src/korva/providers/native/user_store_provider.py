"""Native user store provider: users, roles and permissions where another service signs in."""

from korva.providers.native.config import NativeConfig
from korva.providers.native.mixins.audit import NativeAuditMixin
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.user_store import NativeUserStoreMixin


class NativeUserStoreProvider(NativeBaseMixin, NativeUserStoreMixin, NativeAuditMixin):
    """Users, roles, permissions and linked identities from the native store."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLUserStoreProvider = NativeUserStoreProvider
