"""A Django session signed in through korva is restored however the project wires its user: a
backend subclassed three levels deep or with decorated overrides, Django's `get_user()` wrapped
by instrumentation before korva is imported, behind a middleware of the project's own that reads
the user first, Django's own authentication middleware in place of korva's. korva's system check
(`manage.py check`) says where its user middleware sits. An outage met by such a reader is
answered 503, and Django's `LogoutView` still signs the user out during one. A late read of a
request signs out nothing but the sign-in it checked, with database and cookie-based sessions."""

from __future__ import annotations

import io
import logging
import re
import sys

import httpx
import pytest
from django.conf import settings
from django.contrib.sessions.backends.db import SessionStore
from django.core.checks import run_checks
from django.core.management import call_command
from django.test import override_settings
from django.urls import resolve
from support.django_sign_ins import (
    SESSION_ENGINES,
    a_user,
    assert_restored_over_http,
    client_signed_in,
    copy_of,
    http_get,
    http_sign_in,
    korva_session_valid,
    seen_by,
    sign_in_form,
    signed_in,
)
from support.gateway_fakes import spy
from support.outages import database_down
from support.readme import code_block
from support.waiting import HANG_SECONDS

from korva.core.exceptions import ProviderUnavailableError
from korva.django.utils import run_sync

from .project.middleware import AREADS_USER, READS_USER, reading_first
from .test_session_placement import ask, signed_in_through
from .worker import worker

memory_only = pytest.mark.parametrize("world", ["memory"], indirect=True)
PROJECT = "integration.django.project."
READERS = pytest.mark.parametrize("reader", [READS_USER, AREADS_USER], ids=["reads", "areads"])


@memory_only
@READERS
@pytest.mark.parametrize("handler", ["wsgi", "asgi"])
@pytest.mark.parametrize("backend", ["Third", "Decorated"])
@pytest.mark.parametrize("sign_in", ["password", "token"])
def test_a_subclassed_or_decorated_backend_restores_the_user(
    world, reader, handler, backend, sign_in
):
    user, token = a_user(world)
    with override_settings(
        MIDDLEWARE=reading_first(settings.MIDDLEWARE, reader),
        AUTHENTICATION_BACKENDS=[PROJECT + "backends." + backend],
    ):
        client = signed_in_through(handler, sign_in_form(world, user, token, sign_in))
        checks = spy(world.provider, "validate_session")
        answer = ask(client, "/private/")
        assert answer.status_code == 200, answer.content
        assert answer.json()["seen_first"] == answer.json()["user"]
        assert len(checks.calls) == 1


@pytest.fixture(scope="module")
def wrapped_servers(native_world, pg_url):
    """A WSGI and an ASGI worker of the project whose settings wrap Django's `get_user()` and
    `aget_user()` before korva is imported."""
    options = {"settings": PROJECT + "settings_wrapped"}
    with worker("wsgi", pg_url, native_world.database_url, **options) as wsgi:
        with worker("asgi", pg_url, native_world.database_url, **options) as asgi:
            yield {"wsgi": wsgi, "asgi": asgi}


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize("sign_in", ["password", "token"])
def test_over_http_a_wrapped_get_user_restores_the_user(native, wrapped_servers, server, sign_in):
    assert_restored_over_http(native, wrapped_servers[server], sign_in)


# ------------------------------------------------------------------ the system check

USER_MW = "korva.django.middleware.KORVAUserMiddleware"
DJANGO_MW = "django.contrib.auth.middleware.AuthenticationMiddleware"
SESSIONS = "django.contrib.sessions.middleware.SessionMiddleware"
KORVA_MW = "korva.django.middleware.KORVAAuthenticationMiddleware"

# MIDDLEWARE: the ids of korva's check messages.
CHECKED = [
    ([SESSIONS, USER_MW, KORVA_MW], []),
    ([SESSIONS, PROJECT + "middleware.ReadsUserFirst", USER_MW], []),
    ([KORVA_MW], []),  # nothing restores a session's user
    ([SESSIONS, DJANGO_MW, KORVA_MW], ["korva_django.W001"]),
    ([SESSIONS, DJANGO_MW, USER_MW, KORVA_MW], ["korva_django.W002"]),
    ([SESSIONS, USER_MW, DJANGO_MW, KORVA_MW], ["korva_django.W002"]),
    ([USER_MW, SESSIONS, KORVA_MW], ["korva_django.E001"]),
    ([USER_MW, KORVA_MW], ["korva_django.E001"]),
]


