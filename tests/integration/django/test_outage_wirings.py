"""Every wiring of korva's Django and REST framework gates answers a credential that korva's
middleware could not check (its store did not answer) with 503 and no challenge, sync and async:
a REST framework view behind `KORVARequireAuthenticationMiddleware`, a view that reads what the
middleware left (an API key scope without the key's authentication class), and korva's decorators
and mixins on REST framework views. A missing or refused credential is still their 401."""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterator

import pytest
from django.conf import settings
from django.test import override_settings
from support.django_outage import (
    answer,
    api_key_headers,
    delegation_headers,
    session_headers,
    unreachable_gateway,
)
from support.gateway_fakes import ORG

DJANGO = {"error": "provider_unavailable", "message": "Service temporarily unavailable."}
DRF = {"detail": "Service temporarily unavailable."}
BEARER = 'Bearer realm="api"'
API_KEY = 'APIKey realm="api"'
DELEGATION = "X-Delegation-Token"

CREDENTIALS: dict[str, Callable[[], dict[str, str]]] = {
    "session": session_headers,
    "api key": api_key_headers,
    "agent": delegation_headers,
}
REFUSED = {
    "session": {"Authorization": "Bearer not-a-session", "X-Organization-ID": ORG},
    "api key": {"X-API-Key": "korva_" + "x" * 43},
    "agent": {"X-Delegation-Token": "garbage"},
}
# (path, the credential it needs, the outage's body, the challenge of its 401)
WIRINGS = [
    # REST framework views whose permission reads what the middleware left on the request.
    ("/api/middleware/key/", "api key", DRF, BEARER),
    ("/api/middleware/session/", "session", DRF, API_KEY),
    ("/api/middleware/agent/", "agent", DRF, BEARER),
    # korva's decorators on REST framework function views.
    ("/api/decorated/session/", "session", DJANGO, BEARER),
    ("/api/decorated/key/", "api key", DJANGO, BEARER),
    ("/api/decorated/agent/", "agent", DJANGO, DELEGATION),
    # korva's mixins on REST framework class views (the agent mixin sends no challenge).
    ("/api/mixed/session/", "session", DJANGO, BEARER),
    ("/api/mixed/key/", "api key", DJANGO, API_KEY),
    ("/api/mixed/agent/", "agent", DJANGO, None),
]
WIRING_IDS = [path.strip("/").replace("/", "-") for path, *_ in WIRINGS]

MW = "korva.django.middleware."
GUARD = MW + "KORVARequireAuthenticationMiddleware"
# The guard where the README lists it, and directly behind the session's middleware with the
# other credentials' middleware before them.
GUARDED = {
    "documented": [*settings.MIDDLEWARE[:-1], GUARD, settings.MIDDLEWARE[-1]],
    "reordered": [
        *settings.MIDDLEWARE[:2],
        MW + "KORVAAPIKeyMiddleware",
        "korva.django.agent_middleware.KORVAAgentMiddleware",
        MW + "KORVAAuthenticationMiddleware",
        GUARD,
        MW + "KORVAOrganizationMiddleware",
    ],
}


@pytest.fixture
def unreachable() -> Iterator[None]:
    with unreachable_gateway():
        yield


def korva_log(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name.startswith("korva")]


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("path", "credential", "body", "challenge"), WIRINGS, ids=WIRING_IDS)
def test_a_credential_the_store_could_not_check_answers_503(
    unreachable, caplog, server, path, credential, body, challenge
):
    with caplog.at_level(logging.WARNING, logger="korva"):
        response = answer(server, path, CREDENTIALS[credential]())
    assert (response.status_code, response.json()) == (503, body)
    assert "WWW-Authenticate" not in response
    # The middleware's line, once: the gate that answers adds none.
    (logged,) = korva_log(caplog)
    assert logged.startswith("Identity provider unavailable during Korva ")


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("path", "credential", "body", "challenge"), WIRINGS, ids=WIRING_IDS)
def test_without_a_credential_the_answer_is_401_while_the_store_is_down(
    unreachable, server, path, credential, body, challenge
):
    response = answer(server, path, {})
    assert response.status_code == 401
    assert response.get("WWW-Authenticate") == challenge


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("path", "credential", "body", "challenge"), WIRINGS, ids=WIRING_IDS)
def test_a_refused_credential_answers_401(gateway, server, path, credential, body, challenge):
    response = answer(server, path, REFUSED[credential])
    assert response.status_code == 401
    assert response.get("WWW-Authenticate") == challenge


# ------------------------------------------------------------------ behind the guard


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize("order", list(GUARDED))
@pytest.mark.parametrize("path", ["/api/documents/", "/api/middleware/session/"])
def test_the_guard_answers_an_outage_in_front_of_a_rest_framework_view(
    unreachable, caplog, server, order, path
):
    with (
        override_settings(MIDDLEWARE=GUARDED[order], KORVA={"AUTH_EXEMPT_PATHS": ["/health/"]}),
        caplog.at_level(logging.WARNING, logger="korva"),
    ):
        response = answer(server, path, session_headers())
        (logged,) = korva_log(caplog)
        missing = answer(server, path, {})
        # A credential of another kind is no session: the guard's 401, as when the store is up.
        keyed = answer(server, path, api_key_headers())
    assert (response.status_code, response.json()) == (503, DJANGO)
    assert "WWW-Authenticate" not in response
    assert logged == "Identity provider unavailable during Korva authentication: " + (
        "Session store unavailable"
    )
    for refused in (missing, keyed):
        assert refused.status_code == 401
        assert refused["WWW-Authenticate"] == BEARER


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
def test_the_guard_answers_a_refused_session_401(gateway, server):
    with override_settings(MIDDLEWARE=GUARDED["documented"], KORVA={"AUTH_EXEMPT_PATHS": []}):
        response = answer(server, "/api/documents/", REFUSED["session"])
    assert response.status_code == 401
    assert response["WWW-Authenticate"] == BEARER
