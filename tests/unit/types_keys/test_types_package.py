import importlib

import korva.core.types as types_pkg

EXPECTED = [
    "User", "Organization", "Role", "Permission", "StandardRole", "AuthToken", "AuthMethod",
    "ExternalIdentity", "SessionInfo", "DPoPProofClaims", "DPoPConfig", "DPoPBoundToken",
    "JWKDict", "DPoPRawClaims", "Result", "AuthenticationResult", "Error", "ErrorCode", "ApiKey",
    "ApiKeyIdentity", "ApiKeyScope", "ApiKeyTier", "KeyBindingMode", "KeyStorageMode",
    "AgentType", "AgentStatus", "AgentIdentity", "AgentRegistration", "PrincipalType",
    "DelegationScope", "DelegationLink", "DelegationChain", "TaskContext", "DelegationToken",
    "DelegationChainLinkDict", "DelegationJWTPayload", "ConstraintValue", "UserCredentials",
    "UserCreateInput", "UserUpdateInput", "OrganizationCreateInput", "OrganizationUpdateInput",
    "PasswordCredentials", "TokenCredentials", "Credentials", "SSOMode", "SSOUserProvisioning",
    "SSOPartner", "SSOPartnerCreate", "PartnerRegistrationResult", "ThirdPartyIntegration",
    "MFAEnrollment", "MFAMethod", "AuditEvent", "AuditEventType", "AuditSeverity",
    "create_login_success_event", "create_login_error_event", "create_account_locked_event",
    "create_permission_denied_event", "create_agent_registered_event",
    "create_delegation_created_event", "create_delegation_denied_event",
]  # fmt: skip

SOURCES = {
    "korva.core.roles.standard": ["StandardRole"],
    "korva.core.types.agent": ["AgentIdentity", "AgentRegistration", "AgentStatus", "AgentType"],
    "korva.core.types.api_key": [
        "ApiKey", "ApiKeyIdentity", "ApiKeyScope", "ApiKeyTier", "KeyBindingMode", "KeyStorageMode",
    ],
    "korva.core.types.audit": [
        "AuditEvent", "AuditEventType", "AuditSeverity", "create_account_locked_event",
        "create_agent_registered_event", "create_delegation_created_event",
        "create_delegation_denied_event", "create_login_error_event",
        "create_login_success_event", "create_permission_denied_event",
    ],
    "korva.core.types.auth": ["AuthMethod", "AuthToken", "ExternalIdentity", "SessionInfo"],
    "korva.core.types.credentials": ["UserCredentials"],
    "korva.core.types.delegation": [
        "ConstraintValue", "DelegationChain", "DelegationChainLinkDict", "DelegationJWTPayload",
        "DelegationLink", "DelegationScope", "DelegationToken", "PrincipalType", "TaskContext",
    ],
    "korva.core.types.dpop": [
        "DPoPBoundToken", "DPoPConfig", "DPoPProofClaims", "DPoPRawClaims", "JWKDict",
    ],
    "korva.core.types.inputs": [
        "Credentials", "OrganizationCreateInput", "OrganizationUpdateInput", "PasswordCredentials",
        "TokenCredentials", "UserCreateInput", "UserUpdateInput",
    ],
    "korva.core.types.mfa": ["MFAEnrollment", "MFAMethod"],
    "korva.core.types.organization": ["Organization"],
    "korva.core.types.permission": ["Permission"],
    "korva.core.types.result": ["AuthenticationResult", "Error", "ErrorCode", "Result"],
    "korva.core.types.role": ["Role"],
    "korva.core.types.sso": [
        "PartnerRegistrationResult", "SSOMode", "SSOPartner", "SSOPartnerCreate",
        "SSOUserProvisioning",
    ],
    "korva.core.types.third_party": ["ThirdPartyIntegration"],
    "korva.core.types.user": ["User"],
}  # fmt: skip


def test_export_list_is_exact():
    assert types_pkg.__all__ == EXPECTED
    assert len(EXPECTED) == len(set(EXPECTED)) == 63
    assert sorted(n for names in SOURCES.values() for n in names) == sorted(EXPECTED)


def test_every_export_is_its_modules_object():
    for module_name, names in SOURCES.items():
        module = importlib.import_module(module_name)
        for name in names:
            assert getattr(types_pkg, name) is getattr(module, name), name


def test_star_import_and_left_out_names():
    namespace: dict = {}
    exec("from korva.core.types import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(EXPECTED)
    assert "create_resource_constraint_denied_event" not in EXPECTED
    assert "SSOPartnerUpdate" not in EXPECTED and "CLEAR_PARTNER_FIELD" not in EXPECTED
