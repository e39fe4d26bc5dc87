"""The DPoP replay store on a Redis server (the optional extra ``redis``).

Every worker and machine that reaches the server shares what this store remembers. Each
accepted proof or used nonce is one key, ``prefix`` followed by the hex digest, set with
``SET NX`` and an absolute expiry: Redis sets a key that is absent (or expired) and refuses one
that is live, atomically, and drops it itself when it expires.

    dpop = StandaloneDPoPProvider(
        store=RedisDPoPStore(url="redis://cache.internal:6379/0"),
        nonce_secret=os.environ["DPOP_NONCE_SECRET"],
    )
"""

from __future__ import annotations

import math
from typing import Any

from korva.core.exceptions import ConfigurationError, ProviderUnavailableError

__all__ = ["DEFAULT_PREFIX", "RedisDPoPStore"]

DEFAULT_PREFIX = "korva:dpop:"
_UNAVAILABLE = "DPoP replay store unavailable"


def _redis_asyncio() -> Any:
    try:
        import redis.asyncio as redis_asyncio
    except ImportError as exc:  # pragma: no cover - depends on the installation
        raise ConfigurationError(
            "RedisDPoPStore needs the redis package: pip install 'korva[redis]'"
        ) from exc
    return redis_asyncio


class RedisDPoPStore:
    """DPoP replay store on Redis (6.2 or later), for several workers or machines.

    Pass a `redis.asyncio.Redis` client (which stays the caller's to close) or a `url` (the
    store then makes its own client and closes it in `close`).
    """

    shared = True

    def __init__(
        self,
        client: Any = None,
        *,
        url: str | None = None,
        prefix: str = DEFAULT_PREFIX,
    ) -> None:
        if (client is None) == (url is None):
            raise ConfigurationError("RedisDPoPStore needs either a client or a url")
        if not isinstance(prefix, str):
            raise ConfigurationError("prefix must be text")
        redis_asyncio = _redis_asyncio()
        self._errors: tuple[type[BaseException], ...] = (
            redis_asyncio.ConnectionError,
            redis_asyncio.TimeoutError,
        )
        self._owned = client is None
        self._client = client if client is not None else redis_asyncio.from_url(url)
        self.prefix = prefix

    async def add(self, key: bytes, expires_at: float) -> bool:
        """``SET NX`` with the expiry: true when the key was set, false when it was live."""
        name = self.prefix + key.hex()
        try:
            stored = await self._client.set(name, b"1", nx=True, pxat=math.ceil(expires_at * 1000))
        except self._errors as exc:
            # Not knowing whether a proof was seen must not let it pass.
            raise ProviderUnavailableError(_UNAVAILABLE) from exc
        return bool(stored)

    async def close(self) -> None:
        """Close the client the store made (one passed in stays open)."""
        if self._owned:
            self._owned = False
            await self._client.aclose()
