"""The native provider: identity data kept in the application's own PostgreSQL database.

Applications import the provider classes and `NativeConfig` from here; the configuration's
`database_url` is a standard PostgreSQL connection string. The former path
`korva.providers.postgresql` and its `PostgreSQL*` names still work, with a deprecation warning.
"""

from korva.providers.native import _database_stack  # noqa: F401  (first: names the extra)
from korva.providers.native.agent_provider import NativeAgentProvider
from korva.providers.native.api_key_provider import NativeApiKeyProvider
from korva.providers.native.audit_handler import DatabaseAuditHandler
from korva.providers.native.auth_provider import NativeAuthProvider
from korva.providers.native.config import NativeConfig
from korva.providers.native.mappers import (
    map_external_identity_model_to_external_identity,
    map_external_identity_to_model_dict,
    map_user_data_to_model_dict,
    map_user_model_to_user,
)
from korva.providers.native.mixins import (
    NativeAgentMixin,
    NativeApiKeyMixin,
    NativeAuditMixin,
    NativeAuthMixin,
    NativeBaseMixin,
    NativeOrganizationMixin,
    NativePartnerRegistryMixin,
    NativeSessionMixin,
    NativeThirdPartyMixin,
    NativeUserStoreMixin,
)
from korva.providers.native.mixins.api_key import ScopeInheritanceError, TierValidationError
from korva.providers.native.models import (
    AgentModel,
    ApiKeyModel,
    AuditEventModel,
    Base,
    ExternalIdentityModel,
    LocalCredentialModel,
    OrganizationModel,
    SessionModel,
    SSOPartnerModel,
    ThirdPartyIntegrationModel,
    UserModel,
    UserOrganizationModel,
)
from korva.providers.native.organization_provider import NativeOrganizationProvider
from korva.providers.native.partner_registry_provider import NativePartnerRegistryProvider
from korva.providers.native.provider import NativeProvider
from korva.providers.native.third_party_provider import NativeThirdPartyProvider
from korva.providers.native.user_store_provider import NativeUserStoreProvider

__all__ = [
    "NativeProvider",
    "NativeConfig",
    "NativeAgentProvider",
    "NativeApiKeyProvider",
    "NativePartnerRegistryProvider",
    "NativeAuthProvider",
    "NativeOrganizationProvider",
    "NativeThirdPartyProvider",
    "NativeUserStoreProvider",
    "ScopeInheritanceError",
    "TierValidationError",
    "Base",
    "UserModel",
    "ExternalIdentityModel",
    "LocalCredentialModel",
    "SessionModel",
    "ApiKeyModel",
    "ThirdPartyIntegrationModel",
    "OrganizationModel",
    "UserOrganizationModel",
    "AgentModel",
    "SSOPartnerModel",
    "AuditEventModel",
    "map_user_model_to_user",
    "map_external_identity_model_to_external_identity",
    "map_user_data_to_model_dict",
    "map_external_identity_to_model_dict",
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
    "DatabaseAuditHandler",
]
