import asyncio
import logging

import pytest
from unit.token_manager._fakes import AGENT, failing

from korva.core.token_manager import RefreshStrategy
from korva.core.types.agent import AgentStatus
from korva.core.types.result import ErrorCode

LOGGER = "korva.core.token_manager"
BACKGROUND = {"refresh_strategy": RefreshStrategy.BACKGROUND}


async def _settle(rounds: int = 5) -> None:
    for _ in range(rounds):
        await asyncio.sleep(0)


def _messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


@pytest.fixture
def held(sleeper):
    sleeper.hold = True
    return sleeper


async def test_on_demand_adds_no_loop(make_manager, caplog):
    manager = make_manager()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        async with manager.auto_refresh_context() as entered:
            assert entered is manager
            assert manager.is_background_refresh_running is False
            assert manager._background_task is None
    assert caplog.records == []


async def test_disabled_warns_on_every_entry(make_manager, caplog):
    manager = make_manager(cfg={"refresh_strategy": RefreshStrategy.DISABLED})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        async with manager.auto_refresh_context():
            async with manager.auto_refresh_context():
                assert manager._background_task is None
    assert (
        _messages(caplog, logging.WARNING)
        == ["auto_refresh_context is a no-op: refresh_strategy is DISABLED"] * 2
    )
    assert manager._background_depth == 0


async def test_nested_blocks_share_one_task(make_manager, make_token, held):
    manager = make_manager(initial_token=make_token(), cfg=BACKGROUND)
    async with manager.auto_refresh_context():
        task = manager._background_task
        assert manager.is_background_refresh_running
        async with manager.auto_refresh_context():
            assert manager._background_task is task
            assert manager._background_depth == 2
        assert manager.is_background_refresh_running
        assert not task.done()
    assert task.cancelled()
    assert manager.is_background_refresh_running is False
    assert manager._background_task is None and manager._background_depth == 0


async def test_first_check_one_interval_after_entry(make_manager, make_token, source, held, clock):
    manager = make_manager(
        initial_token=make_token(),
        refresh_callback=source,
        cfg=BACKGROUND | {"check_interval_seconds": 30},
    )
    clock.advance(3000)  # already due at entry
    async with manager.auto_refresh_context():
        task = manager._background_task
        assert await held.sleeping(task) == 30
        assert source.calls == []
        held.wake()
        assert await held.sleeping(task) == 30
        assert len(source.calls) == 1
        assert manager.current_token.auth_token.access_token == "new-1"
        assert manager.current_token.acquired_at == clock.now


async def test_fresh_token_left_alone(make_manager, make_token, source, held):
    manager = make_manager(initial_token=make_token(), refresh_callback=source, cfg=BACKGROUND)
    async with manager.auto_refresh_context():
        task = manager._background_task
        for _ in range(3):
            await held.sleeping(task)
            held.wake()
        await held.sleeping(task)
    assert source.calls == []  # 90 s of a one-hour token: never in the zone


async def test_background_refreshes_without_a_token_and_under_denial(
    make_manager, source, gateway, held
):
    agents = gateway.agent_provider
    agents.status = AgentStatus.SUSPENDED
    manager = make_manager(refresh_callback=source, agent_id=AGENT, cfg=BACKGROUND)
    async with manager.auto_refresh_context():
        task = manager._background_task
        await held.sleeping(task)
        held.wake()
        await held.sleeping(task)
        assert manager._denial.code is ErrorCode.AGENT_SUSPENDED
        agents.status = AgentStatus.ACTIVE
        held.wake()
        await held.sleeping(task)
        assert manager._denial is None
        assert manager.current_token.auth_token.access_token == "new-1"
    assert len(agents.calls) == 2


async def test_failed_background_refresh_logs_and_continues(make_manager, source, held, caplog):
    source.script = [failing(ErrorCode.INVALID_TOKEN, "refresh refused")]
    manager = make_manager(refresh_callback=source, cfg=BACKGROUND)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        async with manager.auto_refresh_context():
            task = manager._background_task
            await held.sleeping(task)
            held.wake()
            await held.sleeping(task)
            assert _messages(caplog, logging.WARNING) == [
                "Background refresh failed: refresh refused"
            ]
            held.wake()
            await held.sleeping(task)
    assert manager.current_token.auth_token.access_token == "new-1"


