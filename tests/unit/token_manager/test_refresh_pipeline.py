import asyncio

import pytest
from unit.token_manager._fakes import AGENT, ORG, failing

from korva.core.token_manager import RefreshStrategy
from korva.core.types.agent import AgentStatus
from korva.core.types.result import ErrorCode


async def _settle(rounds: int = 5) -> None:
    # Let every ready task run up to its next real suspension point.
    for _ in range(rounds):
        await asyncio.sleep(0)


async def test_fresh_token_served_without_refresh(make_manager, make_token, source, clock):
    token = make_token()
    manager = make_manager(initial_token=token, refresh_callback=source, agent_id=AGENT)
    clock.advance(2699)  # 901 s left of 3600: outside the zone
    result = await manager.get_valid_token()
    assert result.value is token
    assert source.calls == []


@pytest.mark.parametrize(
    ("elapsed", "due"),
    [(2699, False), (2700, True), (3599, True), (3600, True), (4000, True)],
)
async def test_refresh_zone(make_manager, make_token, clock, elapsed, due):
    manager = make_manager(initial_token=make_token())
    clock.advance(elapsed)
    assert manager._should_refresh(manager.current_token) is due


async def test_threshold_ratio_applies(make_manager, make_token, clock):
    manager = make_manager(initial_token=make_token(), cfg={"refresh_threshold_ratio": 0.5})
    clock.advance(1799)
    assert manager._should_refresh(manager.current_token) is False
    clock.advance(1)
    assert manager._should_refresh(manager.current_token) is True


async def test_zero_lifetime_is_due(make_manager, make_token, clock):
    manager = make_manager(initial_token=make_token(lifetime=0))
    assert manager._should_refresh(manager.current_token) is True


async def test_due_token_is_refreshed_and_lifetime_restarts(
    make_manager, make_token, source, clock
):
    manager = make_manager(initial_token=make_token(), refresh_callback=source)
    clock.advance(3000)
    result = await manager.get_valid_token()
    assert result.value.access_token == "new-1"
    assert [(org, prev.access_token) for org, prev in source.calls] == [(ORG, "initial")]
    snapshot = manager.current_token
    assert (snapshot.generation, snapshot.acquired_at) == (1, clock.now)
    assert manager.refresh_count == 1 and manager._generation == 1
    # The new token is served from the cache until it enters its own zone.
    clock.advance(2600)
    assert (await manager.get_valid_token()).value.access_token == "new-1"
    assert len(source.calls) == 1


async def test_token_without_expiry(make_manager, make_token, source, clock):
    manager = make_manager(initial_token=make_token(lifetime=None), refresh_callback=source)
    clock.advance(10**8)
    assert (await manager.get_valid_token()).value.access_token == "initial"
    assert source.calls == []
    assert (await manager.force_refresh()).value.access_token == "new-1"


async def test_expired_token_never_served_when_refresh_fails(
    make_manager, make_token, source, clock
):
    source.script = [failing(ErrorCode.INVALID_TOKEN, "nope")]
    manager = make_manager(initial_token=make_token(), refresh_callback=source)
    clock.advance(3600)
    result = await manager.get_valid_token()
    assert result.is_err and result.error.code is ErrorCode.INVALID_TOKEN


@pytest.mark.parametrize(
    ("token_type", "scheme"), [("Bearer", "Bearer"), ("", "Bearer"), ("DPoP", "DPoP")]
)
async def test_get_headers(make_manager, make_token, token_type, scheme):
    manager = make_manager(initial_token=make_token(access="abc", token_type=token_type))
    assert (await manager.get_headers()).value == {"Authorization": f"{scheme} abc"}


async def test_get_headers_passes_error(make_manager):
    result = await make_manager().get_headers()
    assert result.is_err
    assert result.error.code is ErrorCode.INVALID_TOKEN
    assert result.error.message == "No refresh token available"


