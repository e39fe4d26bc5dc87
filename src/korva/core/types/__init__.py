"""Core records of korva, gathered under one name for applications.

Modules of the library import each record from its own module, never through this package.
"""

from korva.core.roles.standard import StandardRole
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from korva.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyScope,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)
from korva.core.types.audit import (
    AuditEvent,
    AuditEventType,
    AuditSeverity,
    create_account_locked_event,
    create_agent_registered_event,
    create_delegation_created_event,
    create_delegation_denied_event,
    create_login_error_event,
    create_login_success_event,
    create_permission_denied_event,
)
from korva.core.types.auth import AuthMethod, AuthToken, ExternalIdentity, SessionInfo
from korva.core.types.credentials import UserCredentials
from korva.core.types.delegation import (
    ConstraintValue,
    DelegationChain,
    DelegationChainLinkDict,
    DelegationJWTPayload,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from korva.core.types.dpop import (
    DPoPBoundToken,
    DPoPConfig,
    DPoPProofClaims,
    DPoPRawClaims,
    JWKDict,
)
from korva.core.types.inputs import (
    Credentials,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    TokenCredentials,
    UserCreateInput,
    UserUpdateInput,
)
from korva.core.types.mfa import MFAEnrollment, MFAMethod
from korva.core.types.organization import Organization
from korva.core.types.permission import Permission
from korva.core.types.result import AuthenticationResult, Error, ErrorCode, Result
from korva.core.types.role import Role
from korva.core.types.sso import (
    PartnerRegistrationResult,
    SSOMode,
    SSOPartner,
    SSOPartnerCreate,
    SSOUserProvisioning,
)
from korva.core.types.third_party import ThirdPartyIntegration
from korva.core.types.user import User

__all__ = [
    "User",
    "Organization",
    "Role",
    "Permission",
    "StandardRole",
    "AuthToken",
    "AuthMethod",
    "ExternalIdentity",
    "SessionInfo",
    "DPoPProofClaims",
    "DPoPConfig",
    "DPoPBoundToken",
    "JWKDict",
    "DPoPRawClaims",
    "Result",
    "AuthenticationResult",
    "Error",
    "ErrorCode",
    "ApiKey",
    "ApiKeyIdentity",
    "ApiKeyScope",
    "ApiKeyTier",
    "KeyBindingMode",
    "KeyStorageMode",
    "AgentType",
    "AgentStatus",
    "AgentIdentity",
    "AgentRegistration",
    "PrincipalType",
    "DelegationScope",
    "DelegationLink",
    "DelegationChain",
    "TaskContext",
    "DelegationToken",
    "DelegationChainLinkDict",
    "DelegationJWTPayload",
    "ConstraintValue",
    "UserCredentials",
    "UserCreateInput",
    "UserUpdateInput",
    "OrganizationCreateInput",
    "OrganizationUpdateInput",
    "PasswordCredentials",
    "TokenCredentials",
    "Credentials",
    "SSOMode",
    "SSOUserProvisioning",
    "SSOPartner",
    "SSOPartnerCreate",
    "PartnerRegistrationResult",
    "ThirdPartyIntegration",
    "MFAEnrollment",
    "MFAMethod",
    "AuditEvent",
    "AuditEventType",
    "AuditSeverity",
    "create_login_success_event",
    "create_login_error_event",
    "create_account_locked_event",
    "create_permission_denied_event",
    "create_agent_registered_event",
    "create_delegation_created_event",
    "create_delegation_denied_event",
]