def korvas_messages() -> list[str]:
    """The ids of korva's messages that `manage.py check` prints (it stops at no error here)."""
    printed = io.StringIO()
    call_command("check", fail_level="CRITICAL", stdout=printed, stderr=printed)
    return re.findall(r"\((korva_django\.\w+)\)", printed.getvalue())


@pytest.mark.parametrize(("middleware", "ids"), CHECKED)
def test_the_system_check_says_where_korvas_user_middleware_sits(middleware, ids):
    with override_settings(MIDDLEWARE=middleware):
        assert korvas_messages() == ids
    with override_settings(MIDDLEWARE=middleware, AUTHENTICATION_BACKENDS=[]):
        assert korvas_messages() == []


def test_the_readmes_wiring_passes_the_check_and_is_the_test_projects():
    """The README's MIDDLEWARE and AUTHENTICATION_BACKENDS, run as written: no message of korva's
    check, and korva's middlewares in the order the test project lists them."""
    wiring: dict = {}
    exec(code_block("python", "KORVAUserMiddleware"), wiring)
    with override_settings(
        MIDDLEWARE=wiring["MIDDLEWARE"],
        AUTHENTICATION_BACKENDS=wiring["AUTHENTICATION_BACKENDS"],
    ):
        assert not [m for m in run_checks() if m.id.startswith("korva_django")]
    project = [m for m in settings.MIDDLEWARE if m in wiring["MIDDLEWARE"]]
    assert project == [m for m in wiring["MIDDLEWARE"] if m in settings.MIDDLEWARE]
    assert project[:3] == [SESSIONS, USER_MW, KORVA_MW]
    assert settings.AUTHENTICATION_BACKENDS == wiring["AUTHENTICATION_BACKENDS"]


@memory_only
@READERS
@pytest.mark.parametrize("handler", ["wsgi", "asgi"])
def test_under_djangos_own_middleware_the_user_is_restored(world, reader, handler):
    """Django's `AuthenticationMiddleware` in place of korva's (what the check warns of): a view
    and a middleware that reads the user before korva's see it signed in, for one check of its
    korva session; once that session ends, none does."""
    user, token = a_user(world)
    django_wired = [DJANGO_MW if m == USER_MW else m for m in settings.MIDDLEWARE]
    with override_settings(MIDDLEWARE=reading_first(django_wired, reader, after=DJANGO_MW)):
        client = signed_in_through(handler, sign_in_form(world, user, token, "token"))
        checks = spy(world.provider, "validate_session")
        answer = ask(client, "/private/")
        assert answer.status_code == 200, answer.content
        assert answer.json()["seen_first"] == answer.json()["user"] is not None
        assert len(checks.calls) == 1
        assert run_sync(world.gateway.logout(token, world.org)).is_ok
        assert ask(client, "/private/").status_code == 302


# ------------------------------------------------------------------ outages met by a reader


def after_korva(middleware: list[str], reader: str) -> list[str]:
    """`middleware` with `reader` right after korva's authentication middleware."""
    at = middleware.index(KORVA_MW) + 1
    return [*middleware[:at], reader, *middleware[at:]]


OUTAGE = ["validate_session", "revoke_session"]
PLACEMENTS = {"before korva's": reading_first, "after korva's": after_korva}


