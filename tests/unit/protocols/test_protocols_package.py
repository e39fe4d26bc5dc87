"""The protocols package: exports, run-time checks by member name, and the contract bodies."""

from __future__ import annotations

import inspect
import sys
import types

import pytest
from support.memory_provider import MemoryProvider

import korva.core.protocols as protocols
from korva.core.protocols import (
    AgentProvider,
    ApiKeyProvider,
    AuditHandler,
    AuthenticationProvider,
    DPoPProvider,
    FullstackProvider,
    OrganizationProvider,
    PartnerRegistryProvider,
    SessionProvider,
    SupportsInitialize,
    ThirdPartyIntegrationProvider,
    UserStoreProvider,
)

AUTHENTICATION = (
    "provider_type",
    "provider_id",
    "authenticate",
    "validate_token",
    "revoke_token",
    "is_mfa_required",
    "is_mfa_enabled",
    "get_mfa_enrollments",
    "enroll_mfa",
    "verify_mfa_enrollment",
    "remove_mfa_enrollment",
    "create_mfa_challenge",
    "verify_mfa_challenge",
    "generate_backup_codes",
    "verify_backup_code",
    "health_check",
)
SESSION = (
    "create_session",
    "validate_session",
    "refresh_session",
    "revoke_session",
    "revoke_all_sessions",
    "get_active_sessions",
    "health_check",
)
USER_STORE = (
    "get_user_by_id",
    "get_user_by_email",
    "get_user_by_external_identity",
    "create_user",
    "create_user_with_password",
    "update_user",
    "delete_user",
    "list_users",
    "search_users",
    "link_external_identity",
    "unlink_external_identity",
    "set_user_password",
    "verify_user_password",
    "get_user_roles",
    "assign_role",
    "remove_role",
    "get_user_permissions",
    "check_permission",
    "create_role",
    "get_role",
    "list_roles",
    "update_role",
    "delete_role",
    "get_organization",
    "get_user_organizations",
    "health_check",
)
ORGANIZATION = (
    "create_organization",
    "update_organization",
    "delete_organization",
    "get_organization",
    "get_organization_by_slug",
    "list_organizations",
    "add_user_to_organization",
    "remove_user_from_organization",
    "get_organization_members",
    "set_user_organization_role",
    "health_check",
)
API_KEY = (
    "create_api_key",
    "validate_api_key",
    "get_api_key",
    "revoke_api_key",
    "rotate_api_key",
    "retrieve_api_key_secret",
    "list_api_keys",
    "validate_tier_constraints",
    "validate_scope_inheritance",
    "get_api_keys_by_tier",
    "get_child_keys",
    "health_check",
)
AGENT = (
    "register_agent",
    "get_agent",
    "revoke_agent",
    "suspend_agent",
    "reactivate_agent",
    "list_agents",
    "create_delegation_token",
    "validate_delegation_token",
    "health_check",
)
DPOP = ("validate_dpop_proof", "validate_token_binding", "generate_nonce", "validate_nonce")
PARTNER_REGISTRY = (
    "register_partner",
    "get_partner_by_consumer_key",
    "validate_partner_signature",
    "update_partner",
    "rotate_consumer_secret",
    "deactivate_partner",
    "reactivate_partner",
    "list_partners",
    "health_check",
)
THIRD_PARTY = (
    "store_integration",
    "get_integrations",
    "get_integration",
    "get_integration_by_user_identifier",
    "get_selected_integration",
    "set_selected_integration",
    "has_integration",
    "get_integrations_by_connector",
    "update_integration",
    "delete_integration",
    "delete_integration_by_user_identifier",
    "get_decrypted_auth_string",
    "health_check",
)
FULLSTACK = tuple(dict.fromkeys(AUTHENTICATION + SESSION + USER_STORE + ORGANIZATION))

