"""A script that checks a session through one gateway under `asyncio.run()` again and again, as a
command-line tool or a test suite may: each run's HTTP client belongs to a loop that then ends.

    python -X dev -W error::ResourceWarning -m support.loop_runs keycloak|stackauth URL TOKEN ORG

It prints how many checks were answered; a socket left for the garbage collector shows as an
ignored ResourceWarning on its standard error. `assert_closes_its_clients` runs it and says so.

`assert_shutdown_waits_for_no_task` ends such a run as a server's graceful shutdown does: it
waits for every other task of the loop before the loop ends.
"""

from __future__ import annotations

import asyncio
import gc
import os
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

from support.waiting import HANG_SECONDS

RUNS = 5


def assert_closes_its_clients(kind: str, url: str, token: str, organization: str) -> None:
    """The script over the stand-in at `url` answers every check and leaves no socket for the
    collector to warn about (every ResourceWarning an error there)."""
    from support.processes import run

    done = run(
        [sys.executable, "-X", "dev", "-W", "error::ResourceWarning", "-m", "support.loop_runs"]
        + [kind, url, token, organization],
        timeout=HANG_SECONDS,
        cwd=Path(__file__).resolve().parents[1],
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
    )
    assert (done.returncode, done.stdout) == (0, f"{RUNS} checks answered\n"), done.stderr
    for trace in ("ResourceWarning", "unclosed", "destroyed but it is pending"):
        assert trace not in done.stderr, done.stderr


def assert_shutdown_waits_for_no_task(
    kind: str, url: str, token: str, organization: str, *, in_thread: bool
) -> None:
    """A session check through a gateway under `asyncio.run()` (on a thread of its own, as
    asgiref runs one, with `in_thread`), then a graceful shutdown, which waits for the loop's
    other tasks: korva left none, and the loop's end still closed the HTTP client it used."""
    from korva.core.gateway import IAMGateway

    provider = _provider(kind, url)
    gateway = IAMGateway(user_store=provider, session_provider=provider)

    async def serve_then_shut_down() -> Any:
        assert (await gateway.validate_session(token, organization)).is_ok
        client = await _pooled_client(kind, provider)
        others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        assert others == [], f"tasks left on the loop: {others}"
        await asyncio.gather(*others)
        return client

    if in_thread:
        with ThreadPoolExecutor(1) as thread:
            client = thread.submit(asyncio.run, serve_then_shut_down()).result(HANG_SECONDS)
    else:
        client = asyncio.run(serve_then_shut_down())
    assert client.is_closed


async def _pooled_client(kind: str, provider: Any) -> Any:
    """The HTTP client the provider keeps for the running loop."""
    if kind == "keycloak":
        async with provider._client._http() as http:
            return http
    return await provider._client._get_client()


def _provider(kind: str, url: str) -> Any:
    if kind == "keycloak":
        from korva.providers.keycloak.provider import KeycloakProvider
        from support.keycloak_standin import standin_config

        return KeycloakProvider(standin_config(url))
    from korva.providers.stackauth import StackAuthConfig, StackAuthProvider
    from support.stackauth_standin import CLIENT_KEY, PROJECT_ID, SERVER_KEY

    return StackAuthProvider(
        StackAuthConfig(
            base_url=url,
            project_id=PROJECT_ID,
            publishable_client_key=CLIENT_KEY,
            secret_server_key=SERVER_KEY,
        )
    )


def main() -> None:
    from korva.core.gateway import IAMGateway

    kind, url, token, organization = sys.argv[1:5]
    provider = _provider(kind, url)
    gateway = IAMGateway(user_store=provider, session_provider=provider)

    async def check() -> None:
        assert (await gateway.validate_session(token, organization)).is_ok

    for _ in range(RUNS):
        asyncio.run(check())
        gc.collect()  # whatever the ended loop left is collected now, where it shows
    print(f"{RUNS} checks answered")


if __name__ == "__main__":
    main()
