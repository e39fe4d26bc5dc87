"""A check the store could not answer is an outage on every Django and REST framework path: a
permission check of korva's decorators, mixins, permission classes and backend (`has_perm`), the
check of a Django session's korva session, and a sign-in through Django's `authenticate()` answer 503
without a challenge, never the 403 of a refusal, a permission-denied event or "wrong
credentials"; a view that raises `ProviderUnavailableError` itself gets the same answer from
korva's exception middleware and REST framework handler. Sync (WSGI) and async (ASGI); a refused
permission and a wrong password keep their answers."""

from __future__ import annotations

import logging
from collections.abc import Iterator

import pytest
from django.contrib.auth import authenticate
from django.test import AsyncClient, Client
from support.django_outage import answer, session_headers, signed_in_client
from support.gateway_fakes import spy
from support.native import native_config, unreachable_database_url

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.django import set_iam_gateway
from korva.django.exceptions import korva_drf_exception_handler
from korva.django.utils import run_sync
from korva.providers.native import NativeProvider

DJANGO = {"error": "provider_unavailable", "message": "Service temporarily unavailable."}
DRF = {"detail": "Service temporarily unavailable."}
OUTAGES = {
    "unavailable": lambda: ProviderUnavailableError("User store unavailable"),
    "refused connection": lambda: ConnectionRefusedError(111, "Connect call failed (5432)"),
}

memory_only = pytest.mark.parametrize("world", ["memory"], indirect=True)


def korva_records(caplog: pytest.LogCaptureFixture) -> list[logging.LogRecord]:
    # Warnings and errors: a sign-in's account synchronisation notes its work at INFO.
    return [
        r for r in caplog.records if r.name.startswith("korva") and r.levelno >= logging.WARNING
    ]


def assert_one_line(caplog: pytest.LogCaptureFixture, text: str) -> None:
    """The outage logged once, in one line without a traceback or the driver's words."""
    (record,) = korva_records(caplog)
    assert record.getMessage() == text
    assert record.exc_info is None and "5432" not in caplog.text


# ------------------------------------------------------------------ permission gates

# (path, the outage's body); the user holds "doc:read" only through the store's answer.
PERMISSION_GATES = [
    ("/doc/intro/", DJANGO),  # require_permission, a plain view
    ("/adoc/intro/", DJANGO),  # require_permission, a coroutine view
    ("/edit/intro/", DJANGO),  # PermissionRequiredMixin, a plain class-based view
    ("/async/permission/", DJANGO),  # PermissionRequiredMixin, a coroutine class-based view
    ("/async/all-permissions/", DJANGO),  # AllPermissionsRequiredMixin
    ("/async/own-check/", DJANGO),  # a permission hook of the view's own, in a worker thread
    ("/api/documents/", DRF),  # HasPermission
    ("/api/all-documents/", DRF),  # HasAllPermissions
]
GATE_IDS = [path.strip("/").replace("/", "-") for path, _ in PERMISSION_GATES]


@memory_only
@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("path", "body"), PERMISSION_GATES, ids=GATE_IDS)
@pytest.mark.parametrize("outage", list(OUTAGES))
def test_a_permission_the_store_could_not_check_is_an_outage(
    world, caplog, server, path, body, outage
):
    user, token = world.user(roles=["editor"])
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    spy(world.provider, "check_permission", raises=OUTAGES[outage]())
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = answer(server, path, headers)
    assert (response.status_code, response.json()) == (503, body)
    assert "WWW-Authenticate" not in response
    assert world.denials() == []
    assert_one_line(caplog, "Failed to check permission: user store unavailable")


@memory_only
@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("path", "body"), PERMISSION_GATES, ids=GATE_IDS)
def test_a_permission_the_store_refuses_is_still_403(world, server, path, body):
    _, token = world.user(roles=["editor"])
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    spy(world.provider, "check_permission", returns=False)
    assert answer(server, path, headers).status_code == 403
    assert len(world.denials()) == 1


# ------------------------------------------------------------------ Django's permission API


