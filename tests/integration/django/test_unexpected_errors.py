"""A credential or permission check that fails with an error that is not korva's (a provider's
bug, a fault of the system behind it) judged nothing: every Django and REST framework path
answers it as an outage, 503 without a challenge, never an anonymous request, a 401, a 403 or
"wrong credentials", and it is logged once, with its traceback. Django's own answer to a bad
request, met there, is neither: Django answers it. Sync (WSGI) and async (ASGI)."""

from __future__ import annotations

import logging

import pytest
from django.contrib.auth import authenticate, get_user_model
from django.core.exceptions import DisallowedHost
from django.test import Client
from support.django_outage import answer, signed_in_client

from korva.core.exceptions import ProviderUnavailableError
from korva.django.backends import KORVABackend

DJANGO = {"error": "provider_unavailable", "message": "Service temporarily unavailable."}
DRF = {"detail": "Service temporarily unavailable."}

memory_only = pytest.mark.parametrize("world", ["memory"], indirect=True)


def fail(world, method: str, error: Exception | None = None) -> None:
    """Have the provider's `method` raise `error`, by default one nobody expects."""

    async def broken(*args: object, **kwargs: object) -> None:
        raise error or RuntimeError(f"a fault of {method}")

    setattr(world.provider, method, broken)


def credentials(world, kind: str) -> dict[str, str]:
    """Headers with a good credential of `kind`, made while the provider still answers."""
    user, token = world.user(roles=["editor"])
    if kind == "session":
        return {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    if kind == "api key":
        return {"X-API-Key": world.api_key(["doc:read", "report:read"])[1]}
    return {"X-Delegation-Token": world.agent_token(user, token, ["mail:read"])[1]}


def assert_logged_once(caplog: pytest.LogCaptureFixture, logger: str) -> None:
    """One line for the one fault, from `logger`, with its traceback; nothing else above INFO."""
    (record,) = [
        r for r in caplog.records if r.name.startswith("korva") and r.levelno >= logging.WARNING
    ]
    assert (record.name, record.levelno) == (logger, logging.ERROR)
    assert record.getMessage().startswith("Unexpected error during ")
    assert record.exc_info is not None and isinstance(record.exc_info[1], RuntimeError)


GATEWAY = "korva.core.gateway"
MIDDLEWARE = "korva.django.middleware"
AGENT_MIDDLEWARE = "korva.django.agent_middleware"

# (path, the provider's failing method, the credential, the answer's body, who logs the fault)
CHECKS = [
    # korva's middleware, whatever the view needs
    ("/whoami/", "validate_session", "session", DJANGO, GATEWAY),
    ("/whoami/", "validate_api_key", "api key", DJANGO, MIDDLEWARE),
    ("/whoami/", "validate_delegation_token", "agent", DJANGO, AGENT_MIDDLEWARE),
    ("/whoami/", "get_agent", "agent", DJANGO, AGENT_MIDDLEWARE),
    # the permission decorators and mixins, plain and coroutine views
    ("/doc/intro/", "check_permission", "session", DJANGO, "korva.django.decorators"),
    ("/adoc/intro/", "check_permission", "session", DJANGO, "korva.django.decorators"),
    ("/edit/intro/", "check_permission", "session", DJANGO, "korva.django.mixins"),
    ("/async/permission/", "check_permission", "session", DJANGO, "korva.django.mixins"),
    # REST framework's authentication classes, behind the middleware's check of the same
    # credential, and its permission classes
    ("/api/documents/", "validate_session", "session", DRF, GATEWAY),
    ("/api/reports/", "validate_api_key", "api key", DRF, MIDDLEWARE),
    ("/api/inbox/", "get_agent", "agent", DRF, AGENT_MIDDLEWARE),
    ("/api/documents/", "check_permission", "session", DRF, "korva.django.drf.permissions"),
    ("/api/all-documents/", "check_permission", "session", DRF, "korva.django.drf.permissions"),
]
CHECK_IDS = [f"{path.strip('/')}-{method}" for path, method, *_ in CHECKS]


@memory_only
@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("path", "method", "kind", "body", "logger"), CHECKS, ids=CHECK_IDS)
def test_a_check_that_failed_is_answered_as_an_outage(
    world, caplog, server, path, method, kind, body, logger
):
    headers = credentials(world, kind)
    fail(world, method)
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = answer(server, path, headers)
    assert (response.status_code, response.json()) == (503, body)
    assert "WWW-Authenticate" not in response
    assert world.denials() == []
    assert_logged_once(caplog, logger)


@memory_only
@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize("path", ["/whoami/", "/api/reports/"])
def test_a_key_store_out_of_reach_is_an_outage_in_one_line(world, caplog, server, path):
    """A provider that lets its connection's error out: the outage, logged as any outage is, in
    one line without a traceback or the error's words."""
    headers = credentials(world, "api key")

    async def unreachable(*args: object) -> None:
        raise ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 5432)")

    world.provider.validate_api_key = unreachable
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = answer(server, path, headers)
    assert response.status_code == 503
    (record,) = [r for r in caplog.records if r.name.startswith("korva")]
    assert record.getMessage() == (
        "Identity provider unavailable during Korva API key authentication: Provider unavailable"
    )
    assert record.exc_info is None and "5432" not in caplog.text


