import asyncio
import logging
import warnings

import pytest
from support.native import native_config

from korva.core.exceptions import ConfigurationError
from korva.core.gateway import IAMGateway
from korva.core.protocols import (
    AgentProvider,
    ApiKeyProvider,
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
from korva.core.types.result import ErrorCode
from korva.core.types.sso import SSOPartnerCreate
from korva.providers.native import (
    DatabaseAuditHandler,
    NativeAgentMixin,
    NativeAgentProvider,
    NativeApiKeyMixin,
    NativeApiKeyProvider,
    NativeAuditMixin,
    NativeAuthMixin,
    NativeAuthProvider,
    NativeBaseMixin,
    NativeOrganizationMixin,
    NativeOrganizationProvider,
    NativePartnerRegistryMixin,
    NativePartnerRegistryProvider,
    NativeProvider,
    NativeSessionMixin,
    NativeThirdPartyMixin,
    NativeThirdPartyProvider,
    NativeUserStoreMixin,
    NativeUserStoreProvider,
)

from .conftest import SECRET

PROTOCOLS = [
    AuthenticationProvider,
    SessionProvider,
    UserStoreProvider,
    OrganizationProvider,
    ApiKeyProvider,
    ThirdPartyIntegrationProvider,
    AgentProvider,
    PartnerRegistryProvider,
    DPoPProvider,
    FullstackProvider,
]

SINGLE = [
    (NativeAgentProvider, NativeAgentMixin, {AgentProvider}, "agent_provider"),
    (NativeApiKeyProvider, NativeApiKeyMixin, {ApiKeyProvider}, "api_key_provider"),
    (
        NativeOrganizationProvider,
        NativeOrganizationMixin,
        {OrganizationProvider},
        "organization_provider",
    ),
    (
        NativeThirdPartyProvider,
        NativeThirdPartyMixin,
        {ThirdPartyIntegrationProvider},
        "third_party_provider",
    ),
    (NativeUserStoreProvider, NativeUserStoreMixin, {UserStoreProvider}, "user_store_provider"),
    (
        NativePartnerRegistryProvider,
        NativePartnerRegistryMixin,
        {PartnerRegistryProvider},
        "partner_registry_provider",
    ),
]

FULL_MRO = [
    NativeBaseMixin,
    NativeAuthMixin,
    NativeSessionMixin,
    NativeUserStoreMixin,
    NativeOrganizationMixin,
    NativeApiKeyMixin,
    NativeThirdPartyMixin,
    NativeAgentMixin,
    NativePartnerRegistryMixin,
    NativeAuditMixin,
]

UNREACHABLE = "postgresql+asyncpg://nobody@127.0.0.1:1/none"


def _conforms(instance):
    return {p for p in PROTOCOLS if isinstance(instance, p)}


# The stores written in parts: each part follows its store directly in every lookup order, so
# the order among the stores is the same as if each were one class.
PARTS = {
    NativeUserStoreMixin: NativeUserStoreMixin.__mro__[1:-1],
    NativeApiKeyMixin: NativeApiKeyMixin.__mro__[1:-1],
    NativeAuditMixin: NativeAuditMixin.__mro__[1:-1],
}


def _with_parts(*mixins):
    return tuple(klass for mixin in mixins for klass in (mixin, *PARTS.get(mixin, ())))


def test_lookup_orders():
    assert NativeProvider.__mro__ == (NativeProvider, *_with_parts(*FULL_MRO), object)
    assert NativeAuthProvider.__mro__ == (
        NativeAuthProvider,
        *_with_parts(
            NativeBaseMixin,
            NativeAuthMixin,
            NativeSessionMixin,
            NativeUserStoreMixin,
            NativeAuditMixin,
        ),
        object,
    )
    for cls, mixin, _, _ in SINGLE:
        assert cls.__mro__ == (cls, *_with_parts(NativeBaseMixin, mixin, NativeAuditMixin), object)
    for mixin in FULL_MRO:
        if mixin not in PARTS:
            assert mixin.__bases__ == (object,)
    for store, parts in PARTS.items():
        assert len(parts) >= 2 and not set(parts) & set(FULL_MRO)
        # No member is written twice in a store and its parts: the order among them decides
        # nothing.
        members = [n for k in (store, *parts) for n in vars(k) if not n.startswith("__")]
        assert len(members) == len(set(members)), store
        assert all(part.__module__.startswith("korva.providers.native.mixins._") for part in parts)


def test_members_answered_by_the_right_base():
    assert NativeProvider.get_organization is NativeUserStoreMixin.get_organization
    assert NativeProvider._validate_grace_period is NativeApiKeyMixin._validate_grace_period
    assert NativeProvider._get_hasher is NativeBaseMixin._get_hasher
    assert NativeProvider._ensure_tables is NativeBaseMixin._ensure_tables
    assert NativeProvider.provider_type is NativeBaseMixin.provider_type
    # Reading a class's annotations (a run-time protocol check does) leaves an empty
    # `__annotations__` in its namespace: not a member of the class.
    implicit = {
        "__module__",
        "__doc__",
        "__qualname__",
        "__firstlineno__",
        "__static_attributes__",
        "__annotations__",
    }
    assert set(vars(NativeProvider)) - implicit == {"__init__", "_get_organization_provider"}
    for cls, _, _, _ in SINGLE[:-1]:
        assert set(vars(cls)) - implicit == {"__init__"}


def test_construction_needs_no_database_or_loop():
    # Synchronous test: no event loop runs; the address is unreachable.
    config = native_config(UNREACHABLE)
    for cls in (NativeProvider, NativeAuthProvider, *[c for c, *_ in SINGLE]):
        provider = cls(config)
        assert provider.config is config
        assert provider._tables_created is False
        assert (provider.provider_type, provider.provider_id) == ("postgresql", "postgresql")
        assert provider.engine is provider._engine


async def test_unreachable_database_health_is_false(caplog):
    provider = NativeProvider(native_config(UNREACHABLE))
    try:
        with caplog.at_level(logging.ERROR):
            assert await provider.health_check() is False
        assert any("PostgreSQL health check failed: " in r.getMessage() for r in caplog.records)
    finally:
        await provider.close()


@pytest.mark.parametrize("cls", [NativeProvider, NativeAuthProvider, NativeApiKeyProvider])
def test_constructor_refusals(cls):
    with pytest.raises(ConfigurationError, match="^PostgreSQL database_url is required$"):
        cls(native_config(""))
    # The configuration record accepts an empty key in development; the constructor does not.
    with pytest.raises(ConfigurationError, match="^secret_key is required when enable_auth"):
        cls(native_config(UNREACHABLE, secret_key=""))
    cls(native_config(UNREACHABLE, secret_key="", enable_auth_hosting=False))


def test_protocol_conformance():
    config = native_config(
        UNREACHABLE,
        enable_api_key_provider=False,
        enable_third_party_provider=False,
        enable_partner_registry=False,
    )
    full = NativeProvider(config)
    assert _conforms(full) == set(PROTOCOLS) - {DPoPProvider}
    assert isinstance(full, SupportsInitialize)
    assert full._get_organization_provider() is full
    assert _conforms(NativeAuthProvider(config)) == {
        AuthenticationProvider,
        SessionProvider,
        UserStoreProvider,
    }
    for cls, _, protocols, _ in SINGLE:
        instance = cls(config)
        assert _conforms(instance) == protocols, cls
        assert isinstance(instance, SupportsInitialize)
    api_keys = NativeApiKeyProvider(config)
    assert api_keys._get_hasher() is api_keys._get_hasher()  # the base's, not the placeholder


def test_module_aliases_without_warning():
    import importlib

    names = [
        ("provider", "PostgreSQLProvider", NativeProvider),
        ("auth_provider", "PostgreSQLAuthProvider", NativeAuthProvider),
        ("agent_provider", "PostgreSQLAgentProvider", NativeAgentProvider),
        ("api_key_provider", "PostgreSQLApiKeyProvider", NativeApiKeyProvider),
        ("organization_provider", "PostgreSQLOrganizationProvider", NativeOrganizationProvider),
        ("third_party_provider", "PostgreSQLThirdPartyProvider", NativeThirdPartyProvider),
        ("user_store_provider", "PostgreSQLUserStoreProvider", NativeUserStoreProvider),
        (
            "partner_registry_provider",
            "PostgreSQLPartnerRegistryProvider",
            NativePartnerRegistryProvider,
        ),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for module, alias, cls in names:
            assert (
                getattr(importlib.import_module(f"korva.providers.native.{module}"), alias) is cls
            )


def test_audit_handlers():
    on = native_config(UNREACHABLE)
    off = native_config(UNREACHABLE, enable_audit_log=False)
    provider = NativeProvider(on)
    first, second = provider.create_audit_handler(), provider.create_audit_handler()
    assert isinstance(first, DatabaseAuditHandler) and first is not second
    assert NativeProvider(off).create_audit_handler() is None

    shared = NativeProvider(on)
    gateway = IAMGateway(
        auth_provider=shared,
        user_store=shared,
        session_provider=shared,
        organization_provider=shared,
        api_key_provider=shared,
        third_party_provider=shared,
        agent_provider=shared,
        partner_registry=shared,
    )
    assert len(gateway._audit_handlers) == 1
    assert len(IAMGateway.for_service_auth(NativeApiKeyProvider(on))._audit_handlers) == 1
    two = IAMGateway(
        api_key_provider=NativeApiKeyProvider(on), agent_provider=NativeAgentProvider(on)
    )
    assert [type(h) for h in two._audit_handlers] == [DatabaseAuditHandler] * 2
    with pytest.raises(ConfigurationError, match="^At least one provider must be configured"):
        IAMGateway(organization_provider=NativeOrganizationProvider(on))


def test_fullstack_factory_wiring():
    provider = NativeProvider(native_config(UNREACHABLE))
    gateway = IAMGateway.from_fullstack_provider(provider)
    assert gateway.agent_provider is provider and gateway.partner_registry is provider
    assert gateway.api_key_provider is None and gateway.third_party_provider is None


def test_agent_auth_takes_the_agent_providers_secret():
    agents = NativeAgentProvider(native_config(UNREACHABLE))
    gateway = IAMGateway.for_agent_auth(agents, secret_key="")
    assert gateway._resolve_secret_key() == SECRET


async def test_initialize_sets_up_once(config, native_url, closing):
    provider = closing(NativeApiKeyProvider(config))
    seeded = []

    async def seed():
        seeded.append(provider)

    provider._seed_standard_roles = seed
    await provider.initialize()
    await provider.initialize()
    assert provider._tables_created is True and seeded == [provider]
    # Another instance of the same configuration sets up for itself.
    second = closing(NativeApiKeyProvider(config))
    await second.initialize()
    assert second._tables_created is True
    off = closing(NativeApiKeyProvider(native_config(native_url, auto_create_tables=False)))
    await off.initialize()
    assert off._tables_created is False


class _Orgs:
    def __init__(self, answer=None, error=None):
        self.answer, self.error, self.calls = answer, error, []

    async def get_organization(self, organization_id):
        self.calls.append(organization_id)
        if self.error:
            raise self.error
        return self.answer


def _partner(unique, org_id=None):
    return SSOPartnerCreate(partner_name=f"partner-{unique}", org_id=org_id)


async def test_partner_registry_organization_check(config, closing, unique, caplog):
    logger = "korva.providers.native.mixins.partner_registry"
    unchecked = closing(NativePartnerRegistryProvider(config))
    assert unchecked._get_organization_provider() is None
    with caplog.at_level(logging.WARNING, logger=logger):
        assert (await unchecked.register_partner(_partner(unique + "a", "o1"))).is_ok
        assert (await unchecked.register_partner(_partner(unique + "b", "o2"))).is_ok
        assert (await unchecked.register_partner(_partner(unique + "c"))).is_ok
    warned = [r for r in caplog.records if r.name == logger]
    assert len(warned) == 1 and "org_id='o1'" in warned[0].getMessage()

    missing = _Orgs()
    checked = closing(NativePartnerRegistryProvider(config, organization_provider=missing))
    assert checked._get_organization_provider() is missing
    result = await checked.register_partner(_partner(unique + "d", "ghost"))
    assert result.error.code == ErrorCode.ORGANIZATION_NOT_FOUND
    assert result.error.message == "Organization 'ghost' not found"
    assert missing.calls == ["ghost"]
    assert (await checked.register_partner(_partner(unique + "e"))).is_ok
    assert missing.calls == ["ghost"]  # no lookup for a global partner

    found = closing(NativePartnerRegistryProvider(config, _Orgs(answer=object())))
    assert (await found.register_partner(_partner(unique + "f", "o3"))).is_ok
    failing = closing(NativePartnerRegistryProvider(config, _Orgs(error=RuntimeError("down"))))
    with pytest.raises(RuntimeError, match="down"):
        await failing.register_partner(_partner(unique + "g", "o4"))


async def test_full_provider_checks_partner_organizations_itself(config, closing, unique, caplog):
    provider = closing(NativeProvider(config))
    with caplog.at_level(logging.WARNING):
        result = await provider.register_partner(_partner(unique, f"missing-{unique}"))
    assert result.error.code == ErrorCode.ORGANIZATION_NOT_FOUND
    assert result.error.message == f"Organization 'missing-{unique}' not found"
    assert not any("no OrganizationProvider is wired" in r.getMessage() for r in caplog.records)
    assert (await provider.register_partner(_partner(unique + "x", "default"))).is_ok
    listed = await provider.list_partners()
    names = [p.partner_name for p in listed.value]
    assert f"partner-{unique}" not in names and f"partner-{unique}x" in names


async def test_injected_native_organization_store(config, closing, unique):
    orgs = closing(NativeOrganizationProvider(config))
    registry = closing(NativePartnerRegistryProvider(config, organization_provider=orgs))
    assert orgs._tables_created is False
    assert (await registry.register_partner(_partner(unique, "default"))).is_ok
    assert orgs._tables_created is True  # its own set-up, at the first lookup
    missing = await registry.register_partner(_partner(unique + "m", f"none-{unique}"))
    assert missing.error.code == ErrorCode.ORGANIZATION_NOT_FOUND


async def test_close_writes_queued_audit_events(config, native_url):
    from sqlalchemy import text
    from sqlalchemy.ext.asyncio import create_async_engine

    from korva.core.types.audit import create_permission_denied_event

    provider = NativeProvider(config)
    await provider.initialize()
    handler = provider.create_audit_handler()
    marker = f"probe-{id(provider)}"
    handler.handle(create_permission_denied_event(user_id=marker, permission="x"))
    await asyncio.sleep(0)  # let the scheduled enqueue run: the event is now queued
    await provider.close()

    engine = create_async_engine(native_url)
    try:
        async with engine.connect() as conn:
            count = await conn.scalar(
                text("SELECT count(*) FROM korva.audit_events WHERE user_id = :u"), {"u": marker}
            )
    finally:
        await engine.dispose()
    assert count == 1
