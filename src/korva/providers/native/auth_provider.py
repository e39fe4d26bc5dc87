"""Native authentication and session provider (with the user store that sessions read)."""

from korva.providers.native.config import NativeConfig
from korva.providers.native.mixins.audit import NativeAuditMixin
from korva.providers.native.mixins.auth import NativeAuthMixin
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.session import NativeSessionMixin
from korva.providers.native.mixins.user_store import NativeUserStoreMixin


class NativeAuthProvider(
    NativeBaseMixin,
    NativeAuthMixin,
    NativeSessionMixin,
    NativeUserStoreMixin,
    NativeAuditMixin,
):
    """Local sign-in and sessions; session validation looks users up, so the user-store
    operations come with it."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLAuthProvider = NativeAuthProvider
