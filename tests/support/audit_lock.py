"""A slow audit write staged for real: another connection holds a lock on the native schema's
`audit_events` table that every statement on it must wait for (as a migration rewriting the
table holds it), so a write waits before it has sent its rows, as it waits for a busy server or
a pooler. (A lock that lets reads pass is no such stand-in: the driver sends a COPY's rows right
behind the command, and the server stores them once the lock is free, whatever the client did.)

    async with audit_table_held(asyncpg_url) as held:
        ...                                   # a batch write into the table now waits
        await held.writer_waiting()           # until a write waits for the lock
        await held.waiting()                  # how many statements wait for it now
        await held.release(when=lambda: ...)  # the waiting write goes through (once ... is true)
"""

from __future__ import annotations

from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager

from sqlalchemy import text
from sqlalchemy.ext.asyncio import AsyncConnection, create_async_engine

from support.waiting import until

__all__ = ["AuditTableHeld", "audit_table_held"]

_WAITING = text(
    "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
    "JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'korva' AND c.relname = 'audit_events' AND NOT l.granted"
)


class AuditTableHeld:
    def __init__(self, url: str) -> None:
        self._url = url
        self._held: AsyncConnection | None = None

    async def writer_waiting(self) -> None:
        """Return once a write into the table waits for the lock (however long the writer takes
        to get there on a busy machine; a hang fails)."""
        engine = create_async_engine(self._url)
        try:
            async with engine.connect() as conn:

                async def waits() -> bool:
                    return bool((await conn.execute(_WAITING)).scalar())

                await until(waits, "a write waiting for the audit table")
        finally:
            await engine.dispose()

    async def waiting(self) -> int:
        """How many statements wait for the lock now."""
        engine = create_async_engine(self._url)
        try:
            async with engine.connect() as conn:
                return int((await conn.execute(_WAITING)).scalar() or 0)
        finally:
            await engine.dispose()

    async def release(self, when: Callable[[], bool] | None = None) -> None:
        """End the holding transaction (once `when()` is true, when given): the waiting writes
        go through."""
        if when is not None:
            await until(when, "the moment to free the audit table")
        if self._held is not None:
            await self._held.commit()


@asynccontextmanager
async def audit_table_held(url: str) -> AsyncIterator[AuditTableHeld]:
    """The table locked (reads and writes wait) until `release()` or the end of the block."""
    engine = create_async_engine(url)
    held = AuditTableHeld(url)
    try:
        async with engine.connect() as conn:
            await conn.execute(text("LOCK TABLE korva.audit_events IN ACCESS EXCLUSIVE MODE"))
            held._held = conn
            try:
                yield held
            finally:
                await conn.commit()
    finally:
        await engine.dispose()
