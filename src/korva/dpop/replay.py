"""Replay detection for DPoP proofs by their `jti` claim, kept in process memory.

An identifier is remembered for `ttl` seconds after it was first accepted (monotonic clock),
and at least for the `min_ttl` its caller asks for. The cache lives in the engine behind its own
lock: of several concurrent calls with one identifier exactly one is accepted.
"""

import math
import time

from korva._engine import DPoPReplayCache

DEFAULT_CACHE_TTL = 600
DEFAULT_MAX_SIZE = 100000


class ReplayCache:
    """Accepts each proof identifier once; a full cache refuses every new one."""

    def __init__(self, ttl: int = DEFAULT_CACHE_TTL, max_size: int = DEFAULT_MAX_SIZE) -> None:
        # Both are read at every check, so a change applies to identifiers already stored.
        self.ttl = ttl
        self.max_size = max_size
        self._cache = DPoPReplayCache()

    @property
    def _seen(self) -> dict[str, float]:
        """A copy of the cache: jti -> monotonic first-seen time."""
        return self._cache.snapshot()

    def check_and_store(self, jti: str, min_ttl: float | None = None) -> bool:
        """True when `jti` is new, and then it is stored; false for a replay or a full cache.

        `min_ttl` keeps the identifier at least that many seconds from now even when `ttl` is
        shorter: a proof stays acceptable until its `iat` window closes.
        """
        now = time.monotonic()
        hold = -math.inf if min_ttl is None else now + min_ttl
        return self._cache.check_and_store(jti, now, self.ttl, self.max_size, hold)

    def _cleanup(self) -> None:
        """Drop every expired identifier (each check does this first)."""
        self._cache.sweep(time.monotonic(), self.ttl)
