"""A credential that korva's Django middleware could not check because the identity store did
not answer is answered 503 without a challenge, whatever protects the view: a 401 would tell a
signed-in client, an API key or an agent to authenticate again. A missing or refused credential
is still the view's 401 with its challenge."""

from __future__ import annotations

import json
import logging
from collections.abc import Callable, Iterator

import pytest
from django.test import AsyncClient, Client
from support.django_outage import (
    api_key_headers,
    delegation_headers,
    session_headers,
    unreachable_gateway,
)
from support.gateway_fakes import ORG, spy

from korva.core.exceptions import InvalidTokenError, ProviderUnavailableError
from korva.django import utils
from korva.django.utils import run_sync

UNAVAILABLE = (
    503,
    {"error": "provider_unavailable", "message": "Service temporarily unavailable."},
)
BEARER = 'Bearer realm="api"'
API_KEY = 'APIKey realm="api"'
DELEGATION = "X-Delegation-Token"

# credential: (its headers, the middleware's logger and what it was checking)
CREDENTIALS: dict[str, tuple[Callable[[], dict[str, str]], str, str]] = {
    "session": (session_headers, "korva.django.middleware", "Korva authentication"),
    "api key": (api_key_headers, "korva.django.middleware", "Korva API key authentication"),
    "agent": (delegation_headers, "korva.django.agent_middleware", "Korva agent authentication"),
}
STORES = {
    "session": "Session store unavailable",
    "api key": "API key store unavailable",
    "agent": "Agent store unavailable",
}
# (credential, view, path, the challenge of the view's 401): a synchronous and an asynchronous
# function view, a synchronous and an asynchronous class-based view for each credential.
VIEWS = [
    ("session", "sync function", "/doc/intro/", BEARER),
    ("session", "async function", "/adoc/intro/", BEARER),
    ("session", "class", "/edit/intro/", BEARER),
    ("session", "async class", "/async/permission/", BEARER),
    ("api key", "sync function", "/keyed/", BEARER),
    ("api key", "async function", "/akeyed/", BEARER),
    ("api key", "class", "/keyed-view/", API_KEY),
    ("api key", "async class", "/async/api-key-scope/", API_KEY),
    ("agent", "sync function", "/agent/typed/", DELEGATION),
    ("agent", "async function", "/agent/inbox/", DELEGATION),
    # The agent mixins answer 401 without a challenge.
    ("agent", "class", "/chain/", None),
    ("agent", "async class", "/async/agent-scope/", None),
]
VIEW_IDS = [f"{credential}-{view}" for credential, view, _, _ in VIEWS]


def get(server: str, path: str, headers: dict[str, str]):  # noqa: ANN201
    """The answer through the WSGI handler (the middleware's synchronous path) or the ASGI
    handler (its asynchronous path)."""
    if server == "asgi":
        return run_sync(AsyncClient().get(path, headers=headers))
    return Client().get(path, headers=headers)


@pytest.fixture
def unreachable() -> Iterator[None]:
    with unreachable_gateway():
        yield


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("credential", "view", "path", "challenge"), VIEWS, ids=VIEW_IDS)
def test_an_unreachable_store_answers_503(
    unreachable, caplog, server, credential, view, path, challenge
):
    headers, logger, checking = CREDENTIALS[credential]
    with caplog.at_level(logging.WARNING, logger="korva.django"):
        response = get(server, path, headers())
    assert (response.status_code, response.json()) == UNAVAILABLE
    assert "WWW-Authenticate" not in response
    # (Django itself logs every 5xx answer on `django.request`.)
    logged = [
        (r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name != "django.request"
    ]
    assert logged == [
        (
            logger,
            logging.WARNING,
            f"Identity provider unavailable during {checking}: {STORES[credential]}",
        )
    ]


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("credential", "view", "path", "challenge"), VIEWS, ids=VIEW_IDS)
def test_without_a_credential_the_view_answers_401_while_the_store_is_down(
    unreachable, server, credential, view, path, challenge
):
    response = get(server, path, {})
    assert response.status_code == 401
    assert response.get("WWW-Authenticate") == challenge


INVALID = {
    "session": {"Authorization": "Bearer not-a-session", "X-Organization-ID": ORG},
    "api key": {"X-API-Key": "korva_" + "x" * 43},
    "agent": {"X-Delegation-Token": "garbage"},
}


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("credential", "view", "path", "challenge"), VIEWS, ids=VIEW_IDS)
def test_a_refused_credential_answers_401(gateway, server, credential, view, path, challenge):
    response = get(server, path, INVALID[credential])
    assert response.status_code == 401
    assert response.get("WWW-Authenticate") == challenge


