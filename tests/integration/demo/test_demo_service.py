"""The demo end to end: `examples/demo.py` starts the service under uvicorn on a database of its
own, walks through it with httpx and stops it again."""

import contextlib
import json
import logging
import os
import signal
import sys
from collections.abc import AsyncIterator
from pathlib import Path
from typing import Any

from support.native import private_database
from support.processes import run

DEMO = Path(__file__).resolve().parents[3] / "examples" / "demo.py"
PASSWORD = "Correct-Horse-Battery-9"


@contextlib.asynccontextmanager
async def live_demo(
    pg_url: str, monkeypatch, *, raise_app_exceptions: bool = True, **settings: Any
) -> AsyncIterator[tuple[Any, Any, str]]:
    """The demo application on a database of its own, started (its lifespan) and served in
    process to an httpx client: the application, the client and the database's URL."""
    import httpx

    monkeypatch.syspath_prepend(str(DEMO.parent))
    monkeypatch.setenv("ENV", "test")
    from korva_demo.app import Settings, create_app

    with private_database(pg_url) as url:
        app = create_app(Settings(database_url=url, secret_key="k" * 40, **settings))
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=raise_app_exceptions)
        async with (
            app.router.lifespan_context(app),
            httpx.AsyncClient(transport=transport, base_url="http://demo") as client,
        ):
            yield app, client, url


def test_demo_walks_through_the_live_service(pg_url):
    with private_database(pg_url) as url:
        env = dict(os.environ, KORVA_DEMO_DATABASE_URL=url)
        # Its service processes are its children: were it to hang, Ctrl-C lets it stop them (two
        # of up to 20 s each), and what is left of its process group is killed after that.
        done = run(
            [sys.executable, str(DEMO)], env=env, timeout=300, signum=signal.SIGINT, grace=60
        )
    out = done.stdout
    assert done.returncode == 0, out + done.stderr
    assert "Every answer was the expected one." in out
    # What a client sees at the decisive steps.
    # A proof accepted by the first service process is refused by the second: one store.
    after = out.split("the same proof at the service's second process", 1)[1]
    answer = next(line for line in after.splitlines() if line.startswith("  < "))
    assert answer == '  < 401 {"detail": "DPoP proof jti has already been used (replay detected)"}'
    for answer in (
        '< 403 {"detail": "Standard role \'org_admin\' required"}',
        '< 403 {"detail": "API key scope \'reports:read\' required"}',
        '< 401 {"detail": "DPoP proof jti has already been used (replay detected)"}',
        '< 401 {"detail": "DPoP proof required for this API key"}',
        '< 403 {"detail": "Agent scope \'reports:write\' required. Effective scopes: '
        "{'reports:read'}\"}",
    ):
        assert answer in out
    # Secrets are shortened in the output, and the service stopped by itself.
    assert "Correct horse battery staple" not in out
    assert out.rstrip().endswith("The service has stopped.")


async def test_malformed_sign_in_body_is_refused_without_echoing_the_password(monkeypatch):
    import httpx

    monkeypatch.syspath_prepend(str(DEMO.parent))
    monkeypatch.setenv("ENV", "test")
    from korva_demo.app import Settings, create_app

    # Validation answers before any dependency runs: no database is needed (nor started).
    app = create_app(
        Settings(database_url="postgresql+asyncpg://127.0.0.1:9/none", secret_key="k" * 40)
    )
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://demo") as client:
        for path in ("/auth/signin", "/auth/signup"):
            answer = await client.post(
                path, json={"email": "not-an-email", "password": "Hunter2-secret"}
            )
            assert answer.status_code == 422
            assert "Hunter2-secret" not in answer.text and "input" not in answer.json()["detail"][0]


