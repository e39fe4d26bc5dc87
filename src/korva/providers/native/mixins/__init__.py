"""Capability mixins of the native provider.

A provider class composes them base first, audit last, with the capabilities between in the
order listed here; only the base mixin has a constructor.
"""

from korva.providers.native.mixins.agent import NativeAgentMixin
from korva.providers.native.mixins.api_key import (
    NativeApiKeyMixin,
    ScopeInheritanceError,
    TierValidationError,
)
from korva.providers.native.mixins.audit import NativeAuditMixin
from korva.providers.native.mixins.auth import NativeAuthMixin
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.organization import NativeOrganizationMixin
from korva.providers.native.mixins.partner_registry import NativePartnerRegistryMixin
from korva.providers.native.mixins.session import NativeSessionMixin
from korva.providers.native.mixins.third_party import NativeThirdPartyMixin
from korva.providers.native.mixins.user_store import NativeUserStoreMixin

__all__ = [
    "NativeBaseMixin",
    "NativeAuthMixin",
    "NativeSessionMixin",
    "NativeUserStoreMixin",
    "NativeOrganizationMixin",
    "NativeApiKeyMixin",
    "NativeThirdPartyMixin",
    "NativeAgentMixin",
    "NativePartnerRegistryMixin",
    "NativeAuditMixin",
    "ScopeInheritanceError",
    "TierValidationError",
]
