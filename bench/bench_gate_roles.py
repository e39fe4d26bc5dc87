"""What a role gate costs on Keycloak: the requests to Keycloak and the client CPU per request of
FastAPI routes behind `get_current_user`, `require_role` and `require_permission`, on a
KeycloakProvider whose session check keeps the token's roles as they are (as it did before it
asked the realm) and on one that keeps only those the realm still grants, through its role cache
of 300 s (the default) and of 0 s (the roles read at every check).

Keycloak is the test suite's stand-in on 127.0.0.1 (tests/support/keycloak_standin.py), in this
process: each configuration serves its routes through httpx's ASGI transport, one warm-up request
first (the role cache filled), then N requests per route; the stand-in's request log gives the
requests by kind, and `time.thread_time` of the thread that runs the event loop gives korva's CPU
(the stand-in's threads excluded). Printed: requests per request by kind, and CPU per request
with its ratio to the same route's before the change.

Usage: python bench/bench_gate_roles.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

ROUTES = {"session": "/me", "require_role": "/role", "require_permission": "/permission"}
SETUPS = ("token roles (before)", "role cache 300 s", "role cache 0 s")
TTLS = {"role cache 300 s": 300, "role cache 0 s": 0}
KINDS = {
    "introspect": lambda r: r.route.endswith("/token/introspect"),
    "admin token": lambda r: r.route == "/realms/master/protocol/openid-connect/token",
    "role read": lambda r: "/role-mappings/" in r.route,
    "user read": lambda r: r.route.endswith("/users/u1"),
}


def _provider(setup: str, config: Any) -> Any:
    from korva.providers.keycloak.provider import KeycloakProvider

    class TokenRoles(KeycloakProvider):
        """The session check as it was: the token's roles, the realm not asked."""

        async def _with_granted_roles(self, user: Any) -> Any:
            return user

    if setup == "token roles (before)":
        return TokenRoles(config)
    return KeycloakProvider(config, role_cache_ttl_seconds=TTLS[setup])


async def _measure(standin: Any, per_round: int, rounds: int) -> dict[str, Any]:
    import httpx
    from fastapi import Depends, FastAPI
    from support.keycloak_standin import standin_config

    from korva.core.gateway import IAMGateway
    from korva.core.types.user import User
    from korva.fastapi import (
        add_exception_handlers,
        get_current_user,
        require_permission,
        require_role,
        set_iam_gateway,
    )
    from korva.fastapi.dependencies import reset_global_state

    config = standin_config(standin.url, standin.realm)
    app = FastAPI()
    add_exception_handlers(app)

    @app.get(ROUTES["session"])
    async def me(user: User = Depends(get_current_user)) -> dict[str, str]:
        return {"id": user.id}

    @app.get(ROUTES["require_role"], dependencies=[Depends(require_role("editor"))])
    async def role() -> dict[str, bool]:
        return {"ok": True}

    @app.get(ROUTES["require_permission"], dependencies=[Depends(require_permission("editor"))])
    async def permission() -> dict[str, bool]:
        return {"ok": True}

    headers = {"Authorization": "Bearer editor"}
    figures: dict[str, Any] = {}
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://bench") as client:
        for setup in SETUPS:
            set_iam_gateway(
                IAMGateway(user_store=(p := _provider(setup, config)), session_provider=p),
                default_organization_id="org-1",
            )
            for route, path in ROUTES.items():
                assert (await client.get(path, headers=headers)).status_code == 200
                standin.log.clear()
                cpu = []
                for _ in range(rounds):
                    start = time.thread_time()
                    for _ in range(per_round):
                        response = await client.get(path, headers=headers)
                        if response.status_code != 200:
                            raise RuntimeError(f"{setup} {route}: {response.status_code}")
                    cpu.append((time.thread_time() - start) / per_round)
                sent = standin.requests()
                count = per_round * rounds
                figures[f"{setup} | {route}"] = {
                    "requests": {k: sum(map(test, sent)) / count for k, test in KINDS.items()},
                    "cpu_us": statistics.median(cpu) * 1e6,
                }
            reset_global_state()
    return figures


def run(quick: bool = False) -> dict[str, Any]:
    """Measure and print; the figures."""
    from support.keycloak_standin import StandInKeycloak

    standin = StandInKeycloak()
    standin.start()
    try:
        standin.add_user("u1", roles=("editor",))
        standin.tokens["editor"] = {"sub": "u1", "realm_access": {"roles": ["editor"]}}
        per_round, rounds = (20, 3) if quick else (100, 5)
        figures = asyncio.run(_measure(standin, per_round, rounds))
    finally:
        standin.stop()
    print()
    print("Role gates on Keycloak (stand-in on 127.0.0.1): Keycloak requests and client CPU")
    print(
        f"  {'setup | route':<48} {'introspect':>10} {'admin tok':>9} {'roles':>6} "
        f"{'user':>5} {'CPU/req':>9} {'vs before':>9}"
    )
    for key, row in figures.items():
        before = figures[f"{SETUPS[0]} | {key.split(' | ')[1]}"]["cpu_us"]
        r = row["requests"]
        print(
            f"  {key:<48} {r['introspect']:10.2f} {r['admin token']:9.2f} {r['role read']:6.2f} "
            f"{r['user read']:5.2f} {row['cpu_us']:7.0f}us {row['cpu_us'] / before:8.2f}x"
        )
    return figures


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    run(parser.parse_args().quick)
