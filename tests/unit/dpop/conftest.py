"""A controllable clock for the DPoP engine's modules (wall clock and monotonic clock)."""

from __future__ import annotations

import time
from dataclasses import dataclass, field

import pytest

import korva.dpop.nonce
import korva.dpop.proof_handler
import korva.dpop.replay
import korva.dpop.state
import korva.dpop.store
import korva.dpop.validator


@dataclass
class Clock:
    wall: float = field(default_factory=lambda: float(int(time.time())))
    mono: float = 1000.0

    def time(self) -> float:
        return self.wall

    def monotonic(self) -> float:
        return self.mono

    def advance(self, seconds: float) -> None:
        self.wall += seconds
        self.mono += seconds


@pytest.fixture
def clock(monkeypatch: pytest.MonkeyPatch) -> Clock:
    c = Clock()
    for module in (
        korva.dpop.validator,
        korva.dpop.proof_handler,
        korva.dpop.nonce,
        korva.dpop.replay,
        korva.dpop.state,
        korva.dpop.store,
    ):
        monkeypatch.setattr(module, "time", c)
    return c
