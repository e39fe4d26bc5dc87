"""Session tokens bound to a DPoP key through the middleware, a view decorator and REST framework:
a standard client gets through with server nonces on, a proof is spent once per request, and a
request with more than one proof is refused."""

from __future__ import annotations

import logging

import pytest
from django.test import AsyncClient, Client, override_settings
from rest_framework.test import APIClient
from support.dpop_client_loop import NonceKeepingClient, one_exchange_each
from support.gateway_fakes import ORG, JwtSessionProvider, spy

from korva.client.dpop import DPoPClient
from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync
from korva.providers.dpop import StandaloneDPoPProvider

CHALLENGE = 'DPoP error="use_dpop_nonce"'
WITHOUT_KORVA_MIDDLEWARE = [
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
]


@pytest.fixture
def holder() -> DPoPClient:
    return DPoPClient()


@pytest.fixture
def world(holder):
    """A gateway whose DPoP provider demands server nonces, and a bound session for `holder`."""
    sessions = JwtSessionProvider()
    dpop = StandaloneDPoPProvider()
    set_iam_gateway(
        IAMGateway(
            auth_provider=sessions,
            user_store=sessions,
            session_provider=sessions,
            dpop_provider=dpop,
        )
    )
    user = sessions.add_user(ORG, "holder@example.com")
    sessions.grant_permission(user.id, "doc:read", ORG)
    session = run_sync(sessions.create_session(user, ORG, dpop_thumbprint=holder.jwk_thumbprint))
    return user, session.access_token, dpop


def _headers(holder: DPoPClient, token: str, path: str, nonce: str | None) -> dict[str, str]:
    proof = holder.create_proof("GET", f"http://testserver{path}", token, nonce)
    return {"Authorization": f"DPoP {token}", "DPoP": proof, "X-Organization-ID": ORG}


class _Loop:
    """Two requests of a standard client, each retried once with the nonce of a nonce
    challenge; `step` takes the answer to one attempt and says whether to retry."""

    def __init__(self, holder: DPoPClient, token: str, path: str) -> None:
        self.holder, self.token, self.path = holder, token, path
        self.statuses: list[int] = []
        self.nonce: str | None = None

    def headers(self) -> dict[str, str]:
        return _headers(self.holder, self.token, self.path, self.nonce)

    def step(self, response) -> bool:
        self.statuses.append(response.status_code)
        if response.headers.get("WWW-Authenticate") != CHALLENGE:
            assert response.status_code == 200, response.content
            return False
        assert response.status_code == 401
        self.nonce = response.headers["DPoP-Nonce"]
        return True


def _run(get, holder: DPoPClient, token: str, path: str) -> list[int]:
    loop = _Loop(holder, token, path)
    for _ in range(2):
        if loop.step(get(path, headers=loop.headers())):
            loop.step(get(path, headers=loop.headers()))
    return loop.statuses


@pytest.mark.parametrize(
    ("client", "path"), [(Client, "/doc/report/"), (APIClient, "/api/documents/")]
)
def test_a_standard_client_gets_through_with_nonces_on(world, holder, client, path):
    _, token, _ = world
    assert _run(client().get, holder, token, path) == [401, 200, 401, 200]


async def test_an_async_view_answers_the_nonce_challenge(world, holder):
    _, token, _ = world
    path, client = "/adoc/report/", AsyncClient()
    loop = _Loop(holder, token, path)
    for _ in range(2):
        if loop.step(await client.get(path, headers=loop.headers())):
            loop.step(await client.get(path, headers=loop.headers()))
    assert loop.statuses == [401, 200, 401, 200]


@override_settings(MIDDLEWARE=WITHOUT_KORVA_MIDDLEWARE)
def test_rest_framework_alone_answers_the_nonce_challenge(world, holder):
    _, token, _ = world
    path = "/api/documents/"
    assert _run(APIClient().get, holder, token, path) == [401, 200, 401, 200]
    refused = APIClient().get(path, headers=_headers(holder, token, path, "made-up"))
    assert refused.json() == {"detail": "Invalid or expired server nonce"}


def test_the_middleware_and_rest_framework_check_a_proof_once(world, holder):
    """The middleware checks the proof; REST framework's authentication takes its answer
    instead of spending the proof a second time."""
    user, token, dpop = world
    path = "/api/documents/"
    nonce = run_sync(dpop.generate_nonce())
    response = APIClient().get(path, headers=_headers(holder, token, path, nonce))
    assert response.json() == {"user": user.id, "email": user.email}
    assert len(dpop.store) == 2  # one nonce, one proof