CONTRACTS = {
    AuthenticationProvider: AUTHENTICATION,
    SessionProvider: SESSION,
    UserStoreProvider: USER_STORE,
    OrganizationProvider: ORGANIZATION,
    ApiKeyProvider: API_KEY,
    AgentProvider: AGENT,
    DPoPProvider: DPOP,
    PartnerRegistryProvider: PARTNER_REGISTRY,
    ThirdPartyIntegrationProvider: THIRD_PARTY,
    FullstackProvider: FULLSTACK,
    SupportsInitialize: ("initialize",),
}
MEMORY_CONTRACTS = (
    AuthenticationProvider,
    SessionProvider,
    UserStoreProvider,
    OrganizationProvider,
    ApiKeyProvider,
    AgentProvider,
    FullstackProvider,
    SupportsInitialize,
)


def _shaped(names) -> types.SimpleNamespace:
    # Any attribute value passes: the check looks at names only.
    return types.SimpleNamespace(**dict.fromkeys(names, 0))


def test_exports_exactly_twelve_names_in_order():
    assert protocols.__all__ == [
        "AuthenticationProvider",
        "SessionProvider",
        "UserStoreProvider",
        "OrganizationProvider",
        "ApiKeyProvider",
        "ThirdPartyIntegrationProvider",
        "DPoPProvider",
        "AgentProvider",
        "PartnerRegistryProvider",
        "FullstackProvider",
        "SupportsInitialize",
        "AuditHandler",
    ]
    assert all(hasattr(protocols, name) for name in protocols.__all__)


def test_package_loads_its_ten_contract_modules():
    for name in (
        "agent",
        "api_key",
        "audit",
        "authentication",
        "dpop",
        "organization",
        "partner_registry",
        "session",
        "third_party",
        "user_store",
    ):
        assert f"korva.core.protocols.{name}" in sys.modules
    assert sys.modules["korva.core.protocols.agent"].__all__ == ["AgentProvider"]
    assert sys.modules["korva.core.protocols.partner_registry"].__all__ == [
        "PartnerRegistryProvider"
    ]


@pytest.mark.parametrize("contract", CONTRACTS, ids=lambda c: c.__name__)
def test_members_are_exactly_the_contract(contract):
    assert contract.__protocol_attrs__ == set(CONTRACTS[contract])
    assert len(FULLSTACK) == 56


@pytest.mark.parametrize(
    ("contract", "missing"),
    [(c, m) for c, names in CONTRACTS.items() for m in names],
    ids=lambda v: v.__name__ if isinstance(v, type) else v,
)
def test_run_time_check_by_name_and_each_member_is_needed(contract, missing):
    names = CONTRACTS[contract]
    assert isinstance(_shaped(names), contract)
    assert not isinstance(_shaped(n for n in names if n != missing), contract)


def test_member_order_follows_the_declarations():
    declared = [n for n in vars(AuthenticationProvider) if n in AUTHENTICATION]
    assert declared == list(AUTHENTICATION)
    declared = [n for n in vars(UserStoreProvider) if n in USER_STORE]
    assert declared == list(USER_STORE)


def test_audit_handler_is_a_base_class_not_a_protocol():
    assert AuditHandler is sys.modules["korva.core.protocols.audit"].AuditHandler
    assert not getattr(AuditHandler, "_is_protocol", False)


def test_fullstack_takes_shared_members_from_the_earlier_base():
    assert FullstackProvider.health_check is AuthenticationProvider.health_check
    assert FullstackProvider.get_organization is UserStoreProvider.get_organization
    assert FullstackProvider.create_user_with_password is (
        UserStoreProvider.create_user_with_password
    )


# ---------------------------------------------------------------- contract bodies


@pytest.mark.parametrize("contract", CONTRACTS, ids=lambda c: c.__name__)
async def test_contract_bodies_do_nothing(contract):
    bare = type("Bare", (contract,), {})()
    for name in CONTRACTS[contract]:
        if name == "create_user_with_password":
            continue  # the one default with behaviour
        member = getattr(bare, name)
        if name in ("provider_type", "provider_id"):
            assert member is None
        elif name == "validate_tier_constraints":
            assert member("platform", None, None) is None
        else:
            assert inspect.iscoroutinefunction(member), name
            params = [
                p for p in inspect.signature(member).parameters.values() if p.default is p.empty
            ]
            kwargs = {p.name: None for p in params if p.kind is p.KEYWORD_ONLY}
            args = [None for p in params if p.kind is not p.KEYWORD_ONLY]
            assert await member(*args, **kwargs) is None