def refused_host() -> DisallowedHost:
    return DisallowedHost("Invalid HTTP_HOST header: 'bad host'.")


def assert_djangos_400(response, caplog: pytest.LogCaptureFixture) -> None:
    """Django's own answer to the request it refused, logged on its own logger; none of
    korva's lines."""
    assert response.status_code == 400
    assert [r for r in caplog.records if r.name.startswith("korva") and r.levelno >= 30] == []
    assert "django.security.DisallowedHost" in [r.name for r in caplog.records]


@memory_only
@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("path", "method", "kind", "body", "logger"), CHECKS, ids=CHECK_IDS)
def test_djangos_answer_to_a_bad_request_met_in_a_check_stands(
    world, caplog, server, path, method, kind, body, logger
):
    """An error Django raises for a bad request (here, its refused Host), met while a
    credential or a permission was checked, judged nothing and is no outage either: Django
    answers it, through every gate."""
    headers = credentials(world, kind)
    fail(world, method, refused_host())
    with caplog.at_level(logging.DEBUG):
        response = answer(server, path, headers)
    assert_djangos_400(response, caplog)


@memory_only
@pytest.mark.parametrize(
    ("method", "path"),
    [
        ("validate_session", "/whoami/"),  # the session's user, restored
        ("check_permission", "/can/doc:write/"),  # the backend's has_perm
        ("check_permission", "/acan/doc:write/"),
    ],
)
def test_djangos_answer_to_a_bad_request_met_by_the_backend_stands(world, caplog, method, path):
    client = signed_in_client(world)
    fail(world, method, refused_host())
    with caplog.at_level(logging.DEBUG):
        response = client.get(path)
    assert_djangos_400(response, caplog)


# ------------------------------------------------------------------ Django's own API


@memory_only
@pytest.mark.parametrize(
    ("method", "sign_in", "logger"),
    [
        ("validate_session", "token", GATEWAY),
        # The gateway answers the sign-in INTERNAL_ERROR, having logged the fault.
        ("authenticate", "password", GATEWAY),
    ],
)
def test_a_sign_in_that_failed_is_no_wrong_credential(world, caplog, method, sign_in, logger):
    world.provider.add_user(world.org, "ada@example.com", password="Correct-Horse-9")
    _, token = world.user()
    form = {
        "token": {"token": token},
        "password": {"username": "ada@example.com", "password": "Correct-Horse-9"},
    }[sign_in] | {"organization_id": world.org}
    fail(world, method)
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = Client().post("/login/", form)
    assert (response.status_code, response.json()) == (503, DJANGO)
    assert_logged_once(caplog, logger)
    with pytest.raises(ProviderUnavailableError):
        authenticate(None, **form)


@memory_only
@pytest.mark.parametrize("path", ["/can/doc:write/", "/acan/doc:write/"])
def test_a_permission_check_that_failed_is_no_false(world, caplog, path):
    client = signed_in_client(world)
    assert client.get(path).json() == {"allowed": False}
    fail(world, "check_permission")
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = client.get(path)
    assert (response.status_code, response.json()) == (503, DJANGO)
    assert_logged_once(caplog, "korva.django.backends")


@memory_only
def test_an_identity_look_up_that_failed_is_no_missing_identity(world, caplog):
    """An account read back from the database carries no identity: `has_perm` looks it up."""
    _, token = world.user()
    account = authenticate(None, token=token, organization_id=world.org)
    restored = get_user_model().objects.get(pk=account.pk)
    fail(world, "get_user_by_id")
    with caplog.at_level(logging.DEBUG, logger="korva"):
        with pytest.raises(ProviderUnavailableError):
            KORVABackend().has_perm(restored, "doc:write")
    assert_logged_once(caplog, "korva.django.backends")


@memory_only
def test_an_account_look_up_that_failed_is_no_new_account(world, caplog, monkeypatch):
    """Finding the account of an identity signing in for the first time: a database that did
    not answer is no account to claim or create."""
    from django.db import OperationalError

    def gone(**lookup: object) -> None:
        raise OperationalError("the database went away")

    accounts = get_user_model().objects
    _, token = world.user()
    monkeypatch.setattr(accounts, "get", gone)
    with caplog.at_level(logging.DEBUG, logger="korva"):
        with pytest.raises(ProviderUnavailableError):
            authenticate(None, token=token, organization_id=world.org)
    monkeypatch.undo()
    assert not accounts.exists()
    (record,) = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert (record.name, record.levelno) == ("korva.django.user_sync", logging.ERROR)
    assert isinstance(record.exc_info[1], OperationalError)
