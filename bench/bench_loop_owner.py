"""What keeping the native provider's connections on the loop that owns them costs the request
path, side by side in one run:

- the pool: session validations through the gateway (one statement on the driver), and a
  checkout and return alone, on two providers of one database alike but for their pool:
  "SQLAlchemy's pool" (korva before the rule) and "loop-bound pool" (the owner compared at each
  connection; korva.providers.native._loop_pool);
- Django's bridge: `run_sync` of a session validation from a plain thread, with the look-up of
  the registered gateway's owning loop ("owner looked up") and without it ("no look-up": the
  shared background loop, korva before the rule). Both run on the same loop here, the owner's;
- where a request records the ASGI server's loop (which owns the pool from a worker's first
  request on): the start of a request of Django's ASGI handler (its `request_started` signal,
  Django's own receivers, whose worker-thread hop it shares) with korva's receiver ("korva's
  note") and without it, and a connection through korva's ASGI application (`with_lifespan`)
  against the bare application it wraps.

Printed: wall time and CPU of this process per call, and each one's ratio to the variant
without the rule (the median of the rounds' ratios).

Needs a PostgreSQL server: KORVA_TEST_DATABASE_URL, else 127.0.0.1:5432; without one it is
skipped. Usage: python bench/bench_loop_owner.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import secrets
import statistics
import sys
import time
import uuid
from collections.abc import Callable
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_api_keys import _database  # noqa: E402 - a throwaway database, dropped at exit

ORG = "default"
POOLS = ("SQLAlchemy's pool", "loop-bound pool")
BRIDGES = ("no look-up", "owner looked up")
STARTS = ("Django's receivers", "korva's note")
APPLICATIONS = ("bare application", "korva's lifespan")
# The request-start parts are timed in batches on one loop, reported per call.
BATCH = 50


def _timed(call: Callable[[], Any], count: int) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(count):
        call()
    return (time.perf_counter() - wall) / count, (time.process_time() - cpu) / count


def _django_configured() -> None:
    """Django set up with no database and no application, if nothing has set it up: the
    request-start signal's own receivers (`django.db`'s) run as in a project."""
    import django
    from django.conf import settings

    if not settings.configured:
        settings.configure(DATABASES={}, INSTALLED_APPS=[], USE_TZ=True)
        django.setup()
    import django.db  # noqa: F401 - connects Django's request-start receivers


def _request_starts(loop: Any) -> dict[str, Callable[[str], Callable[[], Any]]]:
    """Makers of one batch of request starts on `loop`, by part, for each variant's name."""
    from django.core.handlers.asgi import ASGIHandler
    from django.core.signals import request_started

    from korva.django.asgi import with_lifespan
    from korva.django.utils import note_asgi_request

    _django_configured()
    scope = {"type": "http", "method": "GET", "path": "/", "headers": []}

    async def bare(scope: Any, receive: Any, send: Any) -> None:
        return None

    apps = {"bare application": bare, "korva's lifespan": with_lifespan(bare)}

    def started(name: str) -> Callable[[], Any]:
        async def batch() -> None:
            for _ in range(BATCH):
                await request_started.asend(sender=ASGIHandler, scope=scope)

        def run() -> Any:
            if name == "korva's note":
                request_started.connect(note_asgi_request, dispatch_uid="korva.bench")
            try:
                return loop.run_until_complete(batch())
            finally:
                request_started.disconnect(dispatch_uid="korva.bench")

        return run

    def served(name: str) -> Callable[[], Any]:
        app = apps[name]

        async def batch() -> None:
            for _ in range(BATCH):
                await app(scope, None, None)

        return lambda: loop.run_until_complete(batch())

    return {"request start": started, "connection": served}


def _ratios(samples: dict[str, list[tuple[float, float]]], base: str, part: int) -> dict:
    return {
        name: statistics.median(
            mine[part] / theirs[part] for mine, theirs in zip(runs, samples[base], strict=True)
        )
        for name, runs in samples.items()
        if name != base
    }