async def test_sign_up_and_sign_in_answers_of_the_live_service(pg_url, monkeypatch, caplog):

    async with live_demo(pg_url, monkeypatch) as (app, client, url):
        # Input no column can hold: the field is named, no SQL, no driver text.
        for first_name, reason in (
            ("a" * 101, "first_name must be at most 100 characters"),
            ("nul\x00byte", "first_name contains characters that cannot be stored"),
        ):
            answer = await client.post(
                "/auth/signup",
                json={
                    "email": "bob@example.com",
                    "password": PASSWORD,
                    "first_name": first_name,
                },
            )
            assert (answer.status_code, answer.json()) == (422, {"detail": reason})

        # Stored as given, found without regard to letter case.
        made = await client.post(
            "/auth/signup", json={"email": "Carol@example.com", "password": PASSWORD}
        )
        assert made.status_code == 201 and made.json()["email"] == "Carol@example.com"
        signed_in = await client.post(
            "/auth/signin", json={"email": "carol@EXAMPLE.com", "password": PASSWORD}
        )
        assert signed_in.status_code == 200
        token = signed_in.json()["access_token"]
        me = await client.get("/me", headers={"Authorization": f"Bearer {token}"})
        assert me.json()["email"] == "Carol@example.com"

        # Unknown account and wrong password read alike.
        for email, password in (("nobody@example.com", PASSWORD), ("carol@example.com", "x")):
            refused = await client.post("/auth/signin", json={"email": email, "password": password})
            assert (refused.status_code, refused.json()) == (
                401,
                {"detail": "Invalid credentials"},
            )

        # A malformed or forged session token: refused with one quiet log line.
        caplog.set_level(logging.DEBUG, logger="korva.providers.native.mixins.session")
        caplog.clear()
        for bad in ("not-a-token", token[:-4] + "AAAA"):
            gone = await client.get("/me", headers={"Authorization": f"Bearer {bad}"})
            assert gone.status_code == 401
        session_lines = [
            r for r in caplog.records if r.name == "korva.providers.native.mixins.session"
        ]
        assert len(session_lines) == 2
        assert all(r.levelno == logging.INFO and r.exc_info is None for r in session_lines)


def _post(client, path, body, **headers):
    # JSON with its non-ASCII characters escaped, so a lone surrogate can be sent at all.
    return client.post(
        path,
        content=json.dumps(body),
        headers={"Content-Type": "application/json", **headers},
    )


async def test_text_no_column_can_hold_is_refused_with_a_4xx(pg_url, monkeypatch):

    stored = "contains characters that cannot be stored"
    async with live_demo(pg_url, monkeypatch, raise_app_exceptions=False) as (app, client, url):
        made = await _post(
            client, "/auth/signup", {"email": "erin@example.com", "password": PASSWORD}
        )
        assert made.status_code == 201
        signed_in = await _post(
            client, "/auth/signin", {"email": "erin@example.com", "password": PASSWORD}
        )
        bearer = {"Authorization": f"Bearer {signed_in.json()['access_token']}"}
        answers = [
            (
                await _post(
                    client,
                    "/auth/signup",
                    {"email": "fay@example.com", "password": "Passw0rd-\udc80"},
                ),
                422,
                f"Password {stored}",
            ),
            (
                await _post(
                    client,
                    "/auth/signup",
                    {"email": "fay@example.com", "password": PASSWORD, "first_name": "\udc80"},
                ),
                422,
                f"first_name {stored}",
            ),
            (
                await _post(client, "/api-keys", {"name": "nul\x00key"}, **bearer),
                422,
                f"name {stored}",
            ),
            (
                await _post(client, "/agents", {"name": "nul\x00agent"}, **bearer),
                422,
                f"name {stored}",
            ),
            (
                await _post(
                    client, "/agents/a%00b/delegations", {"scopes": ["reports:read"]}, **bearer
                ),
                404,
                "Agent not found",
            ),
        ]
        for answer, status, detail in answers:
            assert (answer.status_code, answer.json()) == (status, {"detail": detail})
        # The user's keys and agents are as before: nothing was written.
        provider = app.state.iam_gateway.api_key_provider
        user = await app.state.iam_gateway.get_user_by_email("erin@example.com", "default")
        assert await provider.list_api_keys(user_id=user.value.id) == []
        assert await provider.list_agents(owner_user_id=user.value.id) == []


