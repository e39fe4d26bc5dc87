"""No pooled connection is held while a password is hashed or verified, so a burst of sign-ins
much larger than the pool all answer with a session: through the gateway and through the demo
service's sign-in route, on a pool of two connections that gives up after two seconds.

In the bursts each verification takes a quarter of a second without using the processor (a
cheap hash, then a wait in the worker thread): the slow hash of a real deployment, without the
load of sixty of them on the test machine."""

from __future__ import annotations

import asyncio
import time
import uuid
from pathlib import Path
from typing import Any

import bcrypt
import httpx
import pytest
from support.native import native_provider

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.providers.native import NativeProvider
from korva.providers.native import utils as native_utils

from .conftest import ORG, PASSWORD

DEMO = Path(__file__).resolve().parents[3] / "examples" / "demo.py"
NEW_PASSWORD = "Another-Horse-Battery-7"
BURST = 60
SMALL_POOL = {"pool_size": 2, "max_overflow": 0, "pool_timeout": 2}
VERIFICATION_SECONDS = 0.25


class _PoolWatch:
    """The password context, noting how many pooled connections are out while it works."""

    def __init__(self, real: Any, provider: Any) -> None:
        self._real = real
        self._pool = provider._engine.pool
        self.seen: list[tuple[str, int]] = []

    def hash(self, password: str) -> str:
        self.seen.append(("hash", self._pool.checkedout()))
        return self._real.hash(password)

    def verify(self, password: str, hashed: str) -> bool:
        self.seen.append(("verify", self._pool.checkedout()))
        return self._real.verify(password, hashed)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)


class _SlowHashing:
    """The password context with cheap bcrypt hashes whose verification waits a quarter of a
    second in its worker thread."""

    def __init__(self, real: Any) -> None:
        self._real = real

    def hash(self, password: str) -> str:
        return bcrypt.hashpw(password.encode(), bcrypt.gensalt(4)).decode()

    def verify(self, password: str, hashed: str) -> bool:
        time.sleep(VERIFICATION_SECONDS)
        return self._real.verify(password, hashed)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)


@pytest.fixture
def slow_hashing(monkeypatch) -> None:
    monkeypatch.setattr(native_utils, "pwd_context", _SlowHashing(native_utils.pwd_context))


async def _sign_up(native: Any, email: str) -> Any:
    return await native.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)


OPERATIONS = {
    "sign-up": lambda native, user: _sign_up(native, f"new-{uuid.uuid4().hex[:8]}@example.com"),
    "sign-in": lambda native, user: native.authenticate(
        PasswordCredentials(email=user.email, password=PASSWORD), ORG
    ),
    "change_password": lambda native, user: native.change_password(user.id, NEW_PASSWORD, PASSWORD),
    "admin_reset_password": lambda native, user: native.admin_reset_password(user.id, NEW_PASSWORD),
    "set_user_password": lambda native, user: native.set_user_password(user.id, NEW_PASSWORD, ORG),
}


@pytest.mark.parametrize("operation", list(OPERATIONS))
async def test_no_connection_is_held_while_a_password_is_hashed(native, monkeypatch, operation):
    user = await _sign_up(native, f"watch-{uuid.uuid4().hex[:8]}@example.com")
    watch = _PoolWatch(native_utils.pwd_context, native)
    monkeypatch.setattr(native_utils, "pwd_context", watch)
    await OPERATIONS[operation](native, user)
    assert watch.seen, "the operation hashed or verified nothing"
    assert [out for _, out in watch.seen] == [0] * len(watch.seen)


async def test_a_burst_of_gateway_sign_ins_larger_than_the_pool_all_succeed(
    native_url, slow_hashing
):
    async with native_provider(NativeProvider, native_url, **SMALL_POOL) as native:
        gateway = IAMGateway(auth_provider=native, user_store=native, session_provider=native)
        email = f"burst-{uuid.uuid4().hex[:10]}@example.com"
        await _sign_up(native, email)
        credentials = PasswordCredentials(email=email, password=PASSWORD)
        async with asyncio.timeout(120):  # only stops a broken run
            results = await asyncio.gather(
                *(gateway.authenticate(credentials, ORG) for _ in range(BURST))
            )
        assert [r.error.code for r in results if r.is_err] == []
        assert len({r.token.access_token for r in results}) == BURST


async def test_a_burst_of_sign_ins_on_the_demo_route_all_answer_200(
    native_url, monkeypatch, slow_hashing
):
    monkeypatch.syspath_prepend(str(DEMO.parent))
    monkeypatch.setenv("ENV", "test")
    from korva_demo.app import Settings, create_app

    app = create_app(Settings(database_url=native_url, secret_key="k" * 40, **SMALL_POOL))
    transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
    async with (
        app.router.lifespan_context(app),
        httpx.AsyncClient(transport=transport, base_url="http://demo") as client,
    ):
        body = {"email": f"burst-{uuid.uuid4().hex[:10]}@example.com", "password": PASSWORD}
        assert (await client.post("/auth/signup", json=body)).status_code == 201
        async with asyncio.timeout(120):  # only stops a broken run
            answers = await asyncio.gather(
                *(client.post("/auth/signin", json=body) for _ in range(BURST))
            )
        assert [a.status_code for a in answers] == [200] * BURST
