"""A REST framework view with `KORVAAuthentication` behind korva's middleware checks a DPoP proof
once per request. When the PostgreSQL replay store (straight, or through PgBouncer) loses the
answer to the record of a fresh proof after its commit, the request is answered 503, as an
outage: a second check would find the proof's own record and refuse it as a replay."""

from __future__ import annotations

import pytest
from rest_framework.test import APIClient
from sqlalchemy.ext.asyncio import create_async_engine
from support.gateway_fakes import ORG, JwtSessionProvider, spy
from support.pg_proxy import proxied

from korva.client.dpop import DPoPClient
from korva.core.gateway import IAMGateway
from korva.core.types.dpop import DPoPConfig
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync
from korva.providers.dpop import StandaloneDPoPProvider
from korva.providers.native.dpop_store import PostgreSQLDPoPStore

PATH = "/api/documents/"
NONCE_SECRET = "the nonce secret of the Django lost answer tests, 32+ bytes"


@pytest.mark.parametrize("through", ["PostgreSQL", "PgBouncer"])
@pytest.mark.parametrize("nonces", [False, True], ids=["nonces off", "nonces on"])
def test_a_proof_whose_record_lost_its_answer_is_an_outage_checked_once(
    native_world, pg_url, through, nonces
):
    holder = DPoPClient()
    sessions = JwtSessionProvider()
    user = sessions.add_user(ORG, "holder@example.com")
    sessions.grant_permission(user.id, "doc:read", ORG)
    token = run_sync(sessions.create_session(user, ORG, dpop_thumbprint=holder.jwk_thumbprint))
    with proxied(pg_url, native_world.database_url, through) as proxy:
        # One connection: the statement whose answer is lost runs on the one a request used.
        engine = create_async_engine(proxy.url, pool_size=1, max_overflow=0)
        store = PostgreSQLDPoPStore(engine)
        dpop = StandaloneDPoPProvider(
            DPoPConfig(nonce_enabled=nonces), store=store, nonce_secret=NONCE_SECRET
        )
        set_iam_gateway(
            IAMGateway(
                auth_provider=sessions,
                user_store=sessions,
                session_provider=sessions,
                dpop_provider=dpop,
            )
        )
        records = spy(store, "add")

        def fresh_proof():
            nonce = run_sync(dpop.generate_nonce()) if nonces else None
            proof = holder.create_proof(
                "GET", f"http://testserver{PATH}", token.access_token, nonce
            )
            headers = {
                "Authorization": f"DPoP {token.access_token}",
                "DPoP": proof,
                "X-Organization-ID": ORG,
            }
            records.calls.clear()
            return APIClient().get(PATH, headers=headers), records.count

        try:
            # Each check records the nonce (when on) and the proof, once.
            checked = 2 if nonces else 1
            answer, count = fresh_proof()
            assert (answer.status_code, count) == (200, checked), answer.content
            proxy.lose_answer("INSERT")
            answer, count = fresh_proof()
            after, after_count = fresh_proof()
        finally:
            run_sync(dpop.close())
            run_sync(engine.dispose())
    assert proxy.lost_answers == 1
    # The first record written lost its answer: the check stopped there, and was not made again.
    assert (answer.status_code, count) == (503, 1), answer.content
    assert answer.json() == {"detail": "Service temporarily unavailable."}
    assert "WWW-Authenticate" not in answer.headers and "DPoP-Nonce" not in answer.headers
    assert (after.status_code, after_count) == (200, checked), after.content