@memory_only
@READERS
@pytest.mark.parametrize("handler", ["wsgi", "asgi"])
@pytest.mark.parametrize("placement", list(PLACEMENTS))
def test_an_outage_met_by_a_middleware_reading_the_user(world, caplog, reader, handler, placement):
    """A page answers the outage's 503, as korva's exception middleware answers it; Django's
    `LogoutView` signs the user out of Django, and one ERROR line says the korva session
    stays valid."""
    user, token = a_user(world)
    with override_settings(MIDDLEWARE=PLACEMENTS[placement](settings.MIDDLEWARE, reader)):
        client = signed_in_through(handler, sign_in_form(world, user, token, "token"))
        client.raise_request_exception = False  # as a server answers: Django's 500 is the answer
        answering = {name: getattr(world.provider, name) for name in OUTAGE}
        for name in OUTAGE:
            spy(world.provider, name, raises=ProviderUnavailableError("Store down"))
        try:
            with caplog.at_level(logging.WARNING, logger="korva"):
                answer = ask(client, "/private/")
                assert answer.status_code == 503, answer.content
                assert answer.json() == {
                    "error": "provider_unavailable",
                    "message": "Service temporarily unavailable.",
                }
                answer = client.post("/logout/")
                if handler == "asgi":
                    answer = run_sync(answer)
                assert answer.status_code == 302
        finally:
            for name, operation in answering.items():
                setattr(world.provider, name, operation)
        assert client.cookies["sessionid"].value == ""  # signed out of Django
        assert korva_session_valid(world, token)
        errors = [
            r for r in caplog.records if r.name.startswith("korva.django") and r.levelno >= 40
        ]
        assert [r.getMessage().split(" could not")[0] for r in errors] == [
            f"Django's sign-out of user {user.id} of organization {world.org}"
        ]


CSRF = "c" * 32


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
def test_over_http_an_outage_met_by_a_middleware_reading_the_user(
    native, pg_url, user_first_servers, server
):
    """The project's reader before korva's middleware, the native store's database out of
    reach: a page answers 503, and `LogoutView` signs the user out of Django."""
    world = native
    user, token = world.user(permissions=["doc:read"])
    base = user_first_servers[server]
    cookie = http_sign_in(base, sign_in_form(world, user, token, "password"))
    with database_down(pg_url, world.database_url):
        answer = http_get(base, "/private/", cookie)
        assert answer.status_code == 503, answer.text
        assert answer.json()["error"] == "provider_unavailable"
        answer = httpx.post(  # LogoutView checks a CSRF token
            base + "/logout/",
            headers={"Cookie": f"sessionid={cookie}; csrftoken={CSRF}", "X-CSRFToken": CSRF},
            timeout=HANG_SECONDS,
        )
        assert answer.status_code == 302, answer.text
        assert answer.cookies.get("sessionid", "") == ""  # the cookie is dropped
    assert http_get(base, "/private/", cookie).status_code == 200  # the copy: korva's still stands


# ------------------------------------------------------------------ a late read


@pytest.fixture
def late_work():
    """The work list of the /late/ view, as the URL configuration serves it."""
    work = sys.modules[resolve("/late/").func.__module__].LATE_WORK
    try:
        yield work
    finally:
        work.clear()


@pytest.mark.parametrize("engine", SESSION_ENGINES)
def test_a_late_read_signs_out_nothing_but_the_sign_in_it_checked(world, late_work, engine):
    """A request loads its session; the same account signs in again in that browser (korva ends
    the first korva session); the first request then reads its user. It is anonymous, its
    answer leaves the browser's cookie alone, and the new sign-in stands. (A database session
    keeps its key: the same account signing in again holds the new sign-in under it.)"""
    user, _ = a_user(world)
    form = sign_in_form(world, user, "", "password")
    with override_settings(SESSION_ENGINE=engine):
        browser = client_signed_in(form)
        first = browser.cookies["sessionid"].value

        def sign_in_again() -> None:
            again = copy_of(browser)
            assert again.post("/login/", form).status_code == 200
            browser.cookies["sessionid"] = again.cookies["sessionid"].value

        late_work.append(sign_in_again)
        answer = browser.get("/late/")
        assert answer.json() == {"user": None}
        assert "sessionid" not in answer.cookies  # the browser's cookie is left alone
        if engine.endswith(".db"):
            assert browser.cookies["sessionid"].value == first
            assert SessionStore(first).exists(first)
        else:
            assert browser.cookies["sessionid"].value != first
        assert signed_in(seen_by(browser))