class TestDisabled:
    @pytest.fixture
    def manager(self, make_manager, make_token, source):
        return make_manager(
            initial_token=make_token(),
            refresh_callback=source,
            cfg={"refresh_strategy": RefreshStrategy.DISABLED},
        )

    async def test_due_token_served(self, manager, clock, source):
        clock.advance(3599)
        assert (await manager.get_valid_token()).value.access_token == "initial"
        assert source.calls == []

    async def test_expired_token_refused(self, manager, clock, source, events):
        clock.advance(3600)
        result = await manager.get_valid_token()
        assert result.error.code is ErrorCode.SESSION_EXPIRED
        assert result.error.message == (
            "Token needs refreshing but refresh_strategy is DISABLED; call force_refresh()"
        )
        assert events == [] and manager.last_error is None and source.calls == []

    async def test_no_token_refused(self, make_manager):
        manager = make_manager(cfg={"refresh_strategy": RefreshStrategy.DISABLED})
        assert (await manager.get_valid_token()).error.code is ErrorCode.SESSION_EXPIRED

    async def test_force_refresh_works(self, manager):
        assert (await manager.force_refresh()).value.access_token == "new-1"

    async def test_latched_denial_returned(self, manager, gateway, clock):
        manager._agent_id = AGENT
        gateway.agent_provider.status = AgentStatus.SUSPENDED
        await manager.force_refresh()
        result = await manager.get_valid_token()
        assert result.error.code is ErrorCode.AGENT_SUSPENDED
        assert len(gateway.agent_provider.calls) == 1


class TestConcurrency:
    @pytest.mark.parametrize("callers", [2, 5])
    async def test_waiters_share_one_refresh(
        self, make_manager, make_token, source, gateway, clock, callers
    ):
        manager = make_manager(initial_token=make_token(), refresh_callback=source, agent_id=AGENT)
        clock.advance(3000)
        source.gate = asyncio.Event()
        tasks = [asyncio.create_task(manager.get_valid_token()) for _ in range(callers)]
        await source.entered.wait()
        await _settle()
        assert manager._lock.locked()
        source.gate.set()
        results = await asyncio.gather(*tasks)
        assert {r.value.access_token for r in results} == {"new-1"}
        assert len(source.calls) == 1
        assert len(gateway.agent_provider.calls) == 1
        assert manager._generation == 1 and manager.refresh_count == 1

    async def test_forced_burst_collapses(self, make_manager, make_token, source):
        manager = make_manager(initial_token=make_token(), refresh_callback=source)
        source.gate = asyncio.Event()
        tasks = [asyncio.create_task(manager.force_refresh()) for _ in range(3)]
        await source.entered.wait()
        await _settle()
        source.gate.set()
        results = await asyncio.gather(*tasks)
        assert {r.value.access_token for r in results} == {"new-1"}
        assert len(source.calls) == 1

    async def test_failed_refresh_is_redone_by_each_waiter(
        self, make_manager, make_token, source, gateway, clock
    ):
        source.script = [failing(ErrorCode.INVALID_TOKEN), failing(ErrorCode.INVALID_TOKEN)]
        manager = make_manager(initial_token=make_token(), refresh_callback=source, agent_id=AGENT)
        clock.advance(3600)
        source.gate = asyncio.Event()
        tasks = [asyncio.create_task(manager.get_valid_token()) for _ in range(2)]
        await source.entered.wait()
        await _settle()
        source.gate.set()
        results = await asyncio.gather(*tasks)
        assert all(r.error.code is ErrorCode.INVALID_TOKEN for r in results)
        assert len(source.calls) == 2
        assert len(gateway.agent_provider.calls) == 2

    async def test_force_after_observed_install_refreshes_again(
        self, make_manager, make_token, source
    ):
        manager = make_manager(initial_token=make_token(), refresh_callback=source)
        await manager.force_refresh()
        assert (await manager.force_refresh()).value.access_token == "new-2"
        assert manager._generation == 2

    async def test_adopt_skips_expired_peer_token(self, make_manager, make_token, clock):
        manager = make_manager(initial_token=make_token())
        manager._generation = 1
        assert manager._adopt_peer_refresh(0).value.access_token == "initial"
        clock.advance(3600)
        assert manager._adopt_peer_refresh(0) is None