def test_only_agent_of_create_delegation_token_is_keyword_only():
    for contract, names in CONTRACTS.items():
        for name in names:
            member = getattr(contract, name)
            if isinstance(member, property):
                continue
            kinds = {p.name: p.kind for p in inspect.signature(member).parameters.values()}
            keyword_only = [n for n, k in kinds.items() if k is inspect.Parameter.KEYWORD_ONLY]
            expected = ["agent"] if name == "create_delegation_token" else []
            assert keyword_only == expected, (contract.__name__, name)


def test_only_the_multi_factor_operations_take_their_arguments_by_position_only():
    # Providers name these parameters as they like (the native provider's placeholders begin
    # with an underscore): a type checker matches them by position and refuses a keyword call.
    multi_factor = AUTHENTICATION[5:15]
    assert multi_factor[0] == "is_mfa_required" and multi_factor[-1] == "verify_backup_code"
    for contract, names in CONTRACTS.items():
        for name in names:
            member = getattr(contract, name)
            if isinstance(member, property):
                continue
            params = list(inspect.signature(member).parameters.values())[1:]
            positional_only = [p.name for p in params if p.kind is p.POSITIONAL_ONLY]
            expected = [p.name for p in params] if name in multi_factor else []
            assert positional_only == expected, (contract.__name__, name)


def test_documented_defaults():
    def defaults(func):
        return {
            p.name: p.default
            for p in inspect.signature(func).parameters.values()
            if p.default is not p.empty
        }

    assert defaults(AuthenticationProvider.create_mfa_challenge) == {"method": None}
    assert defaults(AuthenticationProvider.generate_backup_codes) == {"count": 10}
    assert defaults(UserStoreProvider.list_users) == {"offset": 0, "limit": 100}
    assert defaults(UserStoreProvider.search_users) == {"limit": 100}
    assert defaults(UserStoreProvider.check_permission) == {"resource_id": None}
    assert defaults(OrganizationProvider.list_organizations) == {"offset": 0, "limit": 100}
    assert defaults(OrganizationProvider.add_user_to_organization) == {"role": None}
    assert defaults(ApiKeyProvider.create_api_key) == {
        "tier": "organization",
        "organization_id": None,
        "scopes": None,
        "expires_at": None,
        "user_id": None,
        "parent_key_id": None,
        "metadata": None,
        "storage_mode": "hashed",
        "binding_mode": "bearer",
        "bound_jkt": None,
    }
    assert defaults(PartnerRegistryProvider.validate_partner_signature)["tolerance_seconds"] == 300
    assert not inspect.iscoroutinefunction(ApiKeyProvider.validate_tier_constraints)
    assert "caller_id" not in defaults(UserStoreProvider.assign_role)


# ---------------------------------------------------------------- the in-memory provider


@pytest.mark.parametrize("contract", MEMORY_CONTRACTS, ids=lambda c: c.__name__)
def test_memory_provider_satisfies_by_shape(contract):
    provider = MemoryProvider()
    assert isinstance(provider, contract)
    assert contract not in type(provider).__mro__


@pytest.mark.parametrize("contract", MEMORY_CONTRACTS, ids=lambda c: c.__name__)
def test_memory_provider_matches_each_signature(contract):
    """Parameter names, kinds, defaults and asynchrony are all part of each contract."""
    for name in CONTRACTS[contract]:
        declared = inspect.getattr_static(contract, name)
        implemented = inspect.getattr_static(MemoryProvider, name)
        if isinstance(declared, property):
            assert isinstance(implemented, property), name
            continue
        assert inspect.iscoroutinefunction(implemented) == inspect.iscoroutinefunction(declared), (
            name
        )
        want = [
            (p.name, p.kind, p.default) for p in inspect.signature(declared).parameters.values()
        ]
        got = [
            (p.name, p.kind, p.default) for p in inspect.signature(implemented).parameters.values()
        ]
        assert got == want, name


def test_supports_initialize_needs_only_the_member():
    class OnlyInit:
        async def initialize(self) -> None:
            pass

    assert isinstance(OnlyInit(), SupportsInitialize)
    assert not isinstance(object(), SupportsInitialize)