async def test_terminal_denial_ends_loop(
    make_manager, make_token, source, gateway, held, clock, caplog
):
    gateway.agent_provider.status = AgentStatus.REVOKED
    manager = make_manager(
        initial_token=make_token(), refresh_callback=source, agent_id=AGENT, cfg=BACKGROUND
    )
    clock.advance(3000)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        async with manager.auto_refresh_context():
            task = manager._background_task
            await held.sleeping(task)
            held.wake()
            await held.sleeping(task)  # the refresh latched the revocation
            held.wake()
            assert await held.sleeping(task) is None
            assert task.done() and not task.cancelled()
            assert manager.is_background_refresh_running is False
    assert _messages(caplog, logging.WARNING)[-1] == (
        "Background refresh stopping: token manager is in a terminal denied state"
    )
    assert len(gateway.agent_provider.calls) == 1


async def test_new_nested_entry_restarts_a_finished_loop(make_manager, held):
    manager = make_manager(cfg=BACKGROUND)
    async with manager.auto_refresh_context():
        first = manager._background_task
        manager._terminal = True
        await held.sleeping(first)
        held.wake()
        await first
        async with manager.auto_refresh_context():
            assert manager._background_task is not first
            assert manager.is_background_refresh_running


async def test_unexpected_error_in_cycle_is_logged(
    make_manager, make_token, source, held, clock, caplog
):
    manager = make_manager(initial_token=make_token(), refresh_callback=source, cfg=BACKGROUND)
    real_now = manager._now
    failures = [RuntimeError("clock broke")]

    def flaky_clock():
        if failures:
            raise failures.pop()
        return real_now()

    with caplog.at_level(logging.ERROR, logger=LOGGER):
        async with manager.auto_refresh_context():
            task = manager._background_task
            await held.sleeping(task)
            manager._now = flaky_clock
            held.wake()
            assert await held.sleeping(task) == 30
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.getMessage() == "Unexpected error in background refresh loop; continuing"
    assert record.exc_info[0] is RuntimeError


async def test_caller_adopts_background_refresh(make_manager, make_token, source, held, clock):
    manager = make_manager(initial_token=make_token(), refresh_callback=source, cfg=BACKGROUND)
    clock.advance(3000)
    source.gate = asyncio.Event()
    async with manager.auto_refresh_context():
        await held.sleeping(manager._background_task)
        held.wake()
        await source.entered.wait()
        caller = asyncio.create_task(manager.get_valid_token())
        await _settle()
        source.gate.set()
        assert (await caller).value.access_token == "new-1"
    assert len(source.calls) == 1


async def test_block_exception_propagates_unchanged(make_manager, held):
    manager = make_manager(cfg=BACKGROUND)
    error = ValueError("work failed")
    with pytest.raises(ValueError) as raised:
        async with manager.auto_refresh_context():
            task = manager._background_task
            await held.sleeping(task)
            raise error
    assert raised.value is error
    assert task.cancelled() and manager._background_task is None


async def test_block_cancellation_propagates_unchanged(make_manager, held):
    manager = make_manager(cfg=BACKGROUND)
    inner, outer = [], []
    started = asyncio.Event()

    async def worker():
        try:
            async with manager.auto_refresh_context():
                await held.sleeping(manager._background_task)
                started.set()
                try:
                    await asyncio.Event().wait()
                except asyncio.CancelledError as exc:
                    inner.append(exc)
                    raise
        except asyncio.CancelledError as exc:
            outer.append(exc)
            raise

    work = asyncio.create_task(worker())
    await started.wait()
    background = manager._background_task
    work.cancel()
    with pytest.raises(asyncio.CancelledError):
        await work
    assert outer[0] is inner[0]
    assert background.cancelled() and manager._background_task is None


async def test_stopping_keeps_the_callers_own_cancellation(make_manager, held):
    """A caller cancelled while the loop winds down stays cancelled."""
    entered, winding_down = asyncio.Event(), asyncio.Event()
    reached_after_block = []

    async def slow_to_stop(organization_id, previous):
        entered.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            winding_down.set()
            await asyncio.Event().wait()
        raise AssertionError("unreachable")

    manager = make_manager(refresh_callback=slow_to_stop, cfg=BACKGROUND)

    async def worker():
        async with manager.auto_refresh_context():
            await held.sleeping(manager._background_task)
            held.wake()
            await entered.wait()
        reached_after_block.append(True)

    work = asyncio.create_task(worker())
    await winding_down.wait()  # the block has ended and is waiting for the loop to stop
    await _settle()
    work.cancel()
    with pytest.raises(asyncio.CancelledError):
        await work
    assert work.cancelled()
    assert reached_after_block == []
    assert manager._background_task is None and manager._background_depth == 0