@pytest.mark.parametrize(
    "failure",
    [
        ProviderUnavailableError("Replay store unavailable"),
        # An error nobody expected judged nothing either: the same outage, logged once.
        RuntimeError("a fault of the replay store"),
    ],
    ids=["outage", "fault"],
)
def test_a_check_that_met_an_outage_is_not_made_again(world, holder, caplog, failure):
    """The middleware's check met an outage after the proof may have been recorded: REST
    framework's authentication answers that outage (503) rather than check the proof again."""
    _, token, dpop = world
    path = "/api/documents/"
    nonce = run_sync(dpop.generate_nonce())
    records = spy(dpop.store, "add", raises=failure)
    with caplog.at_level(logging.WARNING, logger="korva"):
        response = APIClient().get(path, headers=_headers(holder, token, path, nonce))
    assert (response.status_code, response.json()) == (
        503,
        {"detail": "Service temporarily unavailable."},
    )
    assert records.count == 1
    (line,) = [r for r in caplog.records if r.name.startswith("korva")]
    assert (line.exc_info is not None) is isinstance(failure, RuntimeError)


@pytest.mark.parametrize("path", ["/whoami/", "/api/documents/"])
def test_more_than_one_proof_is_refused(world, holder, path):
    user, token, dpop = world
    headers = _headers(holder, token, path, run_sync(dpop.generate_nonce()))
    # Servers hand Django repeated headers joined by commas.
    headers["DPoP"] = f"{headers['DPoP']},{headers['DPoP']}"
    response = Client().get(path, headers=headers)
    if path == "/whoami/":
        assert response.json()["user"] is None
    else:
        assert (response.status_code, response.json()) == (
            401,
            {"detail": "More than one DPoP header"},
        )
    assert len(dpop.store) == 0


def test_a_bearer_token_and_a_proof_without_the_scheme_are_unchanged(world, holder):
    user, token, _ = world
    headers = _headers(holder, token, "/whoami/", None)
    headers["Authorization"] = f"Bearer {token}"
    assert Client().get("/whoami/", headers=headers).json()["user"] is None  # bound: needs DPoP


def _keeping_client(holder: DPoPClient, token: str, path: str):
    headers = {"Authorization": f"DPoP {token}", "X-Organization-ID": ORG}
    return NonceKeepingClient(holder, f"http://testserver{path}", token, headers)


def _spent_nonce_is_challenged(loop, send) -> None:
    used = loop.nonce
    assert loop.take(send(loop.request_headers())) is False
    replay = send(loop.request_headers(nonce=used))
    assert replay.status_code == 401
    assert loop.take(replay) is True


@pytest.mark.parametrize(
    ("client", "path", "middleware"),
    [
        (Client, "/doc/report/", None),
        (APIClient, "/api/documents/", None),
        (APIClient, "/api/documents/", WITHOUT_KORVA_MIDDLEWARE),
    ],
    ids=["middleware", "middleware-and-rest-framework", "rest-framework-alone"],
)
def test_a_client_keeping_the_latest_nonce_is_challenged_once(
    world, holder, client, path, middleware
):
    _, token, _ = world
    loop = _keeping_client(holder, token, path)
    with override_settings(**({"MIDDLEWARE": middleware} if middleware else {})):
        http = client()

        def send(headers):
            return http.get(path, headers=headers)

        loop.run(send, requests=5)
        assert loop.statuses == one_exchange_each(5)
        _spent_nonce_is_challenged(loop, send)


async def test_an_async_view_answers_with_the_next_nonce(world, holder):
    _, token, _ = world
    path, client = "/adoc/report/", AsyncClient()
    loop = _keeping_client(holder, token, path)

    async def send(headers):
        return await client.get(path, headers=headers)

    await loop.arun(send, requests=5)
    assert loop.statuses == one_exchange_each(5)


def test_no_next_nonce_for_a_bearer_token(world):
    from korva.django.conf import get_iam_gateway

    user, _, _ = world
    sessions = get_iam_gateway().session_provider
    plain = run_sync(sessions.create_session(user, ORG)).access_token
    headers = {"Authorization": f"Bearer {plain}", "X-Organization-ID": ORG}
    for client, path in ((Client, "/doc/report/"), (APIClient, "/api/documents/")):
        answer = client().get(path, headers=headers)
        assert answer.status_code == 200
        assert "DPoP-Nonce" not in answer.headers
