import pytest
from support.gateway_fakes import (
    AuditingMemoryProvider,
    BareProvider,
    FakeDPoPProvider,
    LifecycleProvider,
    RecordingAuditHandler,
)

from korva.core.gateway import AuditConfig, IAMGateway

ROLES = (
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


def calls(log, operation):
    return [name for name, op in log if op == operation]


@pytest.fixture
def log():
    return []


@pytest.fixture
def every_role(log):
    """A gateway with a distinct lifecycle provider in each of the nine roles."""
    return IAMGateway(**{role: LifecycleProvider(role, log) for role in ROLES})


# ------------------------------------------------------------------------ health


async def test_health_check_reports_each_role_but_the_partner_registry(every_role, log):
    result = await every_role.health_check()
    assert result.is_ok
    assert list(result.value) == list(ROLES[:-1])
    assert all(result.value.values())
    assert calls(log, "health_check") == list(ROLES[:-1])


async def test_health_check_of_a_fullstack_provider():
    provider = AuditingMemoryProvider()
    checks = []
    original = provider.health_check

    async def counted():
        checks.append(1)
        return await original()

    provider.health_check = counted
    gateway = IAMGateway.from_fullstack_provider(provider)
    result = await gateway.health_check()
    assert result.value == {
        "auth_provider": True,
        "user_store": True,
        "session_provider": True,
        "organization_provider": True,
        "agent_provider": True,
    }
    assert len(checks) == 5  # once per role
    provider.healthy = False
    assert not any((await gateway.health_check()).value.values())


async def test_health_check_failures_are_false(log):
    gateway = IAMGateway(
        auth_provider=LifecycleProvider("a", log, health_error=RuntimeError("down")),
        user_store=LifecycleProvider("u", log, healthy=False),
        api_key_provider=LifecycleProvider("k", log),
        dpop_provider=FakeDPoPProvider(),  # has no health check at all
    )
    result = await gateway.health_check()
    assert result.value == {
        "auth_provider": False,
        "user_store": False,
        "api_key_provider": True,
        "dpop_provider": False,
    }


async def test_health_check_with_only_a_partner_registry(log):
    result = await IAMGateway(partner_registry=LifecycleProvider("p", log)).health_check()
    assert result.is_ok and result.value == {}
    assert log == [("p", "create_audit_handler")]


async def test_health_check_passes_the_answer_unchanged():
    class Odd(BareProvider):
        async def health_check(self):
            return "degraded"

    assert (await IAMGateway(user_store=Odd()).health_check()).value == {"user_store": "degraded"}


# ------------------------------------------------------------------------ initialize


async def test_initialize_each_distinct_provider_once_in_role_order(every_role, log):
    await every_role.initialize()
    assert calls(log, "initialize") == list(ROLES)
    await every_role.initialize()
    assert calls(log, "initialize") == list(ROLES) * 2  # nothing remembers the first call


async def test_initialize_a_fullstack_provider_once():
    provider = AuditingMemoryProvider()
    await IAMGateway.from_fullstack_provider(provider).initialize()
    assert provider.initialize_calls == 1


async def test_initialize_skips_providers_without_it(log):
    bare = BareProvider("bare", log)
    gateway = IAMGateway(auth_provider=bare, user_store=LifecycleProvider("u", log))
    await gateway.initialize()
    assert calls(log, "initialize") == ["u"]


async def test_initialize_stops_at_the_first_failure(log):
    class Failing(LifecycleProvider):
        async def initialize(self):
            await super().initialize()
            raise RuntimeError("migration failed")

    gateway = IAMGateway(
        auth_provider=LifecycleProvider("a", log),
        user_store=Failing("u", log),
        agent_provider=LifecycleProvider("g", log),
    )
    with pytest.raises(RuntimeError, match="migration failed"):
        await gateway.initialize()
    assert calls(log, "initialize") == ["a", "u"]


# ------------------------------------------------------------------------ close


async def test_close_each_distinct_provider_once(log):
    shared = LifecycleProvider("shared", log)
    twin_a, twin_b = LifecycleProvider("twin", log), LifecycleProvider("twin", log)
    gateway = IAMGateway(
        auth_provider=shared,
        user_store=shared,
        session_provider=twin_a,
        api_key_provider=twin_b,
        partner_registry=shared,
    )
    await gateway.close()
    assert calls(log, "close") == ["shared", "twin", "twin"]


async def test_close_skips_providers_without_it(log):
    gateway = IAMGateway(
        auth_provider=BareProvider("b", log), user_store=LifecycleProvider("u", log)
    )
    await gateway.close()
    assert calls(log, "close") == ["u"]


async def test_close_reaches_every_provider_and_raises_the_first_error(log, caplog):
    first, second = RuntimeError("flush failed"), OSError("socket gone")
    gateway = IAMGateway(
        auth_provider=LifecycleProvider("a", log, close_error=first),
        user_store=LifecycleProvider("u", log),
        agent_provider=LifecycleProvider("g", log, close_error=second),
        partner_registry=LifecycleProvider("p", log),
    )
    with pytest.raises(RuntimeError) as info:
        await gateway.close()
    assert info.value is first
    assert calls(log, "close") == ["a", "u", "g", "p"]
    assert [r.getMessage() for r in caplog.records] == [
        "Error closing provider LifecycleProvider",
        "Error closing provider LifecycleProvider",
    ]


async def test_close_leaves_audit_handlers_open():
    closed = []

    class Handler(RecordingAuditHandler):
        def close(self):
            closed.append(self)

    gateway = IAMGateway(user_store="s", audit_config=AuditConfig(handlers=[Handler()]))
    await gateway.close()
    assert closed == []


async def test_providers_are_still_called_after_close(log):
    gateway = IAMGateway(user_store=LifecycleProvider("u", log))
    await gateway.close()
    await gateway.close()
    assert (await gateway.health_check()).value == {"user_store": True}
    assert calls(log, "close") == ["u", "u"]
