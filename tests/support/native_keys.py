"""Helpers for the API key, agent and SSO partner tests: rows the stores need (organizations,
users), raw reads and writes, a hasher that counts its calls, and a store's clock."""

from __future__ import annotations

import sys
import threading
import time
import uuid
from collections.abc import Callable
from datetime import datetime
from typing import Any

from sqlalchemy import text
from sqlalchemy.ext.asyncio import AsyncEngine

from korva.providers.native.crypto import ApiKeyHasher, BcryptHasher


class CountingHasher(ApiKeyHasher):
    """A cheap bcrypt hasher that counts its calls and the threads they ran on."""

    def __init__(self) -> None:
        self._inner = BcryptHasher(rounds=4)
        self.verify_calls: list[tuple[str, str]] = []
        self.hash_calls = 0
        self.threads: set[int] = set()
        self.delay = 0.0  # seconds each hash takes extra, to widen race windows
        # An engine's pool: each hash notes how many of its connections were checked out.
        self.pool: Any = None
        self.held: list[int] = []
        self._lock = threading.Lock()

    def hash(self, key: str) -> str:
        with self._lock:
            self.hash_calls += 1
            self.threads.add(threading.get_ident())
            if self.pool is not None:
                self.held.append(self.pool.checkedout())
        if self.delay:
            time.sleep(self.delay)
        return self._inner.hash(key)

    def verify(self, key: str, hashed: str) -> bool:
        with self._lock:
            self.verify_calls.append((key, hashed))
            self.threads.add(threading.get_ident())
        return self._inner.verify(key, hashed)

    @property
    def algorithm_name(self) -> str:
        return "bcrypt"

    def reset(self) -> None:
        with self._lock:
            self.verify_calls.clear()
            self.hash_calls = 0
            self.threads.clear()
            self.held.clear()


async def insert_org(engine: AsyncEngine, org_id: str | None = None) -> str:
    org_id = org_id or str(uuid.uuid4())
    async with engine.begin() as conn:
        await conn.execute(
            text(
                "INSERT INTO organizations (id, name, slug, is_active, created_at) "
                "VALUES (:id, :name, :slug, true, now())"
            ),
            {"id": org_id, "name": f"org {org_id}", "slug": f"org-{org_id}"},
        )
    return org_id


async def insert_user(engine: AsyncEngine, org_id: str, user_id: str | None = None) -> str:
    user_id = user_id or str(uuid.uuid4())
    async with engine.begin() as conn:
        await conn.execute(
            text(
                "INSERT INTO users (id, username, email, is_active, is_verified, organization_id,"
                " created_at) VALUES (:id, :name, :email, true, false, :org, now())"
            ),
            {"id": user_id, "name": f"u{user_id[:8]}", "email": f"{user_id}@x.test", "org": org_id},
        )
    return user_id


async def row(engine: AsyncEngine, table: str, row_id: str) -> dict[str, Any]:
    async with engine.connect() as conn:
        result = await conn.execute(text(f"SELECT * FROM {table} WHERE id = :id"), {"id": row_id})
        return dict(result.mappings().one())


async def execute(engine: AsyncEngine, sql: str, **params: Any) -> None:
    async with engine.begin() as conn:
        await conn.execute(text(sql), params)


def set_store_clock(monkeypatch: Any, store: type, now: Callable[[], datetime]) -> None:
    """Make `now` the naive UTC clock of every module that the store class is written in (a
    store composed of parts reads the clock in each)."""
    for klass in store.__mro__:
        module = sys.modules[klass.__module__]
        if hasattr(module, "_utcnow_naive"):
            monkeypatch.setattr(module, "_utcnow_naive", now)
