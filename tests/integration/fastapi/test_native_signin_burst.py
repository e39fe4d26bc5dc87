"""No pooled connection or transaction is held while a password is hashed or verified, so a burst
of sign-ins much larger than the pool can all be inside their verification at once: through the
gateway and through the demo service's sign-in route, on a pool of two connections.

In the bursts every verification is held until all sixty sign-ins are inside theirs; meanwhile the
pool has no connection checked out and the server no backend of the database in a transaction.
That holds however fast the machine runs; how many sign-ins a second the pool serves is the
benchmark's affair (bench/bench_signin_burst.py)."""

from __future__ import annotations

import asyncio
import threading
import uuid
from collections.abc import AsyncIterator, Awaitable, Callable
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import asyncpg
import bcrypt
import httpx
import pytest
from support.native import native_provider
from support.waiting import HANG_SECONDS

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.providers.native import NativeProvider
from korva.providers.native import utils as native_utils

from .conftest import ORG, PASSWORD

DEMO = Path(__file__).resolve().parents[3] / "examples" / "demo.py"
NEW_PASSWORD = "Another-Horse-Battery-7"
BURST = 60
# Two connections for the whole burst. Sixty sign-ins queue for them, the last for as long as
# the machine takes to serve the others: the pool's wait bound only stops a broken run.
SMALL_POOL = {"pool_size": 2, "max_overflow": 0, "pool_timeout": HANG_SECONDS}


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


class _HeldVerification:
    """The password context with cheap bcrypt hashes, whose verifications wait (in their worker
    threads) until the test releases them; it counts the verifications under way."""

    def __init__(self, real: Any) -> None:
        self._real = real
        self._lock = threading.Lock()
        self.inside = 0
        self.release = threading.Event()

    def hash(self, password: str) -> str:
        return bcrypt.hashpw(password.encode(), bcrypt.gensalt(4)).decode()

    def verify(self, password: str, hashed: str) -> bool:
        with self._lock:
            self.inside += 1
        self.release.wait(HANG_SECONDS)  # only stops a broken run
        return self._real.verify(password, hashed)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)


@pytest.fixture
async def held(monkeypatch) -> AsyncIterator[_HeldVerification]:
    held = _HeldVerification(native_utils.pwd_context)
    monkeypatch.setattr(native_utils, "pwd_context", held)
    # A worker thread for every held verification (the default executor has a dozen or so).
    asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(BURST + 8))
    yield held
    held.release.set()


async def _transactions_open(url: str) -> int:
    """Backends of the database (other than the asking one) inside a transaction."""
    conn = await asyncpg.connect(url.replace("postgresql+asyncpg://", "postgresql://", 1))
    try:
        return await conn.fetchval(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND pid <> pg_backend_pid() AND xact_start IS NOT NULL"
        )
    finally:
        await conn.close()


async def _whole_burst_inside_its_verification(
    held: _HeldVerification,
    provider: Any,
    url: str,
    sign_in: Callable[[], Awaitable[Any]],
) -> list[Any]:
    """Start the burst; once every sign-in is inside its verification, check that none holds a
    connection or a transaction, then release them all; their answers."""
    burst = [asyncio.create_task(sign_in()) for _ in range(BURST)]
    try:
        async with asyncio.timeout(HANG_SECONDS):  # only stops a broken run
            # A sign-in that answered without reaching its verification ends the wait too.
            while held.inside < BURST and not any(task.done() for task in burst):
                await asyncio.sleep(0.01)
        assert held.inside == BURST, [task.result() for task in burst if task.done()][:3]
        assert provider._engine.pool.checkedout() == 0
        assert await _transactions_open(url) == 0
    finally:
        held.release.set()
    async with asyncio.timeout(HANG_SECONDS):  # only stops a broken run
        return await asyncio.gather(*burst)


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


async def test_a_burst_of_gateway_sign_ins_is_verified_holding_no_connection(native_url, held):
    async with native_provider(NativeProvider, native_url, **SMALL_POOL) as native:
        gateway = IAMGateway(auth_provider=native, user_store=native, session_provider=native)
        email = f"burst-{uuid.uuid4().hex[:10]}@example.com"
        await _sign_up(native, email)
        credentials = PasswordCredentials(email=email, password=PASSWORD)
        results = await _whole_burst_inside_its_verification(
            held, native, native_url, lambda: gateway.authenticate(credentials, ORG)
        )
        assert [r.error.code for r in results if r.is_err] == []
        assert len({r.token.access_token for r in results}) == BURST


async def test_a_burst_on_the_demo_sign_in_route_is_verified_holding_no_connection(
    native_url, monkeypatch, held
):
    monkeypatch.syspath_prepend(str(DEMO.parent))
    monkeypatch.setenv("ENV", "test")
    from korva_demo.app import Settings, create_app

    # The sign-up's audit event is written when the audit trail's interval comes, on a
    # connection of this pool: on a busy machine that could be while the burst waits in its
    # verifications. The interval lies out of the test's reach: the sign-ins are the pool's
    # only users until they are released.
    settings = Settings(
        database_url=native_url,
        secret_key="k" * 40,
        audit_flush_interval_seconds=HANG_SECONDS,
        **SMALL_POOL,
    )
    app = create_app(settings)
    transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
    async with (
        app.router.lifespan_context(app),
        httpx.AsyncClient(transport=transport, base_url="http://demo") as client,
    ):
        body = {"email": f"burst-{uuid.uuid4().hex[:10]}@example.com", "password": PASSWORD}
        assert (await client.post("/auth/signup", json=body)).status_code == 201
        provider = app.state.iam_gateway.auth_provider
        answers = await _whole_burst_inside_its_verification(
            held, provider, native_url, lambda: client.post("/auth/signin", json=body)
        )
        assert [a.status_code for a in answers] == [200] * BURST
