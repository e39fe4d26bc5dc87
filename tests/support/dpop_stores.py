"""The three DPoP replay stores side by side for tests, and a worker process that serves proofs
from one of them.

    backend = StoreBackend("postgresql", database_url)   # or "redis", redis_url; "in_process"
    store = backend.open()                                # a store on the shared backend
    await backend.count()                                 # live entries on the backend

Run as a script, this module is one worker of a shared store: it reads one JSON command per line
on stdin and answers each with one JSON line on stdout:

    {"op": "issue", "n": 5}                    -> {"nonces": [...]}
    {"op": "validate", "proofs": [...]}        -> {"results": [[ok, message or null], ...]}
"""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import uuid
from pathlib import Path
from typing import Any

from korva.core.types.dpop import DPoPConfig
from support.processes import spawn, stop

KINDS = ("in_process", "postgresql", "redis")
REDIS_URL = os.environ.get("KORVA_TEST_REDIS_URL", "redis://127.0.0.1:6379/0")
SECRET = "the nonce secret every worker of the test shares"
URL = "https://api.example.test/orders"


class StoreBackend:
    """One backend of a kind: stores opened on it share what they remember."""

    def __init__(self, kind: str, url: str | None = None) -> None:
        self.kind = kind
        self.url = url
        self.prefix = f"korva-test:{uuid.uuid4().hex}:"
        self._opened: list[Any] = []
        self._engines: list[Any] = []
        self._in_process: Any = None

    def open(self) -> Any:
        """A new store object on this backend (for the in-process kind: the one store)."""
        if self.kind == "in_process":
            from korva.dpop.store import InProcessDPoPStore

            if self._in_process is None:
                self._in_process = InProcessDPoPStore()
            return self._in_process
        if self.kind == "postgresql":
            from sqlalchemy.ext.asyncio import create_async_engine

            from korva.providers.native.dpop_store import PostgreSQLDPoPStore

            engine = create_async_engine(self.url, pool_size=5, max_overflow=10)
            self._engines.append(engine)
            store = PostgreSQLDPoPStore(engine)
        else:
            from korva.dpop.redis_store import RedisDPoPStore

            store = RedisDPoPStore(url=self.url, prefix=self.prefix)
        self._opened.append(store)
        return store

    async def count(self) -> int:
        """Live entries on the backend."""
        if self.kind == "in_process":
            return 0 if self._in_process is None else len(self._in_process)
        if self.kind == "postgresql":
            import asyncpg

            conn = await asyncpg.connect(self.url.replace("postgresql+asyncpg", "postgresql", 1))
            try:
                return await conn.fetchval(
                    "SELECT count(*) FROM korva.dpop_replay WHERE expires_at > "
                    "now() AT TIME ZONE 'UTC'"
                )
            finally:
                await conn.close()
        import redis.asyncio as redis

        client = redis.from_url(self.url)
        try:
            return len([k async for k in client.scan_iter(match=self.prefix + "*")])
        finally:
            await client.aclose()

    async def close(self, *, purge: bool = True) -> None:
        """Close what was opened; `purge` also removes what a Redis backend holds."""
        for store in self._opened:
            await store.close()
        for engine in self._engines:
            await engine.dispose()
        if purge and self.kind == "redis":
            import redis.asyncio as redis

            client = redis.from_url(self.url)
            try:
                keys = [k async for k in client.scan_iter(match=self.prefix + "*")]
                if keys:
                    await client.delete(*keys)
            finally:
                await client.aclose()


class WorkerProcess:
    """A worker process on a shared backend (see the module's docstring)."""

    def __init__(self, kind: str, url: str, prefix: str) -> None:
        self.process = spawn(
            [sys.executable, str(Path(__file__).resolve()), kind, url, prefix],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
        )

    def send(self, command: dict[str, Any]) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def answer(self) -> dict[str, Any]:
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the worker exited with {self.process.wait(timeout=10)}")
        return json.loads(line)

    def ask(self, command: dict[str, Any]) -> dict[str, Any]:
        self.send(command)
        return self.answer()

    def stop(self) -> None:
        # The end of its input ends the worker; one that does not end so is killed.
        stop(self.process, signum=None, timeout=30)


async def _serve(kind: str, url: str, prefix: str) -> None:
    from korva.providers.dpop import StandaloneDPoPProvider

    backend = StoreBackend(kind, url)
    backend.prefix = prefix
    provider = StandaloneDPoPProvider(DPoPConfig(), store=backend.open(), nonce_secret=SECRET)
    loop = asyncio.get_running_loop()
    try:
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            command = json.loads(line)
            if command["op"] == "issue":
                reply: dict[str, Any] = {
                    "nonces": [await provider.generate_nonce() for _ in range(command["n"])]
                }
            else:
                results = await asyncio.gather(
                    *(provider.validate_dpop_proof(p, "GET", URL) for p in command["proofs"])
                )
                reply = {
                    "results": [[r.is_ok, None if r.is_ok else r.error.message] for r in results]
                }
            sys.stdout.write(json.dumps(reply) + "\n")
            sys.stdout.flush()
    finally:
        await backend.close(purge=False)  # the backend is shared: the test cleans it up


if __name__ == "__main__":
    asyncio.run(_serve(*sys.argv[1:4]))
