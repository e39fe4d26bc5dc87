"""The DPoP replay stores, each the same way: a replay is refused, workers sharing a store accept
each proof once and each other's nonces, races have one winner, and what a stranger sends with a
garbage credential leaves no trace."""

from __future__ import annotations

import asyncio
import os
import time

from fastapi import FastAPI
from support.dpop_client_loop import NonceKeepingClient, one_exchange_each
from support.dpop_stores import SECRET, URL, StoreBackend, WorkerProcess
from support.fastapi_support import add_route
from support.gateway_fakes import ORG, JwtSessionProvider
from support.waiting import until
from unit.dpop._proofs import ath_of, pyjwt_proof

from korva.client.dpop import DPoPClient
from korva.core.gateway import IAMGateway
from korva.core.types.api_key import KeyBindingMode
from korva.core.types.dpop import DPoPConfig
from korva.core.types.result import ErrorCode
from korva.fastapi import add_exception_handlers
from korva.fastapi.dpop import get_api_key_identity_with_dpop, get_current_user_with_dpop
from korva.providers.dpop import StandaloneDPoPProvider

REPLAYED = "DPoP proof jti has already been used (replay detected)"
SPENT = "Invalid or expired server nonce"


def dpop_provider(store, *, nonces: bool = True) -> StandaloneDPoPProvider:
    return StandaloneDPoPProvider(
        DPoPConfig(nonce_enabled=nonces), store=store, nonce_secret=SECRET
    )


async def test_a_replay_is_refused(backend: StoreBackend) -> None:
    first, second = (dpop_provider(backend.open(), nonces=False) for _ in range(2))
    proof = DPoPClient().create_proof("GET", URL)
    assert (await first.validate_dpop_proof(proof, "GET", URL)).is_ok
    for provider in (first, second):
        replay = await provider.validate_dpop_proof(proof, "GET", URL)
        assert (replay.error.code, replay.error.message) == (ErrorCode.INVALID_DPOP_PROOF, REPLAYED)
    assert await backend.count() == 1


async def test_an_expired_entry_does_not_block(backend: StoreBackend) -> None:
    store, key = backend.open(), os.urandom(32)
    assert await store.add(key, time.time() - 1) is True
    assert await store.add(key, time.time() - 1) is True
    assert await store.add(key, time.time() + 60) is True
    assert await store.add(key, time.time() + 60) is False


async def test_races_have_one_winner(backend: StoreBackend) -> None:
    stores = [backend.open() for _ in range(3)]
    providers = [dpop_provider(store) for store in stores]
    proof = DPoPClient().create_proof("GET", URL, nonce=await providers[0].generate_nonce())
    results = await asyncio.gather(
        *(providers[i % 3].validate_dpop_proof(proof, "GET", URL) for i in range(24))
    )
    assert sum(r.is_ok for r in results) == 1
    nonce = await providers[1].generate_nonce()
    uses = await asyncio.gather(*(p.validate_nonce(nonce) for p in providers * 8))
    assert uses.count(True) == 1
    key = os.urandom(32)
    adds = await asyncio.gather(*(stores[i % 3].add(key, time.time() + 60) for i in range(24)))
    assert adds.count(True) == 1


class _LocalWorker:
    """A worker in this process, for the in-process store (which one process holds)."""

    def __init__(self, store) -> None:
        self.provider = dpop_provider(store)

    async def run(self, command: dict) -> dict:
        if command["op"] == "issue":
            return {"nonces": [await self.provider.generate_nonce() for _ in range(command["n"])]}
        results = await asyncio.gather(
            *(self.provider.validate_dpop_proof(p, "GET", URL) for p in command["proofs"])
        )
        return {"results": [[r.is_ok, None if r.is_ok else r.error.message] for r in results]}

    def stop(self) -> None:
        pass


class _ProcessWorker(WorkerProcess):
    async def run(self, command: dict) -> dict:
        return await asyncio.to_thread(self.ask, command)


