"""Runs every benchmark of bench/ in one process and prints korva against the reference
libraries as ratios (machines here are noisy: absolute times do not carry, ratios do).

Then the agent request path in process against the session one (bench/bench_agent_path.py), the
role gates on Keycloak with and without the realm asked for the roles (bench/bench_gate_roles.py),
a REST framework view behind korva's middleware on Keycloak and Stack Auth with the token checked
once and checked again (bench/bench_drf_checks.py),
and the demo service end to end (bench/bench_service.py): load with wrk and a database outage
under load, on 127.0.0.1.

The pool's checkout check against none and against a liveness ping at each checkout
(bench/bench_pool_checkout.py): session validations through the gateway, and the checkout alone.
The pool bound to its owning loop against SQLAlchemy's, and Django's bridge with the owner's
look-up against without (bench/bench_loop_owner.py).

An audit event's cost to the request that emits it (bench/bench_audit_handler.py):
`DatabaseAuditHandler.handle` against a bare queue put, and the writer's share per event.

This build's request path against another commit's (bench/bench_builds.py, with --against REV
and nothing else): the demo service of each build side by side, instructions per request counted
by callgrind and CPU per request under wrk in alternating rounds.

A Keycloak session validation and a delegation validation against the stand-in Keycloak of the
tests (bench/bench_keycloak.py): requests, admin token grants and TCP connections per call, and
the client's CPU with TLS verification on against off.

A burst of password sign-ins much larger than the connection pool (bench/bench_signin_burst.py):
sign-ins per second that answer with a session, against the password verifications alone.

The native store on a small and a large database (bench/bench_tables.py): each operation that
finds rows by a user or an organization, and how its cost grows with the tables.

Usage: python bench/run.py [--quick] [--only NAME-SUBSTRING] [--no-service] [--no-tables]
       python bench/run.py --against REV [--quick] [--start-timeout S] [--answer-timeout S]
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

MODULES = ["bench_jose", "bench_dpop", "bench_crypto", "bench_scope", "bench_api_keys"]


def _per_op_seconds(fn, rounds: int, target: float) -> float:
    fn()  # warm-up, also catches a broken row early
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= target / 4 or n >= 1 << 22:
            break
        n *= 2
    n = max(1, int(n * (target / max(elapsed, 1e-9))))
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        samples.append((time.perf_counter() - start) / n)
    return statistics.median(samples)


def _import_time(statement: str, runs: int) -> float:
    code = f"import time; t = time.perf_counter(); {statement}; print(time.perf_counter() - t)"
    samples = []
    for _ in range(runs):
        out = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, check=True
        )
        samples.append(float(out.stdout.strip()))
    return statistics.median(samples)


def _versions() -> dict[str, str]:
    from importlib.metadata import PackageNotFoundError, version

    found = {"python": platform.python_version()}
    for dist in ("korva", "pyjwt", "cryptography", "bcrypt", "argon2-cffi", "pydantic"):
        try:
            found[dist] = version(dist)
        except PackageNotFoundError:
            pass
    try:
        from cryptography.hazmat.backends.openssl import backend

        found["openssl"] = backend.openssl_version_text()
    except Exception:  # noqa: BLE001 - only informative
        pass
    return found


def _fmt_time(seconds: float) -> str:
    if seconds >= 1e-3:
        return f"{seconds * 1e3:9.2f} ms"
    return f"{seconds * 1e6:9.2f} us"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    parser.add_argument("--only", default=None)
    parser.add_argument("--out", default=str(HERE / "results" / "latest.json"))
    parser.add_argument(
        "--no-service", action="store_true", help="skip the demo service's load and fault runs"
    )
    parser.add_argument(
        "--no-tables", action="store_true", help="skip the native store's small/large tables run"
    )
    parser.add_argument(
        "--against",
        metavar="REV",
        default=None,
        help="only this build's request path against REV's, side by side",
    )
    parser.add_argument(
        "--start-timeout",
        type=float,
        metavar="SECONDS",
        help="with --against: how long each service may take to answer after its start "
        "(default 1200; under callgrind on a busy machine it may need more)",
    )
    parser.add_argument(
        "--answer-timeout",
        type=float,
        metavar="SECONDS",
        help="with --against: how long a request or a callgrind dump may take, and a wrk run past "
        "its duration (default 600); a service that takes longer to stop is killed",
    )
    args = parser.parse_args(argv)
    if args.against:
        import bench_builds

        given = {"start": args.start_timeout, "answer": args.answer_timeout}
        bounds = bench_builds.Bounds(**{k: v for k, v in given.items() if v is not None})
        builds = bench_builds.run(args.against, args.quick, bounds)
        out = Path(args.out).with_name("builds.json")
        out.parent.mkdir(parents=True, exist_ok=True)
        builds["when"] = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
        out.write_text(json.dumps(builds, indent=2) + "\n")
        print(f"\nresults written to {out}", flush=True)
        if builds["stopped"]:
            # Last, where it is seen.
            print(
                f"\nthe run stopped before its end: {builds['stopped']}\n"
                "(the figures above, and in the file, are those it measured before)",
                file=sys.stderr,
            )
            return 1
        return 0
    rounds, target = (3, 0.05) if args.quick else (7, 0.2)

    header = {
        "cores": os.cpu_count(),
        "machine": platform.machine(),
        "versions": _versions(),
        "rounds": rounds,
    }
    print(f"korva benchmarks — {header['cores']} cores, {header['machine']}")
    print("versions: " + ", ".join(f"{k} {v}" for k, v in header["versions"].items()))
    print()

    results = []
    title = f"{'benchmark':<58} {'korva':>12} {'reference':>12}  {'speed-up':>8}  reference / goal"
    print(title)
    print("-" * len(title))
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name == name:
                continue
            raise
        for row in module.rows():
            if args.only and args.only not in row["name"]:
                continue
            k = _per_op_seconds(row["korva"], rounds, target)
            r = _per_op_seconds(row["reference"], rounds, target)
            speedup = r / k
            goal = row.get("goal")
            print(
                f"{row['name'][:58]:<58} {_fmt_time(k)} {_fmt_time(r)}  {speedup:7.2f}x  "
                f"{row['reference_name']}" + (f" (goal {goal})" if goal else "")
            )
            results.append(
                {
                    "name": row["name"],
                    "korva_s": k,
                    "reference_s": r,
                    "speedup": speedup,
                    "reference": row["reference_name"],
                    "goal": goal,
                }
            )

    scaling = []
    try:
        crypto = importlib.import_module("bench_crypto")
    except ModuleNotFoundError:
        crypto = None
    if crypto is not None and hasattr(crypto, "thread_scaling") and not args.only:
        print()
        print("Slow hashing with the GIL released: throughput of 4 threads against 1")
        for row in crypto.thread_scaling():
            print(
                f"  {row['name']:<40} 1 thread {row['threads_1_ops_s']:8.1f} ops/s   "
                f"4 threads {row['threads_4_ops_s']:8.1f} ops/s   x{row['speedup']:.2f}"
            )
            scaling.append(row)

    imports = {}
    if not args.only:
        runs = 3 if args.quick else 7
        statements = {
            "korva": "import korva",
            "korva_first_use": "from korva import IAMGateway, User; User(id='u', organization_id='o')",
            "pydantic": "import pydantic",
        }
        imports = {key: _import_time(stmt, runs) for key, stmt in statements.items()}
        base = imports["pydantic"]
        print()
        print(
            f"import time (fresh interpreter, median of {runs}; goal: import korva <= 2x pydantic):"
        )
        print(f"  import pydantic                              {base * 1e3:7.1f} ms")
        print(
            f"  import korva                                 {imports['korva'] * 1e3:7.1f} ms"
            f"   ratio {imports['korva'] / base:.2f}"
        )
        print(
            f"  + first use (gateway, a record validated)    "
            f"{imports['korva_first_use'] * 1e3:7.1f} ms   ratio {imports['korva_first_use'] / base:.2f}"
        )

    agent_path = {}
    if not args.only:
        import bench_agent_path

        agent_path = bench_agent_path.run(args.quick)

    gate_roles = {}
    if not args.only:
        import bench_gate_roles

        gate_roles = bench_gate_roles.run(args.quick)

    drf_checks = {}
    if not args.only:
        import bench_drf_checks

        drf_checks = bench_drf_checks.run(args.quick)

    pool_checkout = {}
    if not args.only:
        import bench_pool_checkout

        pool_checkout = bench_pool_checkout.run(args.quick)

    loop_owner = {}
    if not args.only:
        import bench_loop_owner

        loop_owner = bench_loop_owner.run(args.quick)

    audit_handler = {}
    if not args.only:
        import bench_audit_handler

        audit_handler = bench_audit_handler.run(args.quick)

    keycloak = {}
    if not args.only:
        import bench_keycloak

        keycloak = bench_keycloak.run(args.quick)

    signin_burst = {}
    if not args.only:
        import bench_signin_burst

        signin_burst = bench_signin_burst.run(args.quick)

    tables = {}
    if not args.only and not args.no_tables:
        import bench_tables

        tables = bench_tables.run(args.quick)

    service = {}
    if not args.only and not args.no_service:
        import bench_service

        service = bench_service.run(args.quick)

    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    payload = {
        "header": header,
        "rows": results,
        "thread_scaling": scaling,
        "import_time_s": imports,
        "agent_path": agent_path,
        "gate_roles": gate_roles,
        "drf_checks": drf_checks,
        "pool_checkout": pool_checkout,
        "loop_owner": loop_owner,
        "audit_handler": audit_handler,
        "keycloak": keycloak,
        "signin_burst": signin_burst,
        "tables": tables,
        "service": service,
        "when": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime()),
    }
    out.write_text(json.dumps(payload, indent=2) + "\n")
    print(f"\nresults written to {out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