@pytest.mark.parametrize(
    ("operation", "raised", "status"),
    [
        ("validate_session", ProviderUnavailableError("Session store unavailable"), 503),
        # A check that failed judged nothing either: never taken for a refused token.
        ("validate_session", RuntimeError("bug"), 503),
        # A refusal: the request goes on anonymous, and the view answers 401.
        ("validate_session", InvalidTokenError("Invalid token"), 401),
    ],
)
@pytest.mark.parametrize("server", ["wsgi", "asgi"])
def test_only_an_outage_answers_503(gateway, provider, server, operation, raised, status):
    user = provider.add_user(ORG, "held@example.com")
    token = run_sync(provider.create_session(user, ORG)).access_token
    spy(provider, operation, raises=raised)
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": ORG}
    assert get(server, "/doc/intro/", headers).status_code == status


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize("credential", list(CREDENTIALS))
def test_a_view_that_needs_no_credential_answers_503_to_one_it_could_not_check(
    unreachable, server, credential
):
    """The request carried a credential that cannot be judged: the middleware answers at once,
    before any view decides what it needs."""
    headers = CREDENTIALS[credential][0]
    response = get(server, "/whoami/" if server == "wsgi" else "/awhoami/", headers())
    assert (response.status_code, response.json()) == UNAVAILABLE
    assert get(server, "/health/", {}).status_code == 200


# ------------------------------------------------------------------ the middleware alone

MIDDLEWARE = {
    "session": ("korva.django.middleware", "KORVAAuthenticationMiddleware"),
    "api key": ("korva.django.middleware", "KORVAAPIKeyMiddleware"),
    "agent": ("korva.django.agent_middleware", "KORVAAgentMiddleware"),
}


def _run_middleware(credential: str, mode: str, path: str) -> tuple[object, list[object]]:
    """The middleware's answer to a request for `path` with the credential, and the requests
    it handed on."""
    import importlib

    from django.http import HttpResponse
    from django.test import RequestFactory

    module, name = MIDDLEWARE[credential]
    middleware_class = getattr(importlib.import_module(module), name)
    handed: list[object] = []

    def view(request):  # noqa: ANN001, ANN202
        handed.append(request)
        return HttpResponse("view")

    async def async_view(request):  # noqa: ANN001, ANN202
        return view(request)

    request = RequestFactory().get(path, headers=CREDENTIALS[credential][0]())
    if mode == "async":
        return run_sync(middleware_class(async_view)(request)), handed
    return middleware_class(view)(request), handed


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize("credential", list(MIDDLEWARE))
def test_the_middleware_answers_an_outage_itself(unreachable, credential, mode):
    response, handed = _run_middleware(credential, mode, "/whoami/")
    assert (response.status_code, json.loads(response.content)) == UNAVAILABLE
    assert "WWW-Authenticate" not in response
    assert handed == []


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize(
    ("credential", "path"),
    [("session", "/api/documents/"), ("api key", "/api/reports/"), ("agent", "/api/inbox/")],
)
def test_a_rest_framework_view_answers_the_outage_itself(unreachable, credential, path, mode):
    """Its authentication classes check the credential again and answer in REST framework's
    form; the request reaches it unauthenticated."""
    response, handed = _run_middleware(credential, mode, path)
    assert response.content == b"view"
    (request,) = handed
    attribute = {"session": "korva_user", "api key": "korva_api_key_identity"}
    assert getattr(request, attribute.get(credential, "korva_delegation_token")) is None
    # Marked, for every later gate that finds the credential missing to answer the outage.
    kinds = {"session": utils._SESSION, "api key": utils._API_KEY, "agent": utils._AGENT}
    marked = [kind for kind in kinds.values() if utils._unchecked(request, kind)]
    assert marked == [kinds[credential]]


# ------------------------------------------------------------------ through a real server


@pytest.mark.parametrize("mode", ["wsgi", "asgi"])
def test_a_server_answers_an_outage_with_503(pg_url, mode):
    """The project served by a threaded WSGI server and by uvicorn, its store out of reach."""
    import httpx
    from support.native import unreachable_database_url
    from support.waiting import HANG_SECONDS

    from .worker import worker

    with worker(mode, pg_url, unreachable_database_url()) as base:

        def answer(path: str, headers: dict[str, str]) -> tuple[int, object, str | None]:
            response = httpx.get(base + path, headers=headers, timeout=HANG_SECONDS)
            return response.status_code, response.json(), response.headers.get("WWW-Authenticate")

        outage = (*UNAVAILABLE, None)
        assert answer("/doc/intro/", session_headers()) == outage
        assert answer("/agent/inbox/", delegation_headers()) == outage
        assert answer("/doc/intro/", {})[::2] == (401, BEARER)
