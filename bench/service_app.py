"""The demo service as the end-to-end benchmark runs it: the same application, plus

- `GET /reference`: a route protected the common way, a bearer JWT verified with PyJWT in a
  FastAPI dependency (the yardstick for the session-token route);
- an event-loop lag probe: a task that asks to wake every 5 ms and records how late it wakes;
  `GET /_bench/lag` answers the lag percentiles since the last call and starts anew;
- an audit counter: every event the gateway emits is counted by a callback handler, and the
  count is written to `KORVA_BENCH_AUDIT_COUNT_FILE` when the service stops;
- `GET /_bench/dpop`: what the DPoP replay store holds, when it is the in-process one;
- `GET /floor?user=ID`: the floor a protected route is measured against, one prepared primary-key
  SELECT of the user row through an asyncpg pool of its own (as large as the provider's), no
  korva at all.

Started by bench/bench_service.py under uvicorn (`bench_service_app:create_app --factory`).
"""

import asyncio
import os
import statistics
import time
from pathlib import Path
from typing import Any

import asyncpg
import jwt
from fastapi import Depends, FastAPI, Header, HTTPException
from korva_demo.app import Settings
from korva_demo.app import create_app as create_demo_app

from korva import AuditEvent
from korva.core.exceptions import AuthenticationError

_PROBE_INTERVAL = 0.005
_FLOOR_SELECT = "SELECT id, email FROM korva.users WHERE id = $1"


class _LagProbe:
    def __init__(self) -> None:
        self.samples: list[float] = []
        self.task: asyncio.Task[None] | None = None

    async def run(self) -> None:
        # perf_counter, not the loop's clock: uvloop's clock counts whole milliseconds.
        while True:
            start = time.perf_counter()
            await asyncio.sleep(_PROBE_INTERVAL)
            self.samples.append(time.perf_counter() - start - _PROBE_INTERVAL)

    def take(self) -> dict[str, float]:
        samples, self.samples = sorted(self.samples), []
        if not samples:
            return {"samples": 0, "p50_ms": 0.0, "p99_ms": 0.0, "max_ms": 0.0}
        return {
            "samples": len(samples),
            "p50_ms": statistics.median(samples) * 1e3,
            "p99_ms": samples[min(len(samples) - 1, int(len(samples) * 0.99))] * 1e3,
            "max_ms": samples[-1] * 1e3,
        }


def create_app() -> FastAPI:
    settings = Settings.from_env()
    reference_secret = os.environ["KORVA_BENCH_REFERENCE_SECRET"]
    count_file = os.environ.get("KORVA_BENCH_AUDIT_COUNT_FILE")
    probe = _LagProbe()
    emitted = [0]

    def count(_event: AuditEvent) -> None:
        emitted[0] += 1

    floor: dict[str, Any] = {}

    async def started(_app: FastAPI) -> None:
        probe.task = asyncio.create_task(probe.run())
        floor["pool"] = await asyncpg.create_pool(
            settings.database_url.replace("postgresql+asyncpg://", "postgresql://", 1),
            min_size=1,
            max_size=settings.pool_size,
        )

    async def stopping(_app: FastAPI) -> None:
        if probe.task is not None:
            probe.task.cancel()
        if "pool" in floor:
            await floor["pool"].close()
        if count_file:
            Path(count_file).write_text(str(emitted[0]))

    app = create_demo_app(settings, audit_callback=count, on_started=started, on_stopping=stopping)

    async def pyjwt_user(authorization: str | None = Header(default=None)) -> dict[str, Any]:
        scheme, _, token = (authorization or "").partition(" ")
        if scheme.lower() != "bearer" or not token:
            raise AuthenticationError("Missing or invalid authorization header")
        try:
            return jwt.decode(
                token, reference_secret, algorithms=["HS256"], options={"require": ["exp", "sub"]}
            )
        except jwt.PyJWTError as exc:
            raise AuthenticationError("Invalid token") from exc

    @app.get("/reference")
    async def reference(claims: dict[str, Any] = Depends(pyjwt_user)) -> dict[str, Any]:
        return {"id": claims["sub"], "email": claims.get("email")}

    @app.get("/floor")
    async def floor_route(user: str) -> dict[str, Any]:
        # asyncpg prepares the statement once per pooled connection (its statement cache).
        row = await floor["pool"].fetchrow(_FLOOR_SELECT, user)
        if row is None:
            raise HTTPException(404, "no such user")
        return {"id": row["id"], "email": row["email"]}

    @app.get("/_bench/lag")
    async def lag() -> dict[str, float]:
        return probe.take()

    @app.get("/_bench/dpop")
    async def dpop_store() -> dict[str, Any]:
        from korva.dpop.store import InProcessDPoPStore

        store = app.state.iam_gateway.dpop_provider.store
        if not isinstance(store, InProcessDPoPStore):
            return {"store": type(store).__name__}
        return {
            "store": type(store).__name__,
            "entries": len(store),
            "memory_bytes": store.memory_bytes(),
        }

    return app
