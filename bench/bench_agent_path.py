"""The agent request path against the session one, in process: the CPU time per request of a
FastAPI route behind `require_agent_scope` and of one behind `get_current_agent`, each against a
route behind `get_current_user` (a session token), on the native provider.

One FastAPI application, driven through httpx's ASGI transport (no sockets), on a throwaway
PostgreSQL database: a signed-in user, an agent registered for it and a delegation token handing
that agent docs:read. Each round sends N requests to each route in turn (the order rotates from
round to round) and takes `time.process_time` over them: this process's CPU, the database's
excluded. Printed: CPU per request of each route, and each agent route's ratio to the session
route (the median of the rounds' ratios).

Needs a PostgreSQL server: KORVA_TEST_DATABASE_URL, else 127.0.0.1:5432; without one it is
skipped. Usage: python bench/bench_agent_path.py [--quick]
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
PASSWORD = "Correct horse battery staple 7"
ROUTES = ("session", "agent scope", "current agent")
PATHS = {"session": "/me", "agent scope": "/agent/read", "current agent": "/agent/me"}
GOAL = 1.5


async def _measure(url: str, rounds: int, per_round: int) -> dict[str, Any]:
    import httpx
    from fastapi import Depends, FastAPI

    from korva.core.gateway import IAMGateway
    from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
    from korva.core.types.delegation import DelegationScope, TaskContext
    from korva.core.types.inputs import PasswordCredentials, UserCreateInput
    from korva.core.types.user import User
    from korva.fastapi import (
        add_exception_handlers,
        get_current_agent,
        get_current_user,
        require_agent_scope,
        set_iam_gateway,
    )
    from korva.fastapi.dependencies import reset_global_state
    from korva.providers.native import NativeProvider
    from korva.providers.native.config import NativeConfig

    provider = NativeProvider(
        NativeConfig(
            database_url=url.replace("postgresql://", "postgresql+asyncpg://", 1),
            secret_key=secrets.token_urlsafe(48),
        )
    )
    await provider.initialize()
    try:
        gateway = IAMGateway(
            auth_provider=provider,
            user_store=provider,
            session_provider=provider,
            agent_provider=provider,
        )
        set_iam_gateway(gateway, default_organization_id=ORG)
        email = f"bench-{uuid.uuid4().hex[:8]}@example.com"
        await provider.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)
        signed = await gateway.authenticate(
            PasswordCredentials(email=email, password=PASSWORD), ORG
        )
        session_token = signed.token.access_token
        user = (await gateway.validate_session(session_token, ORG)).unwrap()
        agent = (
            await gateway.register_agent(
                AgentRegistration(
                    name="bench reader",
                    agent_type=AgentType.WORKER,
                    owner_user_id=user.id,
                    operator_org_id=ORG,
                    allowed_scopes=["docs:*"],
                )
            )
        ).unwrap()
        delegated = (
            await gateway.delegate_to_agent(
                gateway.mint_principal_jwt(user.id, ttl_seconds=3600).unwrap(),
                agent.id,
                TaskContext(id="bench", purpose="benchmark"),
                DelegationScope(scopes=["docs:read"], expires_in_seconds=3600),
            )
        ).unwrap()

        app = FastAPI()
        add_exception_handlers(app)

        @app.get(PATHS["session"])
        async def me(current: User = Depends(get_current_user)) -> dict[str, str]:
            return {"id": current.id}

        @app.get(PATHS["agent scope"], dependencies=[Depends(require_agent_scope("docs:read"))])
        async def agent_read() -> dict[str, str]:
            return {"read": "ok"}

        @app.get(PATHS["current agent"])
        async def agent_me(current: AgentIdentity = Depends(get_current_agent)) -> dict[str, str]:
            return {"id": current.id}

        headers = {
            "session": {"Authorization": f"Bearer {session_token}"},
            "agent scope": {"X-Delegation-Token": delegated.token},
            "current agent": {"X-Delegation-Token": delegated.token},
        }
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://bench") as client:

            async def burst(route: str, count: int) -> float:
                path, sent = PATHS[route], headers[route]
                start = time.process_time()
                for _ in range(count):
                    response = await client.get(path, headers=sent)
                    if response.status_code != 200:
                        raise RuntimeError(f"{route}: {response.status_code} {response.text}")
                return (time.process_time() - start) / count

            for route in ROUTES:  # warm-up: prepared statements, schemas, caches
                await burst(route, max(20, per_round // 10))
            samples: dict[str, list[float]] = {route: [] for route in ROUTES}
            for index in range(rounds):
                shift = index % len(ROUTES)
                for route in ROUTES[shift:] + ROUTES[:shift]:
                    samples[route].append(await burst(route, per_round))
    finally:
        reset_global_state()
        await provider.close()

    per_request = {route: statistics.median(values) for route, values in samples.items()}
    ratios = {
        route: statistics.median(
            agent / session
            for agent, session in zip(samples[route], samples["session"], strict=True)
        )
        for route in ROUTES[1:]
    }
    return {
        "rounds": rounds,
        "requests_per_round": per_round,
        "cpu_per_request_s": per_request,
        "ratio_to_session": ratios,
        "goal": f"<= {GOAL}x the session route",
    }


def run(quick: bool = False) -> dict[str, Any]:
    """Measure and print; the figures, or {} without a PostgreSQL server."""
    os.environ.setdefault("ENV", "development")
    url = _database()
    if url is None:
        print("bench_agent_path: no PostgreSQL server answers; skipped")
        return {}
    rounds, per_round = (3, 200) if quick else (7, 600)
    figures = asyncio.run(_measure(url, rounds, per_round))
    print()
    print(
        f"Agent request path in process (FastAPI over httpx's ASGI transport, native provider; "
        f"{rounds} rounds of {per_round} requests per route; CPU of this process)"
    )
    for route in ROUTES:
        cpu = figures["cpu_per_request_s"][route] * 1e6
        ratio = figures["ratio_to_session"].get(route)
        said = "" if ratio is None else f"   {ratio:5.2f}x the session route (goal <= {GOAL}x)"
        print(f"  {route + ' (' + PATHS[route] + ')':<32} {cpu:8.0f} us CPU / request{said}")
    return figures


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    run(parser.parse_args().quick)