async def test_a_delegation_minted_from_the_session_ends_with_it(pg_url, monkeypatch):
    """`from_session` mints the agent's token from the caller's session token (it names that
    session in `sid`): a sign-out ends it, and leaves the one minted from the user alone."""
    from jwt import decode

    async with live_demo(pg_url, monkeypatch) as (app, client, url):
        account = {"email": "ivy@example.com", "password": PASSWORD}
        assert (await client.post("/auth/signup", json=account)).status_code == 201
        session = (await client.post("/auth/signin", json=account)).json()["access_token"]
        bearer = {"Authorization": f"Bearer {session}"}
        agent = await client.post(
            "/agents",
            json={"name": "helper", "allowed_scopes": ["reports:read"]},
            headers=bearer,
        )
        tokens = {}
        for from_session in (True, False):
            delegated = await client.post(
                f"/agents/{agent.json()['id']}/delegations",
                json={"scopes": ["reports:read"], "from_session": from_session},
                headers=bearer,
            )
            assert delegated.status_code == 201, delegated.text
            tokens[from_session] = delegated.json()["delegation_token"]

        def claims(token: str) -> dict:
            return decode(token, options={"verify_signature": False})

        assert claims(tokens[True])["sid"] == claims(session)["jti"]
        assert "sid" not in claims(tokens[False])

        async def reads(token: str) -> tuple[int, dict]:
            answer = await client.get("/agent/reports", headers={"X-Delegation-Token": token})
            return answer.status_code, answer.json()

        assert [(await reads(t))[0] for t in tokens.values()] == [200, 200]
        signed_out = await app.state.iam_gateway.logout(session, "default")
        assert signed_out.is_ok
        assert await reads(tokens[True]) == (
            401,
            {"detail": "Invalid delegation token: Principal session is no longer valid."},
        )
        assert (await reads(tokens[False]))[0] == 200


async def test_a_sign_in_racing_a_password_reset_gets_no_session(pg_url, monkeypatch):
    import asyncio

    async with live_demo(pg_url, monkeypatch) as (app, client, url):
        from korva_demo.app import ORGANIZATION_ID

        made = await client.post(
            "/auth/signup", json={"email": "dave@example.com", "password": PASSWORD}
        )
        user_id = made.json()["id"]
        provider = app.state.iam_gateway.session_provider
        wrong = await client.post(
            "/auth/signin", json={"email": "dave@example.com", "password": "Wrong-Horse-1"}
        )

        # The victim's reset, run by another request, commits after the attacker's old
        # password was verified and before the attacker's session is written.
        create_session = provider.create_session

        async def after_a_reset(*args, **kwargs):
            reset = provider.admin_reset_password(user_id, "Reset-Horse-Battery-2")
            await asyncio.create_task(reset)
            return await create_session(*args, **kwargs)

        monkeypatch.setattr(provider, "create_session", after_a_reset)
        raced = await client.post(
            "/auth/signin", json={"email": "dave@example.com", "password": PASSWORD}
        )
        assert (raced.status_code, raced.json()) == (wrong.status_code, wrong.json())
        assert raced.json() == {"detail": "Invalid credentials"}
        assert await provider.get_active_sessions(user_id, ORGANIZATION_ID) == []


