"""A Django session signed in through korva is restored wherever the project first asks for its
user: in a middleware of the project's own that reads it before korva's middleware runs (sync
`request.user` or async `request.auser()`, under the WSGI and the ASGI handler), in the view,
and through korva's or Django's own `get_user()` outside any middleware, with one check of its
korva session per request; over HTTP, Django's `login_required` lets a fresh sign-in through.
The backend asked directly, with no request in reach, restores nobody and says so once."""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import Any

import pytest
from django.conf import settings
from django.contrib import auth
from django.test import AsyncClient, Client, RequestFactory, override_settings
from django.utils.functional import SimpleLazyObject
from support.django_sign_ins import (
    a_user,
    assert_restored_over_http,
    client_signed_in,
    sign_in_form,
)
from support.gateway_fakes import spy

import korva.django as korva_django
from korva.django.utils import run_sync

from .project.middleware import AREADS_USER, READS_USER, reading_first

memory_only = pytest.mark.parametrize("world", ["memory"], indirect=True)


def ask(client: Client | AsyncClient, path: str) -> Any:
    answer = client.get(path)
    return run_sync(answer) if isinstance(client, AsyncClient) else answer


def signed_in_through(handler: str, form: dict[str, str]) -> Client | AsyncClient:
    """A client of the WSGI or the ASGI handler, whose session signed in through the login
    view."""
    client = client_signed_in(form)
    if handler == "wsgi":
        return client
    served = AsyncClient()
    served.cookies = client.cookies
    return served


@memory_only
@pytest.mark.parametrize("handler", ["wsgi", "asgi"])
@pytest.mark.parametrize("reader", [READS_USER, AREADS_USER], ids=["reads", "areads"])
@pytest.mark.parametrize("view", ["/private/", "/aprivate/"])
def test_a_middleware_that_reads_the_user_first_sees_the_session_signed_in(
    world, handler, reader, view
):
    """The project's middleware, Django's `login_required` and the view all see the user, for
    one check of its korva session; once that session ends, none does, and it is flushed."""
    user, token = world.user(permissions=["doc:read"])
    with override_settings(MIDDLEWARE=reading_first(settings.MIDDLEWARE, reader)):
        client = signed_in_through(handler, sign_in_form(world, user, token, "token"))
        checks = spy(world.provider, "validate_session")
        answer = ask(client, view)
        assert answer.status_code == 200, answer.content
        name = answer.json()["user"]
        assert answer.json() == {"user": name, "seen_first": name}
        assert len(checks.calls) == 1

        assert run_sync(world.gateway.logout(token, world.org)).is_ok
        answer = ask(client, view)
        assert answer.status_code == 302  # to the login page
        assert client.cookies["sessionid"].value == ""


# How a request's user is restored outside any middleware: korva's functions, Django's own (as
# third-party code calls them), and a project's own lazy user built on Django's.
RESTORES: dict[str, Callable[[Any], Any]] = {
    "korva get_user": korva_django.get_user,
    "korva aget_user": lambda request: run_sync(korva_django.aget_user(request)),
    "django get_user": lambda request: auth.get_user(request),
    "django aget_user": lambda request: run_sync(auth.aget_user(request)),
    "lazy user": lambda request: SimpleLazyObject(lambda: auth.get_user(request)),
}


@pytest.mark.parametrize("restores", list(RESTORES))
@pytest.mark.parametrize("sign_in", ["password", "token"])
def test_get_user_restores_the_session_outside_any_middleware(world, restores, sign_in):
    """korva's and Django's `get_user()` and `aget_user()` restore the user of the request they
    are given, with no middleware serving it, checked against its korva session."""
    user, token = a_user(world)
    client = client_signed_in(sign_in_form(world, user, token, sign_in))
    session = client.session

    def restored() -> Any:
        request = RequestFactory().get("/")
        request.session = session
        return RESTORES[restores](request)

    assert restored().is_authenticated
    run_sync(world.provider.revoke_all_sessions(user.id, world.org))
    assert not restored().is_authenticated
    assert not session.keys()  # flushed


@memory_only
def test_a_user_asked_for_with_no_request_in_reach_is_none_said_once(world, caplog, monkeypatch):
    """The backend's own `get_user()` and `aget_user()`, asked directly, have no request: it
    restores nobody, and says once why (the next at DEBUG); the session is kept."""
    from korva.django import _sign_in

    monkeypatch.setattr(_sign_in, "_unreached_said", False)
    user, token = world.user(permissions=["doc:read"])
    client = client_signed_in(sign_in_form(world, user, token, "token"))
    request = RequestFactory().get("/")
    request.session = client.session
    backend = auth.load_backend("korva.django.backends.KORVABackend")
    account = request.session[auth.SESSION_KEY]
    with caplog.at_level(logging.DEBUG, logger="korva.django"):
        assert backend.get_user(account) is None
        assert run_sync(backend.aget_user(account)) is None
    said = [(r.levelno, r.getMessage()) for r in caplog.records if "no request" in r.getMessage()]
    assert [level for level, _ in said] == [logging.WARNING, logging.DEBUG]
    assert "korva.django.middleware.KORVAUserMiddleware" in said[0][1]
    assert token not in caplog.text
    assert korva_django.get_user(request).is_authenticated  # nothing was flushed


# ------------------------------------------------------------------ over HTTP


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize("sign_in", ["password", "token"])
def test_over_http_login_required_lets_a_fresh_sign_in_through(
    native, user_first_servers, server, sign_in
):
    assert_restored_over_http(native, user_first_servers[server], sign_in)
