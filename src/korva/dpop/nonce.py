"""Single-use server nonces (RFC 9449 section 8), kept in process memory.

A nonce is valid for `lifetime` seconds after its issue (monotonic clock) and serves one proof.
The pool lives in the engine behind its own lock, so worker threads may issue and check nonces
concurrently: of several checks of one nonce exactly one succeeds.
"""

import logging
import time

from korva._engine import DPoPNonceStore

DEFAULT_NONCE_LIFETIME = 900
DEFAULT_MAX_SIZE = 100000

logger = logging.getLogger(__name__)


class NonceManager:
    """Issues nonces and consumes them on a successful check."""

    def __init__(
        self, lifetime: int = DEFAULT_NONCE_LIFETIME, max_size: int = DEFAULT_MAX_SIZE
    ) -> None:
        # Both are read at every operation, so a change applies to nonces already issued.
        self.lifetime = lifetime
        self.max_size = max_size
        self._store = DPoPNonceStore()

    @property
    def _nonces(self) -> dict[str, float]:
        """A copy of the pool: nonce -> monotonic issue time."""
        return self._store.snapshot()

    def generate(self) -> str:
        """A new nonce (43 URL-safe characters). Raises RuntimeError when the pool is full."""
        nonce = self._store.generate(time.monotonic(), self.lifetime, self.max_size)
        if nonce is None:
            logger.warning(
                "Nonce pool at capacity (%d), rejecting new nonce generation", self.max_size
            )
            raise RuntimeError(f"Nonce pool at capacity ({self.max_size})")
        return nonce

    def validate(self, nonce: str) -> bool:
        """True once for a nonce this manager issued that has not expired; it is consumed."""
        return self._store.validate(nonce, time.monotonic(), self.lifetime)

    def _cleanup(self) -> None:
        """Drop every expired nonce (each operation does this first)."""
        self._store.sweep(time.monotonic(), self.lifetime)
