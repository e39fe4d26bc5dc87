"""The DPoP replay store on the native provider's PostgreSQL database.

Every worker and machine that serves one application on one database shares what this store
remembers: a proof accepted by one is a replay at all the others, and a nonce spent at one is
spent everywhere. One row per accepted proof or used nonce in ``korva.dpop_replay`` (migration
version 15): a 32-byte digest and its expiry. The atomic test is the insert itself: a digest
that a live row holds is not inserted again, whatever other connections do at the same time.
Expired rows are deleted in the background, once per ``cleanup_interval`` seconds.

    provider = NativeProvider(config)
    dpop = StandaloneDPoPProvider(
        store=PostgreSQLDPoPStore(provider), nonce_secret=os.environ["DPOP_NONCE_SECRET"]
    )
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import time
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any

from sqlalchemy import text

from korva.core.exceptions import ProviderUnavailableError
from korva.providers.native._db_errors import unavailable_on_outage
from korva.providers.native._driver import DriverSession, DriverStatement, on_driver
from korva.providers.native._lost_connections import closed_before_use, guard_pool
from korva.providers.native.migrations import KORVA_SCHEMA

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncEngine

__all__ = ["DEFAULT_CLEANUP_INTERVAL", "PostgreSQLDPoPStore"]

logger = logging.getLogger(__name__)

DEFAULT_CLEANUP_INTERVAL = 60.0
_UNAVAILABLE = "DPoP replay store unavailable"

# A live row keeps its digest; an expired one that the cleanup has not reached yet is taken over.
# A check that ran its statement a second time, after a connection lost with the first run on
# it, and then meets a live row cannot tell whether the first run wrote it (the server committed
# it and the answer was lost) or another check did (a replay): it is in doubt, an outage, never
# a replay. A connection lost before the statement reached the server costs nothing: the second
# run inserts the digest.
# On an asyncpg engine both run on the driver (compiled once, prepared per connection).
_ADD = DriverStatement(
    text(
        f"INSERT INTO {KORVA_SCHEMA}.dpop_replay AS r (key, expires_at) "
        "VALUES (:key, :expires_at) "
        "ON CONFLICT (key) DO UPDATE SET expires_at = EXCLUDED.expires_at "
        "WHERE r.expires_at <= :now "
        "RETURNING 1"
    )
)
_CLEANUP = DriverStatement(text(f"DELETE FROM {KORVA_SCHEMA}.dpop_replay WHERE expires_at <= :now"))


def _utc_naive(moment: float) -> datetime:
    return datetime.fromtimestamp(moment, UTC).replace(tzinfo=None)


class _Check:
    """One `add`, over the runs of its statement."""

    __slots__ = ("ran_again",)

    def __init__(self) -> None:
        # A run met a connection lost after the statement may have reached the server.
        self.ran_again = False


class PostgreSQLDPoPStore:
    """DPoP replay store in the ``korva`` schema, for several workers on one database.

    `source` is the `NativeProvider` whose engine (and connection pool) the store uses, or an
    engine of its own; with a provider, the schema is brought up to date before the first use.
    """

    shared = True

    def __init__(self, source: Any, *, cleanup_interval: float = DEFAULT_CLEANUP_INTERVAL) -> None:
        from sqlalchemy.ext.asyncio import AsyncEngine

        engine = source if isinstance(source, AsyncEngine) else getattr(source, "engine", None)
        if not isinstance(engine, AsyncEngine):
            raise TypeError("source must be a NativeProvider or an AsyncEngine")
        if not cleanup_interval > 0:
            raise ValueError("cleanup_interval must be a positive number of seconds")
        self._provider = source if source is not engine else None
        # An engine of the caller's own gets the pool's checks the provider's has.
        guard_pool(engine)
        # Single statements: autocommit spares each one its BEGIN and ROLLBACK round trips.
        self._engine: AsyncEngine = engine.execution_options(
            isolation_level="AUTOCOMMIT", schema_translate_map=None
        )
        self._driver_engine = engine if on_driver(engine) else None
        self.cleanup_interval = cleanup_interval
        self._ready = False
        self._cleaner: asyncio.Task[None] | None = None
        self._closed = False

    async def _prepare(self) -> None:
        if self._ready:
            return
        ensure = getattr(self._provider, "_ensure_tables", None)
        if ensure is not None:
            await ensure()
        self._ready = True

    def _start_cleaner(self) -> None:
        if self._closed or (self._cleaner is not None and not self._cleaner.done()):
            return
        self._cleaner = asyncio.get_running_loop().create_task(
            self._clean_periodically(), name="korva-dpop-replay-cleanup"
        )

    async def add(self, key: bytes, expires_at: float) -> bool:
        """Insert `key` unless a live row holds it: true when inserted (or an expired row's
        digest was taken over), false when a live row holds it. ProviderUnavailableError when
        that cannot be told: the database is out of reach or refuses the statement, or the
        statement was run again after a lost connection and met a live row."""
        return await self._add(key, expires_at, _Check())

    # Not knowing whether a proof was seen must not let it pass: an outage (also while the
    # schema is brought up to date) is ProviderUnavailableError.
    @unavailable_on_outage(_UNAVAILABLE)
    async def _add(self, key: bytes, expires_at: float, check: _Check) -> bool:
        await self._prepare()
        self._start_cleaner()
        params = {
            "key": key,
            "expires_at": _utc_naive(expires_at),
            "now": _utc_naive(time.time()),
        }
        if self._driver_engine is not None:
            async with DriverSession(self._driver_engine) as db:
                inserted = bool(await db.fetch(_ADD, params))
                check.ran_again |= db.ran_again
        else:
            try:
                async with self._engine.connect() as connection:
                    found = await connection.execute(_ADD.statement, params)
                    inserted = found.first() is not None
            except Exception as exc:
                # run_retrying runs this once more, with the same check.
                check.ran_again |= closed_before_use(exc)
                raise
        if inserted or not check.ran_again:
            return inserted
        logger.warning(
            "DPoP replay record in doubt: its statement ran again after a lost connection and "
            "met its digest, which its first run may have stored"
        )
        raise ProviderUnavailableError(_UNAVAILABLE)

    async def cleanup(self) -> int:
        """Delete every expired row now; returns how many went."""
        await self._prepare()
        params = {"now": _utc_naive(time.time())}
        if self._driver_engine is not None:
            async with DriverSession(self._driver_engine) as db:
                status = await db.execute(_CLEANUP, params)  # "DELETE <count>"
            return int(status.rsplit(" ", 1)[-1])
        async with self._engine.connect() as connection:
            result = await connection.execute(_CLEANUP.statement, params)
        return int(getattr(result, "rowcount", 0) or 0)

    async def _clean_periodically(self) -> None:
        while True:
            await asyncio.sleep(self.cleanup_interval)
            try:
                removed = await self.cleanup()
                if removed:
                    logger.debug("Removed %d expired DPoP replay rows", removed)
            except asyncio.CancelledError:
                raise
            except Exception as exc:
                # The next round tries again; meanwhile expired rows only take room.
                logger.warning("DPoP replay cleanup failed: %s", type(exc).__name__)

    async def close(self) -> None:
        """Stop the background cleanup. The engine belongs to its owner and stays open."""
        self._closed = True
        cleaner, self._cleaner = self._cleaner, None
        if cleaner is None or cleaner.done():
            return
        cleaner.cancel()
        # A cleaner on another (or a closed) loop cannot be awaited here; it is cancelled anyway.
        if cleaner.get_loop() is asyncio.get_running_loop():
            with contextlib.suppress(asyncio.CancelledError):
                await cleaner
