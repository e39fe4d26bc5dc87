"""What a Keycloak-backed check costs on the request path, against the stand-in Keycloak of the
tests (tests/support/keycloak_standin.py) on 127.0.0.1: a session validation
(`KeycloakProvider.validate_session`, one token introspection) and a delegation validation
(`validate_delegation_token` of a token minted from a Keycloak access token, which asks the Admin
interface for the user's sessions and the user).

For each, N calls in a row on a provider of its own (as a service starts), with TLS verification on
(the default, whose CA bundle the client loads once) and off: Keycloak requests per call, admin
token grants and TCP connections over the N calls, the first included (the stand-in counts them),
and the client's CPU per call (the thread time of the event loop's thread; the stand-in answers on
threads of its own). Printed: the figures, and each check's CPU with verification on as a ratio to
the one with it off.

Usage: python bench/bench_keycloak.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import sys
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

SECRET = "bench-delegation-secret-0123456789abcdef"
CHECKS = ("session", "delegation")


async def _measure(verify_ssl: bool, rounds: int, per_round: int) -> dict[str, dict[str, float]]:
    from support.keycloak_standin import StandInKeycloak, standin_config

    from korva.core.types.agent import AgentIdentity, AgentType
    from korva.core.types.delegation import DelegationScope, TaskContext
    from korva.providers.keycloak.provider import KeycloakProvider

    kc = StandInKeycloak()
    kc.start()
    try:
        kc.add_user("u1")
        kc.sign_in("u1", "kc-token")
        config = standin_config(kc.url, kc.realm, verify_ssl=verify_ssl)
        bot = AgentIdentity(
            id="agent:bot",
            name="Bot",
            agent_type=AgentType.WORKER,
            owner_user_id="u1",
            operator_org_id=kc.realm,
            allowed_scopes=["docs:read"],
        )
        minting = KeycloakProvider(config)
        try:
            minted = await minting.create_delegation_token(
                "kc-token",
                "agent:bot",
                TaskContext(id="t1", purpose="bench"),
                DelegationScope(scopes=["docs:read"]),
                SECRET,
                agent=bot,
            )
        finally:
            await minting.close()
        token = minted.unwrap().token

        figures: dict[str, dict[str, float]] = {}
        for name in CHECKS:
            # A provider of each check's own, as a service starts: its first call gets the admin
            # token and opens the connection.
            provider = KeycloakProvider(config)

            async def check(provider: KeycloakProvider = provider, name: str = name) -> None:
                if name == "session":
                    assert await provider.validate_session("kc-token", "org-1") is not None
                else:
                    assert (await provider.validate_delegation_token(token, SECRET)).is_ok

            try:
                kc.reset_counts()
                samples = []
                for _ in range(rounds):
                    start = time.thread_time()
                    for _ in range(per_round):
                        await check()
                    samples.append((time.thread_time() - start) / per_round)
            finally:
                await provider.close()
            calls = rounds * per_round
            figures[name] = {
                "calls": calls,
                "requests_per_call": len(kc.requests()) / calls,
                "admin_requests_per_call": len(kc.admin_requests()) / calls,
                "admin_grants": kc.grants,
                "tcp_connections": kc.connections,
                "client_cpu_per_call_s": statistics.median(samples),
            }
        return figures
    finally:
        kc.stop()


def run(quick: bool = False) -> dict[str, Any]:
    rounds, per_round = (3, 50) if quick else (7, 200)
    figures = {
        "verify on": asyncio.run(_measure(True, rounds, per_round)),
        "verify off": asyncio.run(_measure(False, rounds, per_round)),
    }
    ratios = {
        check: figures["verify on"][check]["client_cpu_per_call_s"]
        / figures["verify off"][check]["client_cpu_per_call_s"]
        for check in CHECKS
    }
    delegation_to_session = (
        figures["verify on"]["delegation"]["client_cpu_per_call_s"]
        / figures["verify on"]["session"]["client_cpu_per_call_s"]
    )
    print()
    print(
        f"Keycloak checks against the stand-in on 127.0.0.1 ({rounds} rounds of {per_round} calls "
        "on a provider of its own; the client's CPU per call)"
    )
    for verify, by_check in figures.items():
        for check in CHECKS:
            f = by_check[check]
            print(
                f"  {check:<10} TLS {verify:<10} {f['requests_per_call']:4.1f} requests/call "
                f"({f['admin_requests_per_call']:.1f} admin)  {f['admin_grants']:2d} admin grants  "
                f"{f['tcp_connections']:2d} TCP connections over {f['calls']} calls  "
                f"{f['client_cpu_per_call_s'] * 1e6:7.0f} us CPU/call"
            )
    for check in CHECKS:
        print(f"  {check}: CPU with TLS verification on / off = {ratios[check]:.2f}x")
    print(f"  delegation / session CPU (verification on) = {delegation_to_session:.2f}x")
    return {
        "figures": figures,
        "verify_on_to_off": ratios,
        "delegation_to_session": delegation_to_session,
    }


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    parser.add_argument("--out", default=None, help="also write the figures here as JSON")
    args = parser.parse_args()
    result = run(args.quick)
    if args.out:
        result["when"] = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
        Path(args.out).write_text(json.dumps(result, indent=2) + "\n")
