"""REST framework views answer an identity store that cannot be reached with 503, as korva's
Django exception mapping answers `ProviderUnavailableError`, not with a 401 that would tell the
client its credential is bad."""

from __future__ import annotations

import logging
from collections.abc import Iterator

import pytest
from django.test import Client, override_settings
from support.django_outage import (
    api_key_headers,
    delegation_headers,
    session_headers,
    unreachable_gateway,
)
from support.gateway_fakes import spy

from korva.core.exceptions import ProviderUnavailableError

UNAVAILABLE = (503, {"detail": "Service temporarily unavailable."})


@pytest.fixture
def unreachable() -> Iterator[None]:
    with unreachable_gateway():
        yield


CREDENTIALS = [
    ("/api/documents/", session_headers, "token authentication: Session store unavailable"),
    ("/api/reports/", api_key_headers, "API key authentication: API key store unavailable"),
    ("/api/inbox/", delegation_headers, "agent authentication: Agent store unavailable"),
]


# Behind korva's middleware the view answers the outage the middleware met, which logged it:
# one line, whoever answers.
@pytest.mark.parametrize(
    ("middleware", "who"),
    [
        pytest.param(None, "Korva", id="behind-middleware"),
        pytest.param(["django.contrib.sessions.middleware.SessionMiddleware"], "DRF", id="alone"),
    ],
)
@pytest.mark.parametrize(("path", "headers", "logged"), CREDENTIALS)
def test_an_unreachable_store_answers_503(
    unreachable, path, headers, logged, middleware, who, caplog
):
    overrides = {} if middleware is None else {"MIDDLEWARE": middleware}
    with override_settings(**overrides), caplog.at_level(logging.WARNING, logger="korva"):
        response = Client().get(path, headers=headers())
    assert (response.status_code, response.json()) == UNAVAILABLE
    logs = [
        r.getMessage()
        for r in caplog.records
        if r.name.startswith("korva") and "unavailable" in r.getMessage()
    ]
    if who == "Korva" and logged.startswith("token"):
        logged = logged.removeprefix("token ")
    assert logs == [f"Identity provider unavailable during {who} {logged}"]


@pytest.mark.parametrize("world", ["memory"], indirect=True)
def test_an_unreachable_agent_registry_answers_503(world):
    owner, session = world.user()
    _, delegation = world.agent_token(owner, session, ["mail:read"])
    spy(world.provider, "get_agent", raises=ProviderUnavailableError("Agent store unavailable"))
    response = Client().get("/api/inbox/", headers={"X-Delegation-Token": delegation})
    assert (response.status_code, response.json()) == UNAVAILABLE
