"""Where the DPoP providers remember accepted proofs and used server nonces.

A store remembers 32-byte keys, each until an absolute expiry (Unix seconds), and offers one
atomic operation: `add` stores a key unless a live entry holds it and says which happened, so
of several concurrent adds of one key exactly one wins. The keys are digests made by the engine
(of a proof key's thumbprint and a proof identifier, or of a nonce), so what a store holds per
entry is a fixed number of bytes whatever a client sent; an entry leaves when the proof or the
nonce it stands for could no longer be accepted anyway.

Three stores speak this protocol:

- `InProcessDPoPStore` (here, the default): one worker process; memory is bounded and
  documented below.
- `PostgreSQLDPoPStore` (`korva.providers.native.dpop_store`): a table in the `korva` schema,
  shared by every worker and machine on one database.
- `RedisDPoPStore` (`korva.dpop.redis_store`, extra `redis`): keys with an expiry on a Redis
  server, shared by every worker that reaches it.
"""

from __future__ import annotations

import logging
import math
import time
from typing import Protocol, runtime_checkable

from korva._engine import DPoPDigestStore

__all__ = ["DEFAULT_MAX_ENTRIES", "DPoPReplayStore", "InProcessDPoPStore"]

logger = logging.getLogger(__name__)

# With the default proof window (300 s of age and 30 s of leeway, so an entry lives about 331 s)
# this holds the proofs of 9,000 requests a second; with server nonces on (a used nonce is kept
# for its 900 s lifetime) about 2,400. The table then takes at most 144 MiB.
DEFAULT_MAX_ENTRIES = 3_000_000

# At most one capacity warning per interval: a full store refuses every new entry.
_FULL_WARNING_INTERVAL = 60.0


@runtime_checkable
class DPoPReplayStore(Protocol):
    """Remembered proof identifiers and used nonces, as 32-byte keys with an expiry."""

    @property
    def shared(self) -> bool:
        """Whether other processes see what this store remembers."""
        ...

    async def add(self, key: bytes, expires_at: float) -> bool:
        """Remember `key` until `expires_at` (Unix seconds): true when no live entry held it
        (it is remembered now), false when one did. Atomic across every user of the store."""
        ...

    async def close(self) -> None:
        """Release what the store opened (connections, background work). Idempotent."""
        ...


def unix_seconds(moment: float) -> int:
    """A wall-clock reading as whole seconds, for the engine's store and nonces."""
    return math.floor(moment)


class InProcessDPoPStore:
    """The replay store of a single worker process, held by the engine.

    Entries are fixed 36-byte slots (the 32-byte key and its expiry) in an open-addressing table
    that grows with the load and drops expired entries when it is rebuilt. `max_entries` live
    entries always fit; the table then has `memory_limit` bytes, its most. A full store refuses
    every new entry (a proof is then refused as a replay) and logs a warning.
    """

    shared = False

    def __init__(self, max_entries: int = DEFAULT_MAX_ENTRIES) -> None:
        if isinstance(max_entries, bool) or not isinstance(max_entries, int) or max_entries < 1:
            raise ValueError("max_entries must be a positive integer")
        self.max_entries = max_entries
        self._table = DPoPDigestStore(max_entries)
        self._last_full_warning = -math.inf

    @property
    def memory_limit(self) -> int:
        """The most bytes the table takes (reached only when it is full)."""
        return self._table.max_slots * DPoPDigestStore.SLOT_BYTES

    def memory_bytes(self) -> int:
        """The bytes the table takes now."""
        return self._table.memory_bytes()

    def __len__(self) -> int:
        """Live entries (a scan of the table)."""
        return self._table.live(unix_seconds(time.time()))

    def __contains__(self, key: object) -> bool:
        if not isinstance(key, bytes) or len(key) != 32:
            return False
        return self._table.contains(key, unix_seconds(time.time()))

    def add_now(self, key: bytes, expires_at: float) -> bool:
        """`add` without a coroutine: the table is in memory and answers at once."""
        outcome = self._table.add(key, math.ceil(expires_at), unix_seconds(time.time()))
        if outcome == "full":
            now = time.monotonic()
            if now - self._last_full_warning >= _FULL_WARNING_INTERVAL:
                self._last_full_warning = now
                logger.warning(
                    "DPoP replay store at capacity (%d entries): refusing new proofs",
                    self.max_entries,
                )
            return False
        return outcome == "added"

    async def add(self, key: bytes, expires_at: float) -> bool:
        return self.add_now(key, expires_at)

    async def close(self) -> None:
        return None