async def test_two_workers_accept_each_proof_once_and_each_others_nonces(
    backend: StoreBackend,
) -> None:
    if backend.kind == "in_process":
        store = backend.open()
        first, second = _LocalWorker(store), _LocalWorker(store)
    else:
        first, second = (_ProcessWorker(backend.kind, backend.url, backend.prefix) for _ in "ab")
    try:
        nonces = (await first.run({"op": "issue", "n": 40}))["nonces"]
        client = DPoPClient()
        proofs = [client.create_proof("GET", URL, nonce=nonce) for nonce in nonces]
        # Nonces of the first worker pass at the second, once; the first then refuses them.
        taken = (await second.run({"op": "validate", "proofs": proofs[:10]}))["results"]
        assert taken == [[True, None]] * 10
        again = (await first.run({"op": "validate", "proofs": proofs[:10]}))["results"]
        assert again == [[False, SPENT]] * 10
        # Both at once: each proof passes at exactly one of them.
        command = {"op": "validate", "proofs": proofs[10:]}
        one, other = await asyncio.gather(first.run(command), second.run(command))
        assert [a[0] + b[0] for a, b in zip(one["results"], other["results"], strict=True)] == [
            1
        ] * 30
    finally:
        first.stop()
        second.stop()
    assert await backend.count() == 80  # each accepted proof and its nonce


# -- through the HTTP routes ---------------------------------------------------------------------


def _service(
    store, sessions: JwtSessionProvider | None = None
) -> tuple[FastAPI, JwtSessionProvider, StandaloneDPoPProvider]:
    sessions = sessions or JwtSessionProvider()
    dpop = dpop_provider(store)
    app = FastAPI()
    add_exception_handlers(app)
    app.state.iam_gateway = IAMGateway(
        user_store=sessions,
        session_provider=sessions,
        api_key_provider=sessions,
        dpop_provider=dpop,
    )
    app.state.default_organization_id = ORG
    add_route(app, "/me", get_current_user_with_dpop)
    add_route(app, "/key", get_api_key_identity_with_dpop)
    return app, sessions, dpop


async def test_garbage_credentials_leave_no_trace(backend: StoreBackend) -> None:
    import httpx

    service, sessions, dpop = _service(backend.open())
    holder = DPoPClient()
    user = sessions.add_user(ORG, "holder@example.test")
    token = (
        await sessions.create_session(user, ORG, dpop_thumbprint=holder.jwk_thumbprint)
    ).access_token
    _, key = await sessions.create_api_key(
        "k", organization_id=ORG, binding_mode=KeyBindingMode.DPOP, bound_jkt=holder.jwk_thumbprint
    )
    stranger = DPoPClient()
    transport = httpx.ASGITransport(app=service)
    async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as http:
        me, by_key = "http://testserver/me", "http://testserver/key"
        for n in range(20):  # proofs signed by the stranger's own key, with fresh nonces
            nonce = await dpop.generate_nonce()
            garbage = f"garbage-{n}"
            proof = stranger.create_proof("GET", me, garbage, nonce=nonce)
            answer = await http.get(
                "/me", headers={"Authorization": f"DPoP {garbage}", "DPoP": proof}
            )
            assert answer.status_code == 401
            for credential in (garbage, key):  # an unknown key, and a key bound to another key
                proof = stranger.create_proof("GET", by_key, credential, nonce=nonce)
                answer = await http.get("/key", headers={"X-API-Key": credential, "DPoP": proof})
                assert answer.status_code == 401
        # The holder's own proof with its token, sent where the session fails, leaves nothing
        # either: the very same proof passes afterwards.
        proof = holder.create_proof("GET", me, token, nonce=await dpop.generate_nonce())
        headers = {"Authorization": f"DPoP {token}", "DPoP": proof}
        assert (await http.get("/me?organization_id=elsewhere", headers=headers)).status_code == 401
        huge = pyjwt_proof(
            jti="j" * 150_000, htu=me, ath=ath_of(token), nonce=await dpop.generate_nonce()
        )
        refused = await http.get("/me", headers={"Authorization": f"DPoP {token}", "DPoP": huge})
        assert refused.json() == {"detail": "Invalid jti: longer than 256 characters"}
        assert await backend.count() == 0
        assert (await http.get("/me", headers=headers)).json() == {"value": user.id}
        assert (await http.get("/me", headers=headers)).status_code == 401
    assert await backend.count() == 2


