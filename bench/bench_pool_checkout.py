"""What the pool's checkout check costs the request path: session validations through the gateway
(the session with its user and roles, one statement on the driver) on three providers of one
database, alike but for what a checkout does with a pooled connection:

- "no check": the pool hands connections out as they are (korva before the check): after a
  restart each connection the server closed fails one request;
- "is_closed at checkout": korva's check (asyncpg's `is_closed()`, no I/O; see
  korva.providers.native._lost_connections);
- "pool_pre_ping=True": SQLAlchemy's liveness ping, a round trip to the server at each checkout.

Each round sends N validations to each provider in turn (the order rotates from round to round),
then takes and returns N pooled connections of each (the part the variants differ in, alone);
printed: wall time and CPU of this process per validation, wall time per checkout, and each
one's ratio to "no check" (the median of the rounds' ratios).

Needs a PostgreSQL server: KORVA_TEST_DATABASE_URL, else 127.0.0.1:5432; without one it is
skipped. Usage: python bench/bench_pool_checkout.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import secrets
import statistics
import sys
import time
import uuid
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_api_keys import _database  # noqa: E402 - a throwaway database, dropped at exit

ORG = "default"
VARIANTS = ("no check", "is_closed at checkout", "pool_pre_ping=True")


def _unguard(provider: Any) -> None:
    from sqlalchemy import event

    from korva.providers.native import _lost_connections as lost

    sync = provider.engine.sync_engine
    for name, listener in (
        ("checkout", lost._on_checkout),
        ("after_cursor_execute", lost._on_statement),
        ("commit", lost._on_commit),
        ("handle_error", lost._on_error),
    ):
        event.remove(sync, name, listener)


async def _measure(url: str, rounds: int, per_round: int) -> dict[str, Any]:
    from korva.core.gateway import IAMGateway
    from korva.core.types.inputs import UserCreateInput
    from korva.providers.native import NativeProvider
    from korva.providers.native.config import NativeConfig

    config = NativeConfig(
        database_url=url.replace("postgresql://", "postgresql+asyncpg://", 1),
        secret_key=secrets.token_urlsafe(48),
        enable_audit_log=False,
    )
    providers = {variant: NativeProvider(config) for variant in VARIANTS}
    _unguard(providers["no check"])
    _unguard(providers["pool_pre_ping=True"])
    providers["pool_pre_ping=True"].engine.sync_engine.pool._pre_ping = True
    try:
        for provider in providers.values():
            await provider.initialize()
        owner = providers["no check"]
        user = await owner.create_user(
            UserCreateInput(email=f"bench-{uuid.uuid4().hex[:8]}@example.com"), ORG
        )
        token = (await owner.create_session(user, ORG)).access_token
        gateways = {
            variant: IAMGateway(user_store=provider, session_provider=provider)
            for variant, provider in providers.items()
        }

        async def burst(variant: str, count: int) -> tuple[float, float]:
            gateway = gateways[variant]
            wall, cpu = time.perf_counter(), time.process_time()
            for _ in range(count):
                if (await gateway.validate_session(token, ORG)).is_err:
                    raise RuntimeError(f"{variant}: the session did not validate")
            return (
                (time.perf_counter() - wall) / count,
                (time.process_time() - cpu) / count,
            )

        async def checkouts(variant: str, count: int) -> float:
            engine = providers[variant].engine
            wall = time.perf_counter()
            for _ in range(count):
                (await engine.raw_connection()).close()
            return (time.perf_counter() - wall) / count

        for variant in VARIANTS:  # warm-up: prepared statements, caches, the pools' connections
            await burst(variant, max(50, per_round // 10))
        samples: dict[str, list[tuple[float, float]]] = {variant: [] for variant in VARIANTS}
        checkout: dict[str, list[float]] = {variant: [] for variant in VARIANTS}
        for index in range(rounds):
            shift = index % len(VARIANTS)
            for variant in VARIANTS[shift:] + VARIANTS[:shift]:
                samples[variant].append(await burst(variant, per_round))
            for variant in VARIANTS[shift:] + VARIANTS[:shift]:
                checkout[variant].append(await checkouts(variant, per_round))
    finally:
        for provider in providers.values():
            await provider.close()

    base = samples["no check"]

    def median_ratio(variant: str, part: int) -> float:
        return statistics.median(
            mine[part] / theirs[part] for mine, theirs in zip(samples[variant], base, strict=True)
        )

    def checkout_ratio(variant: str) -> float:
        pairs = zip(checkout[variant], checkout["no check"], strict=True)
        return statistics.median(mine / theirs for mine, theirs in pairs)

    return {
        "rounds": rounds,
        "validations_per_round": per_round,
        "wall_per_validation_s": {v: statistics.median(s[0] for s in samples[v]) for v in VARIANTS},
        "cpu_per_validation_s": {v: statistics.median(s[1] for s in samples[v]) for v in VARIANTS},
        "wall_ratio_to_no_check": {v: median_ratio(v, 0) for v in VARIANTS[1:]},
        "cpu_ratio_to_no_check": {v: median_ratio(v, 1) for v in VARIANTS[1:]},
        "wall_per_checkout_s": {v: statistics.median(checkout[v]) for v in VARIANTS},
        "checkout_ratio_to_no_check": {v: checkout_ratio(v) for v in VARIANTS[1:]},
    }


def run(quick: bool = False) -> dict[str, Any]:
    """Measure and print; the figures, or {} without a PostgreSQL server."""
    os.environ.setdefault("ENV", "development")
    url = _database()
    if url is None:
        print("bench_pool_checkout: no PostgreSQL server answers; skipped")
        return {}
    rounds, per_round = (3, 300) if quick else (7, 1000)
    figures = asyncio.run(_measure(url, rounds, per_round))
    print()
    print(
        f"The pool's checkout check on the request path (session validations through the "
        f"gateway, native provider; {rounds} rounds of {per_round} per provider)"
    )
    for variant in VARIANTS:
        wall = figures["wall_per_validation_s"][variant] * 1e6
        cpu = figures["cpu_per_validation_s"][variant] * 1e6
        said = ""
        if variant in figures["wall_ratio_to_no_check"]:
            said = (
                f"   {figures['wall_ratio_to_no_check'][variant]:5.2f}x wall, "
                f"{figures['cpu_ratio_to_no_check'][variant]:5.2f}x CPU of no check"
            )
        print(f"  {variant:<24} {wall:7.0f} us wall {cpu:7.0f} us CPU / validation{said}")
    print("  a checkout and return alone:")
    for variant in VARIANTS:
        wall = figures["wall_per_checkout_s"][variant] * 1e6
        ratio = figures["checkout_ratio_to_no_check"].get(variant)
        said = "" if ratio is None else f"   {ratio:6.2f}x no check"
        print(f"  {variant:<24} {wall:7.1f} us wall / checkout{said}")
    return figures


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    run(parser.parse_args().quick)