def _measure(url: str, rounds: int, per_round: int) -> dict[str, Any]:
    from sqlalchemy.pool import AsyncAdaptedQueuePool

    from korva.core.gateway import IAMGateway
    from korva.core.types.inputs import UserCreateInput
    from korva.django import conf, utils
    from korva.django.utils import run_sync
    from korva.providers.native import NativeProvider
    from korva.providers.native.config import NativeConfig

    config = NativeConfig(
        database_url=url.replace("postgresql://", "postgresql+asyncpg://", 1),
        secret_key=secrets.token_urlsafe(48),
        enable_audit_log=False,
    )
    providers = {name: NativeProvider(config) for name in POOLS}
    # SQLAlchemy's own class, as before the rule: the same pool less the owner's comparison.
    providers["SQLAlchemy's pool"].engine.sync_engine.pool.__class__ = AsyncAdaptedQueuePool
    gateways = {
        name: IAMGateway(user_store=provider, session_provider=provider)
        for name, provider in providers.items()
    }
    conf._settings = conf.KORVASettings(_gateway=gateways["loop-bound pool"])
    looked_up = utils._owning_loop

    for provider in providers.values():
        run_sync(provider.initialize())
    owner = providers["loop-bound pool"]
    user = run_sync(
        owner.create_user(UserCreateInput(email=f"bench-{uuid.uuid4().hex[:8]}@example.com"), ORG)
    )
    token = run_sync(owner.create_session(user, ORG)).access_token

    def validate(name: str) -> Callable[[], Any]:
        gateway = gateways[name]
        return lambda: run_sync(gateway.validate_session(token, ORG)).unwrap()

    def checkout(name: str) -> Callable[[], Any]:
        engine = providers[name].engine

        async def once() -> None:
            (await engine.raw_connection()).close()

        return lambda: run_sync(once())

    def bridged(name: str) -> Callable[[], Any]:
        call = validate("loop-bound pool")

        def run() -> Any:
            utils._owning_loop = looked_up if name == "owner looked up" else lambda: None
            try:
                return call()
            finally:
                utils._owning_loop = looked_up

        return run

    import asyncio

    start_loop = asyncio.new_event_loop()
    starts = _request_starts(start_loop)
    parts = {
        "validation": (POOLS, validate),
        "checkout": (POOLS, checkout),
        "bridge": (BRIDGES, bridged),
        "request start": (STARTS, starts["request start"]),
        "connection": (APPLICATIONS, starts["connection"]),
    }
    batched = {"request start", "connection"}
    samples: dict[str, dict[str, list[tuple[float, float]]]] = {
        part: {name: [] for name in names} for part, (names, _) in parts.items()
    }
    try:
        for part, (names, make) in parts.items():  # warm-up: statements, caches, connections
            for name in names:
                _timed(make(name), max(50, per_round // 10) // (BATCH if part in batched else 1))
        for index in range(rounds):
            for part, (names, make) in parts.items():
                order = names[index % 2 :] + names[: index % 2]
                for name in order:
                    if part in batched:
                        wall, cpu = _timed(make(name), per_round // BATCH)
                        samples[part][name].append((wall / BATCH, cpu / BATCH))
                    else:
                        samples[part][name].append(_timed(make(name), per_round))
    finally:
        for provider in providers.values():
            run_sync(provider.close())
        conf._settings = None
        start_loop.close()

    figures: dict[str, Any] = {"rounds": rounds, "calls_per_round": per_round}
    for part, (names, _) in parts.items():
        figures[part] = {
            "wall_per_call_s": {
                n: statistics.median(s[0] for s in samples[part][n]) for n in names
            },
            "cpu_per_call_s": {n: statistics.median(s[1] for s in samples[part][n]) for n in names},
            "wall_ratio": _ratios(samples[part], names[0], 0),
            "cpu_ratio": _ratios(samples[part], names[0], 1),
        }
    return figures


def run(quick: bool = False) -> dict[str, Any]:
    """Measure and print; the figures, or {} without a PostgreSQL server."""
    os.environ.setdefault("ENV", "development")
    url = _database()
    if url is None:
        print("bench_loop_owner: no PostgreSQL server answers; skipped")
        return {}
    rounds, per_round = (3, 300) if quick else (7, 1000)
    figures = _measure(url, rounds, per_round)
    print()
    print(
        f"Connections kept on the loop that owns them (native provider, from a plain thread "
        f"through run_sync; {rounds} rounds of {per_round})"
    )
    titles = {
        "validation": "a session validation through the gateway",
        "checkout": "a checkout and return alone",
        "bridge": "Django's bridge, a session validation",
        "request start": "the start of a request of Django's ASGI handler (its signal)",
        "connection": "a connection through the ASGI application",
    }
    for part, title in titles.items():
        print(f"  {title}:")
        found = figures[part]
        for name, wall in found["wall_per_call_s"].items():
            cpu = found["cpu_per_call_s"][name]
            said = ""
            if name in found["wall_ratio"]:
                said = (
                    f"   {found['wall_ratio'][name]:5.2f}x wall, "
                    f"{found['cpu_ratio'][name]:5.2f}x CPU"
                )
            print(f"    {name:<20} {wall * 1e6:7.1f} us wall {cpu * 1e6:7.1f} us CPU{said}")
    return figures


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    run(parser.parse_args().quick)
