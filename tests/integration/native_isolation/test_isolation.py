"""On a database whose default isolation is serializable or repeatable read, concurrent requests
of one user, session or key write the same rows (the identity's and the key's use stamps, the
first sign-in's identity link, a session's revocation) and some lose to each other. Each such
write runs again: every sign-in answers with a session, every logout succeeds and every key
holds; none raises or answers 500."""

from __future__ import annotations

import uuid
from pathlib import Path

from sqlalchemy import select
from support.native import native_provider

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.providers.native import NativeProvider
from korva.providers.native.models import ExternalIdentityModel

from .conftest import bounded as _bounded

DEMO = Path(__file__).resolve().parents[3] / "examples" / "demo.py"
PASSWORD = "Correct-Horse-Battery-9"
PARALLEL = 20


async def _linked_users(provider: NativeProvider, user_id: str) -> list[str]:
    async with provider._session_factory() as session:
        found = await session.execute(
            select(ExternalIdentityModel.user_id).where(
                ExternalIdentityModel.external_id == user_id
            )
        )
        return list(found.scalars().all())


async def test_parallel_sign_ins_of_one_user_all_get_a_session(isolated_url):
    async with native_provider(
        NativeProvider, isolated_url, pool_size=PARALLEL, max_overflow=0
    ) as native:
        gateway = IAMGateway(auth_provider=native, user_store=native, session_provider=native)
        email = f"busy-{uuid.uuid4().hex[:10]}@example.com"
        user = await native.create_user_with_password(
            UserCreateInput(email=email), PASSWORD, "default"
        )
        credentials = PasswordCredentials(email=email, password=PASSWORD)
        # First sign-ins (each links the password identity) and then signed-in ones (each
        # stamps the identity's use).
        for _ in range(2):
            results = await _bounded(
                *(gateway.authenticate(credentials, "default") for _ in range(PARALLEL))
            )
            assert [r.error.code for r in results if r.is_err] == []
            checked = await _bounded(
                *(gateway.validate_session(r.token.access_token, "default") for r in results)
            )
            assert {c.value.id for c in checked} == {user.id}
        assert await _linked_users(native, user.id) == [user.id]


async def test_parallel_logouts_of_one_session_all_succeed(isolated_url):
    # A client that sends its logout twice (or from several tabs) is logged out each time: more
    # callers than a conflicting write is run again, each answered as a logout in a row is.
    callers = 10
    async with native_provider(
        NativeProvider, isolated_url, pool_size=callers, max_overflow=0
    ) as native:
        gateway = IAMGateway(auth_provider=native, user_store=native, session_provider=native)
        user = await native.create_user(UserCreateInput(email="twice@example.com"), "default")
        for _ in range(5):
            token = (await native.create_session(user, "default")).access_token
            answers = await _bounded(
                *(gateway.logout(token, "default", user_id=user.id) for _ in range(callers))
            )
            assert [a.error.code for a in answers if a.is_err] == []
            assert (await gateway.validate_session(token, "default")).is_err


async def test_parallel_validations_of_one_key_all_hold(isolated_url):
    async with native_provider(
        NativeProvider, isolated_url, pool_size=PARALLEL, max_overflow=0
    ) as native:
        key, plain = await native.create_api_key("busy", organization_id="default")
        identities = await _bounded(*(native.validate_api_key(plain) for _ in range(PARALLEL)))
        assert {identity.api_key_id for identity in identities} == {key.id}


async def test_parallel_sign_ins_over_http_all_answer_200(isolated_url, monkeypatch):
    import httpx

    monkeypatch.syspath_prepend(str(DEMO.parent))
    monkeypatch.setenv("ENV", "test")
    from korva_demo.app import Settings, create_app

    app = create_app(Settings(database_url=isolated_url, secret_key="k" * 40))
    # An exception out of the route is the 500 a client would see, not a test error.
    transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
    async with (
        app.router.lifespan_context(app),
        httpx.AsyncClient(transport=transport, base_url="http://demo") as client,
    ):
        body = {"email": f"busy-{uuid.uuid4().hex[:10]}@example.com", "password": PASSWORD}
        assert (await client.post("/auth/signup", json=body)).status_code == 201
        for _ in range(2):
            answers = await _bounded(
                *(client.post("/auth/signin", json=body) for _ in range(PARALLEL))
            )
            assert [a.status_code for a in answers] == [200] * PARALLEL
