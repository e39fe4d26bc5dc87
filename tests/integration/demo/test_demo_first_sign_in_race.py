"""Parallel first sign-ins of a new account over HTTP: every one answers 200 with a session, none
a 500, and the account's password identity is linked once. The race is forced: every request has
read "no link" before any of them links."""

import asyncio
import uuid
from pathlib import Path

from sqlalchemy import select
from support.native import private_database
from support.races import hold_until_all_have_read
from support.waiting import HANG_SECONDS

from korva.providers.native.models import ExternalIdentityModel

DEMO = Path(__file__).resolve().parents[3] / "examples" / "demo.py"
PASSWORD = "Correct-Horse-Battery-9"
PARALLEL = 5


async def test_parallel_first_sign_ins_all_answer_200(pg_url, monkeypatch):
    import httpx

    monkeypatch.syspath_prepend(str(DEMO.parent))
    monkeypatch.setenv("ENV", "test")
    from korva_demo.app import Settings, create_app

    with private_database(pg_url) as url:
        app = create_app(Settings(database_url=url, secret_key="k" * 40))
        # An exception out of the route is the 500 a client would see, not a test error.
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with (
            app.router.lifespan_context(app),
            httpx.AsyncClient(transport=transport, base_url="http://demo") as client,
        ):
            email = f"race-{uuid.uuid4().hex[:10]}@example.com"
            body = {"email": email, "password": PASSWORD}
            made = await client.post("/auth/signup", json=body)
            assert made.status_code == 201
            user_id = made.json()["id"]
            provider = app.state.iam_gateway.user_store
            hold_until_all_have_read(
                monkeypatch, provider, "get_user_by_external_identity", PARALLEL
            )

            async with asyncio.timeout(HANG_SECONDS):  # only stops a broken run
                answers = await asyncio.gather(
                    *(client.post("/auth/signin", json=body) for _ in range(PARALLEL))
                )

            assert [a.status_code for a in answers] == [200] * PARALLEL
            monkeypatch.undo()
            for answer in answers:
                bearer = {"Authorization": f"Bearer {answer.json()['access_token']}"}
                me = await client.get("/me", headers=bearer)
                assert (me.status_code, me.json()["id"]) == (200, user_id)
            async with provider._session_factory() as session:
                linked = await session.execute(
                    select(ExternalIdentityModel.user_id).where(
                        ExternalIdentityModel.external_id == user_id
                    )
                )
                assert list(linked.scalars().all()) == [user_id]