@memory_only
@pytest.mark.parametrize("path", ["/can/doc:write/", "/acan/doc:write/"])
@pytest.mark.parametrize(
    ("failing", "store", "line"),
    [
        (
            "check_permission",
            "User store unavailable",
            "Failed to check permission: user store unavailable",
        ),
        (
            "validate_session",
            "Session store unavailable",
            "Identity provider unavailable during Korva session check: Session store unavailable",
        ),
    ],
    ids=["permission", "session"],
)
def test_djangos_permission_api_answers_an_outage(world, caplog, path, failing, store, line):
    """`has_perm` (`ahas_perm` in a coroutine view) and the check of the session's korva
    session raise the outage, never False or a signed-out user: 503 through the exception
    middleware, and the session is still signed in once the store answers again."""
    client = signed_in_client(world)
    assert client.get(path).json() == {"allowed": False}  # refused while the store answers
    answering = getattr(world.provider, failing)
    spy(world.provider, failing, raises=ProviderUnavailableError(store))
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = client.get(path)
    assert (response.status_code, response.json()) == (503, DJANGO)
    assert "WWW-Authenticate" not in response
    assert_one_line(caplog, line)
    setattr(world.provider, failing, answering)
    assert client.get("/whoami/").json()["django_user"] is not None


# ------------------------------------------------------------------ sign-in through authenticate()


@pytest.fixture
def unreachable() -> Iterator[IAMGateway]:
    """The native provider, in every role, on a database nobody listens for."""
    provider = NativeProvider(
        native_config(
            unreachable_database_url(),
            auto_create_tables=False,
            enable_audit_log=False,
            pool_timeout=2,
        )
    )
    gateway = IAMGateway.from_fullstack_provider(provider)
    set_iam_gateway(gateway)
    try:
        yield gateway
    finally:
        run_sync(provider.close())


def post(server: str, path: str, data: dict[str, str]):  # noqa: ANN201
    if server == "asgi":
        return run_sync(AsyncClient().post(path, data))
    return Client().post(path, data)


def password() -> dict[str, str]:
    return {"username": "ada@example.com", "password": "Correct-Horse-9", "organization_id": "o"}


def token() -> dict[str, str]:
    """A well-formed session token whose session only the store could confirm."""
    return {"token": session_headers()["Authorization"].split()[1], "organization_id": "default"}


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(
    ("path", "data", "line"),
    [
        ("/login/", password, "Authentication provider unavailable during sign-in"),
        ("/api/signin/", password, "Authentication provider unavailable during sign-in"),
        (
            "/login/",
            token,
            "Identity provider unavailable during Korva token authentication: "
            "Session store unavailable",
        ),
    ],
    ids=["password", "password, REST framework", "token"],
)
def test_a_sign_in_the_store_could_not_check_is_an_outage(
    unreachable, caplog, server, path, data, line
):
    """Not "wrong credentials" (401): the login view's `authenticate()` raises the outage,
    which korva's exception middleware (or REST framework handler) answers 503."""
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = post(server, path, data())
    assert (response.status_code, response.json()) == (503, DJANGO)
    assert "WWW-Authenticate" not in response
    assert_one_line(caplog, line)
    assert "Connect call failed" not in caplog.text


@memory_only
def test_a_view_calling_authenticate_can_tell_an_outage_from_wrong_credentials(world):
    world.provider.add_user(world.org, "ada@example.com", password="Correct-Horse-9")
    credentials = {"username": "ada@example.com", "password": "Correct-Horse-9"}
    assert authenticate(None, organization_id=world.org, **credentials) is not None
    wrong = {**credentials, "password": "wrong"}
    assert authenticate(None, organization_id=world.org, **wrong) is None
    assert Client().post("/login/", {**wrong, "organization_id": world.org}).status_code == 401

    spy(world.provider, "authenticate", raises=ProviderUnavailableError("User store unavailable"))
    with pytest.raises(ProviderUnavailableError, match="User store unavailable"):
        authenticate(None, organization_id=world.org, **credentials)
    spy(world.provider, "validate_session", raises=ProviderUnavailableError("Session store down"))
    with pytest.raises(ProviderUnavailableError, match="Session store down"):
        authenticate(None, token="a.b.c", organization_id=world.org)


# ------------------------------------------------------------------ views that meet an outage


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(
    ("path", "line"),
    [
        ("/fail/unavailable/", "a Django view"),  # KORVAExceptionMiddleware
        ("/api/failing/", "a REST framework view"),  # korva_drf_exception_handler
    ],
)
def test_an_outage_a_view_raises_is_answered_503(gateway, caplog, server, path, line):
    """The fixed answer, never the store's words (nor a 500), logged in one line."""
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = answer(server, path, {})
    assert (response.status_code, response.json()) == (503, DJANGO)
    assert "WWW-Authenticate" not in response
    assert_one_line(caplog, f"Identity provider unavailable during {line}: User store unavailable")


def test_the_rest_framework_handler_answers_an_outage():
    response = korva_drf_exception_handler(ProviderUnavailableError("User store unavailable"), {})
    assert (response.status_code, response.data) == (503, DJANGO)
