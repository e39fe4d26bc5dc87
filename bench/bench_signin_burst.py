"""A burst of password sign-ins much larger than the connection pool, in process: how many sign-ins
per second answer with a session, against the password verifications alone.

One native provider behind the gateway, on a throwaway PostgreSQL database, with a small pool (two
connections, none above it, a two-second pool timeout by default). A set of users with passwords;
each round sends BURST sign-ins at once (`asyncio.gather` of `IAMGateway.authenticate`) and takes
the wall time until the last answer. Printed per configuration: the sign-ins that answered with a
session, the failures by error code, sign-ins per second (sessions / wall time, the median of the
rounds), and the same number of password verifications run alone in worker threads (no database)
as the ceiling; the ratio of the two is the figure to compare across changes, since absolute
rates follow the machine's load.

A sign-in that kept its connection while its password hash ran (about 100 ms) would let only as
many hashes run as the pool has connections, and the rest of the burst would wait for the pool
and fail after its timeout.

Needs a PostgreSQL server: KORVA_TEST_DATABASE_URL, else 127.0.0.1:5432; without one it is
skipped. Usage: python bench/bench_signin_burst.py [--quick] [--burst N] [--pool N]
[--pool-timeout S]
"""

from __future__ import annotations

import argparse
import asyncio
import collections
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
PASSWORD = "Correct-Horse-Battery-9"
USERS = 10


async def _verifications_alone(count: int) -> float:
    """Verifications per second of `count` password checks started at once in worker threads."""
    from korva.providers.native.utils import get_password_hash, verify_password

    hashed = await asyncio.to_thread(get_password_hash, PASSWORD)
    start = time.perf_counter()
    await asyncio.gather(
        *(asyncio.to_thread(verify_password, PASSWORD, hashed) for _ in range(count))
    )
    return count / (time.perf_counter() - start)


async def _measure(
    url: str, burst: int, rounds: int, pool_size: int, pool_timeout: int
) -> dict[str, Any]:
    from korva.core.gateway import IAMGateway
    from korva.core.types.inputs import PasswordCredentials, UserCreateInput
    from korva.providers.native import NativeProvider
    from korva.providers.native.config import NativeConfig

    provider = NativeProvider(
        NativeConfig(
            database_url=url.replace("postgresql://", "postgresql+asyncpg://", 1),
            secret_key=secrets.token_urlsafe(48),
            pool_size=pool_size,
            max_overflow=0,
            pool_timeout=pool_timeout,
        )
    )
    await provider.initialize()
    try:
        gateway = IAMGateway(auth_provider=provider, user_store=provider, session_provider=provider)
        credentials = []
        for _ in range(USERS):
            email = f"burst-{uuid.uuid4().hex[:10]}@example.com"
            await provider.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)
            credentials.append(PasswordCredentials(email=email, password=PASSWORD))
        for each in credentials:  # first sign-ins link the identities; prepared statements
            await gateway.authenticate(each, ORG)

        rates: list[float] = []
        ceilings: list[float] = []
        sessions: list[int] = []
        failures: collections.Counter[str] = collections.Counter()
        for _ in range(rounds):
            start = time.perf_counter()
            results = await asyncio.gather(
                *(gateway.authenticate(credentials[i % USERS], ORG) for i in range(burst))
            )
            wall = time.perf_counter() - start
            ok = sum(1 for result in results if result.is_ok)
            failures.update(str(r.error.code.value) for r in results if r.is_err)
            sessions.append(ok)
            rates.append(ok / wall)
            ceilings.append(await _verifications_alone(burst))
    finally:
        await provider.close()

    return {
        "burst": burst,
        "rounds": rounds,
        "pool": {"pool_size": pool_size, "max_overflow": 0, "pool_timeout_s": pool_timeout},
        "sessions_per_round": sessions,
        "failures": dict(failures),
        "sign_ins_per_s": statistics.median(rates),
        "verifications_alone_per_s": statistics.median(ceilings),
        "ratio_to_verifications": statistics.median(
            rate / ceiling for rate, ceiling in zip(rates, ceilings, strict=True)
        ),
    }


def run(
    quick: bool = False, burst: int | None = None, pool: int = 2, pool_timeout: int = 2
) -> dict[str, Any]:
    """Measure and print; the figures, or {} without a PostgreSQL server."""
    os.environ.setdefault("ENV", "development")
    url = _database()
    if url is None:
        print("bench_signin_burst: no PostgreSQL server answers; skipped")
        return {}
    rounds = 1 if quick else 3
    burst = burst or (50 if quick else 100)
    figures = asyncio.run(_measure(url, burst, rounds, pool, pool_timeout))
    print()
    print(
        f"Sign-in burst (gateway, native provider, in process): {burst} password sign-ins at "
        f"once on a pool of {pool} connection(s), none above it, pool timeout {pool_timeout} s; "
        f"{rounds} round(s)"
    )
    total = burst * rounds
    print(f"  answered with a session        {sum(figures['sessions_per_round']):5d} of {total}")
    for code, count in sorted(figures["failures"].items()):
        print(f"  failed with {code:<18} {count:5d}")
    print(f"  sign-ins per second            {figures['sign_ins_per_s']:8.1f}")
    print(
        f"  verifications alone per second {figures['verifications_alone_per_s']:8.1f}"
        f"   (worker threads, no database)"
    )
    print(f"  sign-ins / verifications       {figures['ratio_to_verifications']:8.2f}")
    return figures


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="one round of a smaller burst")
    parser.add_argument("--burst", type=int, default=None, help="sign-ins at once")
    parser.add_argument("--pool", type=int, default=2, help="connections in the pool")
    parser.add_argument("--pool-timeout", type=int, default=2, help="seconds to wait for one")
    arguments = parser.parse_args()
    run(arguments.quick, arguments.burst, arguments.pool, arguments.pool_timeout)
