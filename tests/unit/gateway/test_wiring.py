import logging
from types import SimpleNamespace

import pytest
from support.gateway_fakes import (
    ORG,
    AuditingMemoryProvider,
    BareProvider,
    FailingAuditHandler,
    FakeDPoPProvider,
    LifecycleProvider,
    PartnerRegistryStub,
    RecordingAuditHandler,
)
from support.memory_provider import MemoryProvider

from korva.core.audit_context import clear_audit_context, set_audit_context
from korva.core.audit_handlers import CallbackAuditHandler
from korva.core.exceptions import ConfigurationError
from korva.core.gateway import AuditConfig, IAMGateway
from korva.core.types.audit import AuditEvent, AuditEventType

NO_PROVIDER = (
    "At least one provider must be configured: auth_provider, user_store, api_key_provider, "
    "agent_provider, or partner_registry"
)
NO_STORE_FOR_JIT = "user_store must be configured when JIT provisioning is enabled"
NO_SECRET = (
    "No secret_key configured. Provide secret_key to IAMGateway, or use a session/agent "
    "provider whose config exposes secret_key."
)
ACCESSORS = (
    "auth_provider",
    "user_store",
    "session_provider",
    "organization_provider",
    "api_key_provider",
    "third_party_provider",
    "dpop_provider",
    "agent_provider",
    "partner_registry",
)


@pytest.fixture(autouse=True)
def _no_audit_context():
    clear_audit_context()
    yield
    clear_audit_context()


# ------------------------------------------------------------------------ configuration


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({}, NO_PROVIDER),
        ({"session_provider": "p"}, NO_PROVIDER),
        ({"organization_provider": "p"}, NO_PROVIDER),
        ({"third_party_provider": "p"}, NO_PROVIDER),
        ({"dpop_provider": "p"}, NO_PROVIDER),
        ({"enable_jit_provisioning": True}, NO_PROVIDER),
        ({"auth_provider": "p", "enable_jit_provisioning": True}, NO_STORE_FOR_JIT),
    ],
)
def test_rejected_combinations(kwargs, message):
    with pytest.raises(ConfigurationError) as info:
        IAMGateway(**kwargs)
    assert str(info.value) == message
    assert info.value.error_code == "configuration_error"


@pytest.mark.parametrize(
    "kwargs",
    [
        {"auth_provider": "p"},
        {"user_store": "p"},
        {"api_key_provider": "p"},
        {"agent_provider": "p"},
        {"partner_registry": "p"},
        {"auth_provider": "p", "user_store": "s", "enable_jit_provisioning": True},
    ],
)
def test_accepted_combinations(kwargs):
    gateway = IAMGateway(**kwargs)
    for name in ACCESSORS:
        assert getattr(gateway, name) == kwargs.get(name)


def test_constructor_takes_all_arguments_positionally():
    validator = object()
    gateway = IAMGateway(*"abcdefghi", True, AuditConfig(), "secret", validator)
    assert [getattr(gateway, name) for name in ACCESSORS] == list("abcdefghi")
    assert gateway._enable_jit_provisioning is True
    assert gateway._secret_key == "secret"
    assert gateway._resource_constraint_validator is validator


def test_accessors_are_read_only():
    gateway = IAMGateway(user_store="s")
    with pytest.raises(AttributeError):
        gateway.user_store = "other"


def test_wiring_runs_before_the_combination_is_rejected():
    log = []
    with pytest.raises(ConfigurationError):
        IAMGateway(session_provider=LifecycleProvider("s", log))
    assert log == [("s", "create_audit_handler")]


# ------------------------------------------------------------------------ factories


def test_for_service_auth():
    gateway = IAMGateway.for_service_auth("keys")
    assert gateway.api_key_provider == "keys"
    assert all(getattr(gateway, n) is None for n in ACCESSORS if n != "api_key_provider")


def test_for_agent_auth():
    validator = object()
    gateway = IAMGateway.for_agent_auth("agents", "s3cret", "keys", validator)
    assert (gateway.agent_provider, gateway.api_key_provider) == ("agents", "keys")
    assert gateway._secret_key == "s3cret"
    assert gateway._resource_constraint_validator is validator
    assert gateway._resolve_secret_key() == "s3cret"


def test_factories_build_the_subclass_they_are_called_on():
    class MyGateway(IAMGateway):
        pass

    assert type(MyGateway.for_service_auth("k")) is MyGateway
    assert type(MyGateway.for_agent_auth("a", "s")) is MyGateway
    assert type(MyGateway.from_fullstack_provider(MemoryProvider())) is MyGateway


