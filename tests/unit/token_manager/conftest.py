"""Fixtures for the token manager tests; the fakes themselves live in _fakes."""

from __future__ import annotations

from collections.abc import Callable
from datetime import timedelta
from typing import Any

import pytest
from unit.token_manager._fakes import (
    ORG,
    AsyncioWithSleep,
    FakeClock,
    FakeGateway,
    RefreshSource,
    VirtualSleep,
)

from korva.core import token_manager as tm
from korva.core.types.auth import AuthToken


@pytest.fixture
def clock() -> FakeClock:
    return FakeClock()


@pytest.fixture
def sleeper(clock: FakeClock, monkeypatch: pytest.MonkeyPatch) -> VirtualSleep:
    sleep = VirtualSleep(clock)
    monkeypatch.setattr(tm, "asyncio", AsyncioWithSleep(sleep))
    return sleep


@pytest.fixture
def gateway(clock: FakeClock) -> FakeGateway:
    return FakeGateway(clock)


@pytest.fixture
def source(clock: FakeClock) -> RefreshSource:
    return RefreshSource(clock)


@pytest.fixture
def events() -> list[Any]:
    return []


@pytest.fixture
def make_token(clock: FakeClock) -> Callable[..., AuthToken]:
    def make(
        access: str = "initial",
        lifetime: float | None = 3600,
        refresh: str | None = "refresh-0",
        **fields: Any,
    ) -> AuthToken:
        expires = None if lifetime is None else clock.now + timedelta(seconds=lifetime)
        return AuthToken(access_token=access, expires_at=expires, refresh_token=refresh, **fields)

    return make


@pytest.fixture
def make_manager(
    gateway: FakeGateway,
    clock: FakeClock,
    sleeper: VirtualSleep,
    events: list[Any],
) -> Callable[..., tm.TokenManager]:
    def make(**kwargs: Any) -> tm.TokenManager:
        if "config" not in kwargs:
            kwargs["config"] = tm.TokenManagerConfig(**kwargs.pop("cfg", {}))
        kwargs.setdefault("audit_callback", events.append)
        kwargs.setdefault("clock", clock)
        return tm.TokenManager(gateway, ORG, **kwargs)

    return make