async def test_a_client_retries_with_the_nonce_of_another_worker(backend: StoreBackend) -> None:
    """Two services on one store, as two workers behind one address: the client retries with
    the nonce from each 401, whichever worker answers the retry."""
    import httpx

    sessions = JwtSessionProvider()  # the session store both workers read
    workers = [_service(backend.open(), sessions) for _ in range(2)]
    client = DPoPClient()
    user = sessions.add_user(ORG, "client@example.test")
    token = (
        await sessions.create_session(user, ORG, dpop_thumbprint=client.jwk_thumbprint)
    ).access_token
    https = [
        httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://testserver")
        for app, _, _ in workers
    ]
    try:
        url, nonce, statuses = "http://testserver/me", None, []
        for n in range(6):
            proof = client.create_proof("GET", url, token, nonce=nonce)
            headers = {"Authorization": f"DPoP {token}", "DPoP": proof}
            answer = await https[n % 2].get("/me", headers=headers)
            statuses.append(answer.status_code)
            if answer.status_code == 401:
                assert answer.headers["WWW-Authenticate"] == 'DPoP error="use_dpop_nonce"'
                nonce = answer.headers["DPoP-Nonce"]
        # The first request has no nonce, and each nonce serves once: 401, 200, 401, 200, ...
        assert statuses == [401, 200] * 3
    finally:
        for http in https:
            await http.aclose()


async def test_a_client_keeping_the_latest_nonce_is_challenged_once(backend: StoreBackend) -> None:
    """Two workers on one store, answers alternating between them: the nonce of each success
    passes at the other worker, and issuing it writes nothing to the store."""
    import httpx

    sessions = JwtSessionProvider()
    workers = [_service(backend.open(), sessions)[0] for _ in range(2)]
    holder = DPoPClient()
    user = sessions.add_user(ORG, "keeper@example.test")
    token = (
        await sessions.create_session(user, ORG, dpop_thumbprint=holder.jwk_thumbprint)
    ).access_token
    https = [
        httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://testserver")
        for app in workers
    ]
    loop = NonceKeepingClient(
        holder, "http://testserver/me", token, {"Authorization": f"DPoP {token}"}
    )
    sent = 0

    async def send(headers: dict[str, str]):
        nonlocal sent
        sent += 1
        return await https[sent % 2].get("/me", headers=headers)

    try:
        await loop.arun(send, requests=6)
        assert loop.statuses == one_exchange_each(6)
        # What each accepted request left: its proof and the nonce it spent, nothing more.
        assert await backend.count() == 2 * 6
        used = loop.nonce
        assert loop.take(await send(loop.request_headers())) is False
        assert loop.take(await send(loop.request_headers(nonce=used))) is True
    finally:
        for http in https:
            await http.aclose()


async def test_postgresql_rows_leave_in_the_background(dpop_database: str) -> None:
    from sqlalchemy import text
    from sqlalchemy.ext.asyncio import create_async_engine

    from korva.providers.native.dpop_store import PostgreSQLDPoPStore

    engine = create_async_engine(dpop_database)
    store = PostgreSQLDPoPStore(engine, cleanup_interval=0.05)
    keys = [os.urandom(32), os.urandom(32)]
    rows = text("SELECT count(*) FROM korva.dpop_replay WHERE key = ANY(:keys)")
    try:
        assert await store.add(keys[0], time.time() - 5)  # expired: the cleaner's to delete
        assert await store.add(keys[1], time.time() + 3600)  # unexpired however long this takes
        async with engine.connect() as conn:

            async def expired_row_gone() -> bool:
                return (await conn.execute(rows, {"keys": keys})).scalar() == 1

            await until(expired_row_gone, "the cleaner deleting the expired row")
        await store.close()
        assert store._cleaner is None
    finally:
        await store.close()
        await engine.dispose()


async def test_redis_keys_carry_their_expiry(redis_url: str) -> None:
    backend = StoreBackend("redis", redis_url)
    store = backend.open()
    try:
        key = os.urandom(32)
        assert await store.add(key, time.time() + 60)
        import redis.asyncio as redis

        client = redis.from_url(redis_url)
        try:
            ttl = await client.pttl(backend.prefix + key.hex())
        finally:
            await client.aclose()
        assert 0 < ttl <= 60_000
    finally:
        await backend.close()
