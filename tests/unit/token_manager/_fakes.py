"""Fakes for the token manager tests: a settable clock, a virtual sleep, a gateway with an agent
provider, and a scripted refresh source. Nothing here waits on real time."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta
from typing import Any

from korva.core.types.agent import AgentStatus
from korva.core.types.auth import AuthToken
from korva.core.types.result import ErrorCode, Result

START = datetime(2025, 1, 1, 12, 0, 0, tzinfo=UTC)
ORG = "org-1"
AGENT = "agent:one"

_real_sleep = asyncio.sleep


class FakeClock:
    def __init__(self, now: datetime = START) -> None:
        self.now = now

    def __call__(self) -> datetime:
        return self.now

    def advance(self, seconds: float) -> None:
        self.now += timedelta(seconds=seconds)


class VirtualSleep:
    """Stands in for asyncio.sleep inside the token manager module.

    Free-running (the default), a sleep advances the clock by its delay and yields once. Held,
    each sleep parks until the test calls `wake`, which advances the clock by that delay.
    """

    def __init__(self, clock: FakeClock) -> None:
        self.clock = clock
        self.delays: list[float] = []
        self.hold = False
        self._parked: asyncio.Queue[tuple[float, asyncio.Future[None]]] = asyncio.Queue()
        self._current: tuple[float, asyncio.Future[None]] | None = None

    async def __call__(self, delay: float) -> None:
        self.delays.append(delay)
        if not self.hold:
            self.clock.advance(delay)
            await _real_sleep(0)
            return
        future: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        self._parked.put_nowait((delay, future))
        await future

    async def sleeping(self, watch: asyncio.Task[Any] | None = None) -> float | None:
        """Wait until a sleep is parked; None when the watched task ended first."""
        getter = asyncio.ensure_future(self._parked.get())
        waiting: set[asyncio.Future[Any]] = {getter}
        if watch is not None:
            waiting.add(watch)
        await asyncio.wait(waiting, return_when=asyncio.FIRST_COMPLETED)
        if not getter.done():
            getter.cancel()
            return None
        self._current = getter.result()
        return self._current[0]

    def wake(self) -> None:
        assert self._current is not None, "no parked sleep"
        delay, future = self._current
        self._current = None
        self.clock.advance(delay)
        future.set_result(None)


class AsyncioWithSleep:
    def __init__(self, sleep: VirtualSleep) -> None:
        self.sleep = sleep

    def __getattr__(self, name: str) -> Any:
        return getattr(asyncio, name)


@dataclass
class Agent:
    id: str
    status: Any


class FakeAgentProvider:
    def __init__(self) -> None:
        self.status: Any = AgentStatus.ACTIVE
        self.missing = False
        self.raises: Exception | None = None
        self.calls: list[tuple[Any, ...]] = []

    async def get_agent(self, agent_id: str, organization_id: str | None) -> Agent | None:
        self.calls.append((agent_id, organization_id))
        if self.raises is not None:
            raise self.raises
        if self.missing:
            return None
        return Agent(id=agent_id, status=self.status)


class FakeGateway:
    """Has only what the manager reads: `agent_provider` and `refresh_session`."""

    def __init__(self, clock: FakeClock) -> None:
        self.clock = clock
        self.agent_provider: FakeAgentProvider | None = FakeAgentProvider()
        self.refresh_calls: list[tuple[Any, ...]] = []
        self.script: list[Any] = []
        self._issued = 0

    async def refresh_session(self, refresh_token: str, organization_id: str) -> Result[AuthToken]:
        self.refresh_calls.append((refresh_token, organization_id))
        if self.script:
            outcome = self.script.pop(0)
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome
        self._issued += 1
        return Result.ok(
            AuthToken(
                access_token=f"gw-{self._issued}",
                expires_at=self.clock.now + timedelta(hours=1),
                refresh_token=f"gw-refresh-{self._issued}",
            )
        )


class RefreshSource:
    """A refresh callback. Plays `script` (Results, AuthTokens or exceptions) in order, then
    issues fresh one-hour tokens. With `gate` set it parks until the gate opens."""

    def __init__(self, clock: FakeClock) -> None:
        self.clock = clock
        self.calls: list[tuple[Any, ...]] = []
        self.script: list[Any] = []
        self.scope: str | None = None
        self.gate: asyncio.Event | None = None
        self.entered = asyncio.Event()
        self._issued = 0

    async def __call__(self, organization_id: str, previous: AuthToken | None) -> Any:
        self.calls.append((organization_id, previous))
        self.entered.set()
        if self.gate is not None:
            await self.gate.wait()
        if self.script:
            outcome = self.script.pop(0)
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome if isinstance(outcome, Result) else Result.ok(outcome)
        self._issued += 1
        return Result.ok(
            AuthToken(
                access_token=f"new-{self._issued}",
                expires_at=self.clock.now + timedelta(hours=1),
                refresh_token=f"refresh-{self._issued}",
                scope=self.scope,
            )
        )


def failing(code: ErrorCode = ErrorCode.PROVIDER_ERROR, message: str = "boom") -> Result[Any]:
    return Result.err_from_code(code, message)