def test_from_fullstack_provider_fills_the_core_roles():
    provider = MemoryProvider()
    dpop = FakeDPoPProvider()
    gateway = IAMGateway.from_fullstack_provider(
        provider, enable_jit_provisioning=True, dpop_provider=dpop
    )
    for name in ("auth_provider", "user_store", "session_provider", "organization_provider"):
        assert getattr(gateway, name) is provider
    # The memory provider has every agent operation but is not taken as API key provider.
    assert gateway.agent_provider is provider
    assert gateway.api_key_provider is None
    assert gateway.partner_registry is None
    assert gateway.third_party_provider is None
    assert gateway.dpop_provider is dpop
    assert gateway._enable_jit_provisioning is True
    assert gateway._secret_key is None


class _WithSubProviders(MemoryProvider):
    def __init__(self, **attributes):
        super().__init__()
        for name, value in attributes.items():
            setattr(self, name, value)


@pytest.mark.parametrize(
    ("attributes", "agent", "keys", "partners"),
    [
        ({"agent_provider": "agents"}, "agents", None, None),
        ({"agent_provider": None}, "self", None, None),
        ({"api_key_provider": "keys", "partner_registry": "partners"}, "self", "keys", "partners"),
    ],
)
def test_from_fullstack_provider_takes_sub_providers(attributes, agent, keys, partners):
    provider = _WithSubProviders(**attributes)
    gateway = IAMGateway.from_fullstack_provider(provider)
    assert gateway.agent_provider is (provider if agent == "self" else agent)
    assert gateway.api_key_provider == keys
    assert gateway.partner_registry == partners


def test_from_fullstack_provider_without_agent_operations():
    provider = BareProvider()
    gateway = IAMGateway.from_fullstack_provider(provider)
    assert gateway.agent_provider is None and gateway.partner_registry is None


def test_from_fullstack_provider_takes_a_partner_registry_by_shape():
    provider = PartnerRegistryStub()
    assert IAMGateway.from_fullstack_provider(provider).partner_registry is provider


# ------------------------------------------------------------------------ audit wiring


def test_one_provider_in_several_roles_gives_one_handler():
    provider = AuditingMemoryProvider()
    gateway = IAMGateway.from_fullstack_provider(provider)
    assert gateway._audit_handlers == [provider.audit]
    assert provider.handler_requests == 1
    assert gateway._audit_callback is None


def test_distinct_providers_each_contribute_in_role_order():
    first, second = RecordingAuditHandler(), RecordingAuditHandler()
    log = []
    gateway = IAMGateway(
        auth_provider=LifecycleProvider("a", log, handler=first),
        user_store=BareProvider(),
        agent_provider=LifecycleProvider("b", log, handler=second),
        partner_registry=LifecycleProvider("c", log, handler=None),
    )
    assert gateway._audit_handlers == [first, second]
    assert [entry for entry in log if entry[1] == "create_audit_handler"] == [
        ("a", "create_audit_handler"),
        ("b", "create_audit_handler"),
        ("c", "create_audit_handler"),
    ]


def test_explicit_empty_config_turns_auto_wiring_off():
    provider = AuditingMemoryProvider()
    gateway = IAMGateway(user_store=provider, audit_config=AuditConfig(handlers=[]))
    assert gateway._audit_handlers == []
    assert provider.handler_requests == 0


def test_config_handlers_then_callback():
    handler = RecordingAuditHandler()

    def callback(event):
        return None

    config = AuditConfig(callback=callback, handlers=[handler])
    gateway = IAMGateway(user_store=AuditingMemoryProvider(), audit_config=config)
    assert gateway._audit_handlers[0] is handler
    assert isinstance(gateway._audit_handlers[1], CallbackAuditHandler)
    assert len(gateway._audit_handlers) == 2
    assert gateway._audit_callback is callback
    # Later changes to the record do not reach the gateway.
    config.handlers.append(RecordingAuditHandler())
    assert len(gateway._audit_handlers) == 2


def test_audit_config_defaults():
    first, second = AuditConfig(), AuditConfig()
    assert first.callback is None and first.handlers == []
    assert first.handlers is not second.handlers
    positional = AuditConfig(print, ["h"])
    assert (positional.callback, positional.handlers) == (print, ["h"])


def test_callback_receives_events():
    received = []
    gateway = IAMGateway(user_store="s", audit_config=AuditConfig(callback=received.append))
    event = AuditEvent(event_type=AuditEventType.LOGOUT)
    gateway._emit_audit_event(event)
    assert received == [event]