class TestPrincipalGate:
    async def test_no_agent_id_never_looks_up(self, make_manager, make_token, source, gateway):
        gateway.agent_provider = None
        manager = make_manager(initial_token=make_token(), refresh_callback=source)
        assert (await manager.force_refresh()).is_ok

    async def test_lookup_arguments(self, make_manager, make_token, source, gateway):
        manager = make_manager(initial_token=make_token(), refresh_callback=source, agent_id=AGENT)
        await manager.force_refresh()
        assert gateway.agent_provider.calls == [(AGENT, ORG)]

    @pytest.mark.parametrize(
        ("setup", "code", "message"),
        [
            (
                lambda g: setattr(g, "agent_provider", None),
                ErrorCode.NO_AGENT_PROVIDER,
                f"agent_id '{AGENT}' was supplied but the gateway has no agent provider to "
                "verify its status against; refusing to refresh",
            ),
            (
                lambda g: setattr(g.agent_provider, "missing", True),
                ErrorCode.AGENT_NOT_FOUND,
                f"Agent '{AGENT}' no longer exists; refusing to refresh",
            ),
            (
                lambda g: setattr(g.agent_provider, "status", AgentStatus.REVOKED),
                ErrorCode.AGENT_REVOKED,
                f"Agent '{AGENT}' is revoked; refusing to refresh",
            ),
            (
                lambda g: setattr(g.agent_provider, "status", "suspended"),
                ErrorCode.AGENT_SUSPENDED,
                f"Agent '{AGENT}' is suspended; refusing to refresh",
            ),
            (
                lambda g: setattr(g.agent_provider, "status", "retired"),
                ErrorCode.INVALID_STATE,
                f"Agent '{AGENT}' is not active (status=retired); refusing to refresh",
            ),
            (
                lambda g: setattr(g.agent_provider, "raises", RuntimeError("registry down")),
                ErrorCode.PROVIDER_ERROR,
                "registry down",
            ),
        ],
    )
    async def test_gate_denials(
        self, make_manager, make_token, source, gateway, clock, setup, code, message
    ):
        setup(gateway)
        manager = make_manager(initial_token=make_token(), refresh_callback=source, agent_id=AGENT)
        clock.advance(3000)
        result = await manager.get_valid_token()
        assert result.error.code is code
        assert result.error.message == message
        assert source.calls == []
        assert manager.last_error is result.error
        assert manager.current_token.auth_token.access_token == "initial"
        if code is ErrorCode.PROVIDER_ERROR:
            assert result.error.details == {"agent_id": AGENT}
            assert isinstance(result.error.cause, RuntimeError)
        else:
            assert result.error.details == {}

    async def test_suspension_is_retried_then_lifted(
        self, make_manager, make_token, source, gateway, clock
    ):
        agents = gateway.agent_provider
        agents.status = AgentStatus.SUSPENDED
        manager = make_manager(initial_token=make_token(), refresh_callback=source, agent_id=AGENT)
        clock.advance(3000)
        for expected_lookups in (1, 2):
            assert (await manager.get_valid_token()).error.code is ErrorCode.AGENT_SUSPENDED
            assert len(agents.calls) == expected_lookups
        agents.status = AgentStatus.ACTIVE
        assert (await manager.get_valid_token()).value.access_token == "new-1"
        assert manager._denial is None

    async def test_lifted_suspension_refreshes_even_a_fresh_token(
        self, make_manager, make_token, source, gateway
    ):
        agents = gateway.agent_provider
        agents.status = AgentStatus.SUSPENDED
        manager = make_manager(initial_token=make_token(), refresh_callback=source, agent_id=AGENT)
        assert (await manager.force_refresh()).is_err
        # The cached token is still fresh, but a standing denial stops it being served.
        assert (await manager.get_valid_token()).error.code is ErrorCode.AGENT_SUSPENDED
        agents.status = AgentStatus.ACTIVE
        assert (await manager.get_valid_token()).value.access_token == "new-1"

    async def test_revocation_is_terminal(self, make_manager, make_token, source, gateway, clock):
        agents = gateway.agent_provider
        agents.status = AgentStatus.REVOKED
        manager = make_manager(initial_token=make_token(), refresh_callback=source, agent_id=AGENT)
        clock.advance(3000)
        first = await manager.get_valid_token()
        assert first.error.code is ErrorCode.AGENT_REVOKED
        agents.status = AgentStatus.ACTIVE
        for call in (manager.get_valid_token, manager.force_refresh, manager.get_headers):
            assert (await call()).error is first.error
        assert len(agents.calls) == 1 and source.calls == []

    async def test_revoked_while_fresh_keeps_serving_until_due(
        self, make_manager, make_token, source, gateway, clock
    ):
        manager = make_manager(initial_token=make_token(), refresh_callback=source, agent_id=AGENT)
        gateway.agent_provider.status = AgentStatus.REVOKED
        assert (await manager.get_valid_token()).value.access_token == "initial"
        clock.advance(3000)
        assert (await manager.get_valid_token()).error.code is ErrorCode.AGENT_REVOKED