async def test_a_dpop_client_keeping_the_latest_nonce_is_challenged_once(pg_url, monkeypatch):
    import httpx
    from support.dpop_client_loop import NonceKeepingClient, one_exchange_each

    from korva.client import DPoPClient
    from korva.core.types.dpop import DPoPConfig

    monkeypatch.syspath_prepend(str(DEMO.parent))
    monkeypatch.setenv("ENV", "test")
    import korva_demo.app as demo

    # The demo runs without server nonces; here they are on, as by default.
    monkeypatch.setattr(
        demo, "DPoPConfig", lambda **given: DPoPConfig(**{**given, "nonce_enabled": True})
    )
    with private_database(pg_url) as url:
        app = demo.create_app(demo.Settings(database_url=url, secret_key="k" * 40))
        transport = httpx.ASGITransport(app=app)
        async with (
            app.router.lifespan_context(app),
            httpx.AsyncClient(transport=transport, base_url="http://demo") as client,
        ):
            assert app.state.iam_gateway.dpop_provider.config.nonce_enabled
            account = {"email": "dana@example.com", "password": PASSWORD}
            assert (await client.post("/auth/signup", json=account)).status_code == 201
            token = (await client.post("/auth/signin", json=account)).json()["access_token"]
            holder = DPoPClient()
            made = await client.post(
                "/api-keys",
                headers={"Authorization": f"Bearer {token}"},
                json={"name": "bound", "dpop_jkt": holder.jwk_thumbprint},
            )
            key = made.json()["key"]
            loop = NonceKeepingClient(holder, "http://demo/reports/dpop", key, {"X-API-Key": key})

            async def send(headers):
                return await client.get("/reports/dpop", headers=headers)

            await loop.arun(send, requests=5)
            assert loop.statuses == one_exchange_each(5)
            used = loop.nonce
            assert loop.take(await send(loop.request_headers())) is False
            replay = await send(loop.request_headers(nonce=used))
            assert replay.json() == {"detail": "Invalid or expired server nonce"}
            assert loop.take(replay) is True


OUTAGE = {"error": "provider_unavailable", "message": "Service temporarily unavailable."}


async def test_an_outage_is_answered_as_one_not_as_a_wrong_password(pg_url, monkeypatch, caplog):
    """The database goes away under the running service: a sign-in with the right password, a
    sign-up and the protected routes answer 503 (try again), never 401 "User store unavailable"
    or a refused input; once the database is back, the same requests go through."""
    from support.gateway_fakes import spy
    from support.outages import database_down

    from korva import ProviderUnavailableError

    # An exception that escaped the application would be raised here.
    async with live_demo(pg_url, monkeypatch, pool_timeout=5) as (app, client, url):
        account = {"email": "gail@example.com", "password": PASSWORD}
        assert (await client.post("/auth/signup", json=account)).status_code == 201
        signed_in = await client.post("/auth/signin", json=account)
        bearer = {"Authorization": f"Bearer {signed_in.json()['access_token']}"}
        newcomer = {"email": "hal@example.com", "password": PASSWORD}
        caplog.set_level(logging.WARNING)
        caplog.clear()
        with database_down(pg_url, url):
            answers = [
                await client.post("/auth/signin", json=account),
                await client.post("/auth/signup", json=newcomer),
                await client.get("/me", headers=bearer),
            ]
        for answer in answers:
            assert (answer.status_code, answer.json()) == (503, OUTAGE)
            assert "www-authenticate" not in answer.headers
        assert not [r for r in caplog.records if r.exc_info]

        # Back: the same requests go through.
        assert (await client.post("/auth/signin", json=account)).status_code == 200
        assert (await client.post("/auth/signup", json=newcomer)).status_code == 201

        # The agent registry alone out of reach: no refused input (422) either.
        gateway = app.state.iam_gateway
        agent = await client.post("/agents", json={"name": "helper"}, headers=bearer)
        assert agent.status_code == 201
        spy(gateway.agent_provider, "register_agent", raises=ProviderUnavailableError())
        registered = await client.post("/agents", json={"name": "other"}, headers=bearer)
        assert (registered.status_code, registered.json()) == (503, OUTAGE)

        # A delegation whose store drops the connection: no refusal (403), no server error.
        refused = ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 5432)")
        spy(gateway.agent_provider, "create_delegation_token", raises=refused)
        caplog.clear()
        delegated = await client.post(
            f"/agents/{agent.json()['id']}/delegations",
            json={"scopes": ["reports:read"], "purpose": "weekly summary"},
            headers=bearer,
        )
        assert (delegated.status_code, delegated.json()) == (503, OUTAGE)
        assert not [r for r in caplog.records if r.exc_info]
        assert "5432" not in caplog.text
