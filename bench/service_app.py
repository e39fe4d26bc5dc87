"""The demo service as the end-to-end benchmark runs it: the same application, plus

- `GET /reference`: a route protected the common way, a bearer JWT verified with PyJWT in a
  FastAPI dependency (the yardstick for the session-token route);
- an event-loop lag probe: a task that asks to wake every 5 ms and records how late it wakes;
  `GET /_bench/lag` answers the lag percentiles since the last call and starts anew;
- an audit counter: every event the gateway emits is counted by a callback handler, and the
  count is written to `KORVA_BENCH_AUDIT_COUNT_FILE` when the service stops;
- `GET /_bench/dpop`: what the DPoP replay store holds, when it is the in-process one, and the
  refusals on the DPoP-bound route: those of a proof whose window had closed when the service
  came to it (on a busy machine a request can wait in the service longer than a short window),
  and all others. Counted in korva's handler of refusals, which a request that passes never
  reaches;
- `GET /floor?user=ID`: the floor a protected route is measured against, one prepared primary-key
  SELECT of the user row through an asyncpg pool of its own (as large as the provider's), no
  korva at all; `POST /_bench/floor/close` closes that pool once the floor is measured.

Started by bench/bench_service.py under uvicorn (`bench_service_app:create_app --factory`).
"""

import asyncio
import base64
import inspect
import json
import os
import statistics
import threading
import time
from pathlib import Path
from typing import Any

import asyncpg
import jwt
from fastapi import Depends, FastAPI, Header, HTTPException, Request
from korva_demo.app import Settings
from korva_demo.app import create_app as create_demo_app

from korva import AuditEvent
from korva.core.exceptions import AuthenticationError

_PROBE_INTERVAL = 0.005
_FLOOR_SELECT = "SELECT id, email FROM korva.users WHERE id = $1"


def _proof_age(proof: str | None) -> float | None:
    """Seconds since the `iat` of a DPoP proof, read without a check (None when unreadable)."""
    try:
        payload = (proof or "").split(".")[1]
        claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
        return time.time() - float(claims["iat"])
    except (IndexError, ValueError, KeyError, TypeError):
        return None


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

    window = settings.dpop_max_proof_age + settings.dpop_iat_leeway
    refusals = {"window_closed": 0, "other": 0}
    counting = threading.Lock()  # a sync handler runs in the thread pool
    refuse = app.exception_handlers[AuthenticationError]

    def count_refusal(request: Request) -> None:
        if request.url.path == "/reports/dpop":
            # Past the window when it is answered: the validator may have found it so (it reads
            # whole seconds), and a proof that was inside it must not have been refused.
            age = _proof_age(request.headers.get("dpop"))
            late = age is not None and age > window
            with counting:
                refusals["window_closed" if late else "other"] += 1

    # Sync or async as korva's handler is, so a refusal is answered the way it was.
    if inspect.iscoroutinefunction(refuse):

        async def counted_refusal(request: Request, exc: Exception) -> Any:
            count_refusal(request)
            return await refuse(request, exc)

    else:

        def counted_refusal(request: Request, exc: Exception) -> Any:  # type: ignore[misc]
            count_refusal(request)
            return refuse(request, exc)

    app.exception_handlers[AuthenticationError] = counted_refusal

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

    @app.post("/_bench/floor/close")
    async def close_floor() -> dict[str, str]:
        # Once the floor is measured: its connections count against the server's limit, which
        # the provider's pool may need in full for a burst.
        pool = floor.pop("pool", None)
        if pool is not None:
            await pool.close()
        return {"floor": "closed"}

    @app.get("/_bench/lag")
    async def lag() -> dict[str, float]:
        return probe.take()

    @app.get("/_bench/dpop")
    async def dpop_store() -> dict[str, Any]:
        from korva.dpop.store import InProcessDPoPStore

        store = app.state.iam_gateway.dpop_provider.store
        if not isinstance(store, InProcessDPoPStore):
            return {"store": type(store).__name__, "refusals": refusals}
        return {
            "store": type(store).__name__,
            "entries": len(store),
            "memory_bytes": store.memory_bytes(),
            "refusals": refusals,
        }

    return app
