"""One-way hashing of API keys and partner secrets (bcrypt or Argon2id).

Stored forms are the standard ones: bcrypt "$2b$" modular-crypt strings and Argon2id PHC
strings, both carrying their own costs and salt. The hashing runs in korva's native engine with
the GIL released, so callers on an event loop should run it in a worker thread.
"""

from __future__ import annotations

import base64
import hashlib
import logging
from abc import ABC, abstractmethod
from typing import TYPE_CHECKING

from korva import _engine
from korva.providers.native.crypto._hash_costs import exceeds_cost_bound

if TYPE_CHECKING:
    from korva.core.crypto_config import CryptoConfig

logger = logging.getLogger(__name__)

__all__ = ["ApiKeyHasher", "Argon2Hasher", "BcryptHasher", "create_hasher"]


def _encode_key(key: str) -> bytes:
    # The codec's own error carries the whole key: raised outside the handler, the new error
    # keeps no reference to it (not even as a suppressed context).
    try:
        return key.encode("utf-8")
    except UnicodeEncodeError:
        pass
    raise ValueError("key is not encodable as UTF-8 (lone surrogate)")


class ApiKeyHasher(ABC):
    """Salted, slow one-way hashing of credentials that are recognised but never read back."""

    @abstractmethod
    def hash(self, key: str) -> str:
        """The hash of a plain key, in the algorithm's own text form."""

    @abstractmethod
    def verify(self, key: str, hashed: str) -> bool:
        """Whether the key matches the stored hash (constant-time comparison)."""

    @property
    @abstractmethod
    def algorithm_name(self) -> str:
        """The algorithm's name, for log records."""


class BcryptHasher(ApiKeyHasher):
    """bcrypt with identifier "$2b$"; inputs over 72 bytes are prehashed with SHA-256."""

    BCRYPT_MAX_LENGTH = 72

    def __init__(self, rounds: int = 12) -> None:
        if not 4 <= rounds <= 31:
            raise ValueError(f"bcrypt rounds must be 4-31, got {rounds}")
        self._rounds = rounds

    def _prepare_input(self, key: str) -> bytes:
        """The bcrypt input for a key: the UTF-8 bytes, or for more than 72 of them the padded
        standard Base64 of their SHA-256 digest, so that the whole key takes part."""
        encoded = _encode_key(key)
        if len(encoded) > self.BCRYPT_MAX_LENGTH:
            return base64.b64encode(hashlib.sha256(encoded).digest())
        return encoded

    def hash(self, key: str) -> str:
        return _engine.bcrypt_hash(self._prepare_input(key), self._rounds)

    def verify(self, key: str, hashed: str) -> bool:
        try:
            if exceeds_cost_bound(hashed):
                return False
            return _engine.bcrypt_verify(self._prepare_input(key), hashed)
        except (ValueError, TypeError) as exc:
            logger.debug("bcrypt verification failed: %s", exc)
            return False

    @property
    def algorithm_name(self) -> str:
        return "bcrypt"


class _Argon2idEngine:
    """Argon2id with fixed costs (16-byte salt, 32-byte digest), backed by the native engine."""

    def __init__(self, time_cost: int, memory_cost: int, parallelism: int) -> None:
        self.time_cost = time_cost
        self.memory_cost = memory_cost
        self.parallelism = parallelism

    def hash(self, password: bytes) -> str:
        return _engine.argon2id_hash(password, self.time_cost, self.memory_cost, self.parallelism)

    def verify(self, hashed: str, password: bytes) -> bool:
        """True on a match, False on a mismatch; ValueError when `hashed` is not usable."""
        return _engine.argon2_verify(hashed, password)


class Argon2Hasher(ApiKeyHasher):
    """Argon2id in the standard PHC string form; stored costs verify up to the engine's bound."""

    def __init__(self, time_cost: int = 3, memory_cost: int = 65536, parallelism: int = 4) -> None:
        if not 1 <= time_cost <= 100:
            raise ValueError(f"time_cost must be 1-100, got {time_cost}")
        if memory_cost < 8192:
            raise ValueError(f"memory_cost must be >= 8192 KB, got {memory_cost}")
        if not 1 <= parallelism <= 32:
            raise ValueError(f"parallelism must be 1-32, got {parallelism}")
        self._time_cost = time_cost
        self._memory_cost = memory_cost
        self._parallelism = parallelism
        self._hasher: _Argon2idEngine | None = None

    def _get_hasher(self) -> _Argon2idEngine:
        if self._hasher is None:
            self._hasher = _Argon2idEngine(self._time_cost, self._memory_cost, self._parallelism)
        return self._hasher

    def hash(self, key: str) -> str:
        return self._get_hasher().hash(_encode_key(key))

    def verify(self, key: str, hashed: str) -> bool:
        hasher = self._get_hasher()
        password = _encode_key(key)
        try:
            if exceeds_cost_bound(hashed):
                return False
            return hasher.verify(hashed, password)
        except ValueError as exc:
            logger.debug("Argon2 verification failed (invalid hash): %s", exc)
            return False

    @property
    def algorithm_name(self) -> str:
        return "argon2"


def create_hasher(config: CryptoConfig) -> ApiKeyHasher:
    """A new hasher for the configured API key hash algorithm and costs."""
    from korva.core.crypto_config import ApiKeyHashAlgorithm

    algorithm = config.api_key_hash_algorithm
    if algorithm == ApiKeyHashAlgorithm.BCRYPT:
        return BcryptHasher(rounds=config.bcrypt_rounds)
    if algorithm == ApiKeyHashAlgorithm.ARGON2:
        return Argon2Hasher(
            time_cost=config.argon2_time_cost,
            memory_cost=config.argon2_memory_cost,
            parallelism=config.argon2_parallelism,
        )
    raise ValueError(f"Unsupported hash algorithm: {algorithm}")