def test_failing_handler_factory_is_skipped(caplog):
    handler = RecordingAuditHandler()
    with caplog.at_level(logging.ERROR, logger="korva.core.gateway"):
        gateway = IAMGateway(
            auth_provider=LifecycleProvider("a", handler_error=RuntimeError("boom")),
            user_store=LifecycleProvider("b", handler=handler),
        )
    assert gateway._audit_handlers == [handler]
    [record] = caplog.records
    assert record.getMessage() == (
        "Failed to build audit handler from provider LifecycleProvider; "
        "skipping auto-wire for this provider"
    )
    assert record.exc_info is not None


# ------------------------------------------------------------------------ emission


def _emit(gateway, **fields):
    event = AuditEvent(event_type=AuditEventType.LOGOUT, **fields)
    gateway._emit_audit_event(event)
    return event


@pytest.mark.parametrize(
    ("own", "context", "expected"),
    [
        ({}, ("10.0.0.1", "ua/1"), ("10.0.0.1", "ua/1")),
        ({"ip_address": "192.0.2.9"}, ("10.0.0.1", "ua/1"), ("192.0.2.9", "ua/1")),
        ({"ip_address": "", "user_agent": ""}, ("10.0.0.1", "ua/1"), ("", "")),
        ({}, (None, "ua/1"), (None, "ua/1")),
        ({}, None, (None, None)),
    ],
)
def test_emission_fills_client_from_audit_context(own, context, expected):
    first, second = RecordingAuditHandler(), RecordingAuditHandler()
    gateway = IAMGateway(user_store="s", audit_config=AuditConfig(handlers=[first, second]))
    if context is not None:
        set_audit_context(*context)
    event = _emit(gateway, **own)
    assert (event.ip_address, event.user_agent) == expected
    assert first.events == [event] and second.events[0] is event


def test_failing_handler_does_not_stop_delivery(caplog):
    second = RecordingAuditHandler()
    gateway = IAMGateway(
        user_store="s", audit_config=AuditConfig(handlers=[FailingAuditHandler(), second])
    )
    with caplog.at_level(logging.ERROR, logger="korva.core.gateway"):
        event = _emit(gateway)
    assert second.events == [event]
    [record] = caplog.records
    assert record.getMessage() == "Error in audit handler FailingAuditHandler"
    assert record.exc_info is not None


async def test_failing_handler_leaves_the_operation_result_unchanged(provider):
    gateway = IAMGateway(
        user_store=provider,
        session_provider=provider,
        audit_config=AuditConfig(handlers=[FailingAuditHandler()]),
    )
    user = provider.add_user(ORG, "a@example.com")
    token = await provider.create_session(user, ORG)
    result = await gateway.logout(token.access_token, ORG, user_id=user.id)
    assert result.is_ok


# ------------------------------------------------------------------------ signing secret


def _with_config(secret):
    return SimpleNamespace(config=SimpleNamespace(secret_key=secret))


@pytest.mark.parametrize(
    ("explicit", "session_secret", "agent_secret", "expected"),
    [
        ("explicit", "session", "agent", "explicit"),
        ("", "session", "agent", "session"),
        (None, None, "agent", "agent"),
        (None, "", "agent", "agent"),
        (None, 1234, "agent", "agent"),
    ],
)
def test_secret_resolution_order(explicit, session_secret, agent_secret, expected):
    gateway = IAMGateway(
        session_provider=_with_config(session_secret),
        agent_provider=_with_config(agent_secret),
        secret_key=explicit,
    )
    assert gateway._resolve_secret_key() == expected


@pytest.mark.parametrize(
    "kwargs",
    [
        {"agent_provider": SimpleNamespace()},
        {"agent_provider": SimpleNamespace(config=None)},
        {"agent_provider": SimpleNamespace(config=SimpleNamespace())},
        {"agent_provider": _with_config(""), "secret_key": ""},
        {"user_store": _with_config("not-a-source")},
    ],
)
def test_secret_resolution_without_a_source(kwargs):
    gateway = IAMGateway(**kwargs)
    with pytest.raises(ConfigurationError) as info:
        gateway._resolve_secret_key()
    assert str(info.value) == NO_SECRET


def test_secret_is_resolved_afresh_on_every_call():
    session = _with_config("first")
    gateway = IAMGateway(session_provider=session, user_store="s")
    assert gateway._resolve_secret_key() == "first"
    session.config.secret_key = "second"
    assert gateway._resolve_secret_key() == "second"
