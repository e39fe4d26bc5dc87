"""Django's own sign-out (`logout()`, as `LogoutView` calls it, and `alogout()`) ends the korva
session that the Django session keeps, as korva's logout does: with the database and with
cookie-based sessions, a copy of the session cookie taken before the sign-out signs in no more,
in process and over HTTP. When the store cannot end it, Django's sign-out still happens; the
korva session then stays valid until it expires, and that is logged without its token."""

from __future__ import annotations

import logging

import pytest
from django.contrib import auth
from django.test import RequestFactory, override_settings
from support.django_sign_ins import (
    SESSION_ENGINES,
    a_user,
    client_signed_in,
    copy_of,
    http_get,
    http_post,
    http_sign_in,
    korva_session_valid,
    seen_by,
    sign_in_form,
    signed_in,
)
from support.gateway_fakes import spy

from korva.core.exceptions import ProviderUnavailableError
from korva.django.utils import run_sync

memory_only = pytest.mark.parametrize("world", ["memory"], indirect=True)

# Django's LogoutView (`logout()`), and a coroutine view that calls `alogout()`, with the status
# each answers a sign-out with.
SIGN_OUTS = {"/logout/": 302, "/asignout/": 200}


def korva_sessions(world, user) -> int:
    return len(run_sync(world.provider.get_active_sessions(user.id, world.org)))


@pytest.mark.parametrize("engine", SESSION_ENGINES)
@pytest.mark.parametrize("sign_out", list(SIGN_OUTS))
@pytest.mark.parametrize("sign_in", ["password", "token"])
def test_djangos_sign_out_ends_the_korva_session_of_the_sign_in(world, engine, sign_out, sign_in):
    user, token = a_user(world)
    other_token = run_sync(world.provider.create_session(user, world.org)).access_token
    with override_settings(SESSION_ENGINE=engine):
        client = client_signed_in(sign_in_form(world, user, token, sign_in))
        # The same user's sign-in with a korva session of its own stands.
        other = client_signed_in(sign_in_form(world, user, other_token, "token"))
        copied = copy_of(client)
        open_sessions = korva_sessions(world, user)

        assert client.post(sign_out).status_code == SIGN_OUTS[sign_out]
        assert korva_sessions(world, user) == open_sessions - 1
        if sign_in == "token":
            assert not korva_session_valid(world, token)
        assert seen_by(client) == (None, False)
        assert seen_by(copied) == (None, False)
        assert signed_in(seen_by(other))


def test_logout_ends_the_korva_session_outside_any_middleware(world):
    """The rule lives with the sign-in record: Django's `logout()` of any request whose session
    keeps one ends its korva session."""
    user, token = a_user(world)
    session = client_signed_in(sign_in_form(world, user, token, "token")).session
    request = RequestFactory().post("/")
    request.session = session
    request.user = auth.get_user(request)
    assert request.user.is_authenticated
    auth.logout(request)
    assert not korva_session_valid(world, token)
    assert not session.keys()


# What the store fails at: ending the korva session only (the user was restored before), or
# from the check of the session that `logout()` makes when it reads the user on.
OUTAGES = {
    "ending": ["revoke_session"],
    "check and ending": ["validate_session", "revoke_session"],
}


@memory_only
@pytest.mark.parametrize("engine", SESSION_ENGINES)
@pytest.mark.parametrize("sign_out", list(SIGN_OUTS))
@pytest.mark.parametrize("outage", list(OUTAGES))
def test_a_sign_out_the_store_cannot_end_still_signs_out_of_django(
    world, caplog, engine, sign_out, outage
):
    """Django's sign-out happens and answers as it does; the korva session stays valid until it
    expires (or until `revoke_all_sessions`), and one ERROR line says so, naming the user, not
    the token. With cookie-based sessions a copy of the cookie taken before still signs in
    meanwhile: the korva session is all that ends it."""
    user, token = a_user(world)
    with override_settings(SESSION_ENGINE=engine):
        client = client_signed_in(sign_in_form(world, user, token, "token"))
        copied = copy_of(client)
        answering = {name: getattr(world.provider, name) for name in OUTAGES[outage]}
        for name in answering:
            spy(world.provider, name, raises=ProviderUnavailableError("Session store unavailable"))
        with caplog.at_level(logging.WARNING, logger="korva"):
            assert client.post(sign_out).status_code == SIGN_OUTS[sign_out]
        for name, operation in answering.items():
            setattr(world.provider, name, operation)

        assert client.cookies["sessionid"].value == ""  # signed out of Django
        assert seen_by(client) == (None, False)
        (error,) = [
            r for r in caplog.records if r.name.startswith("korva.django") and r.levelno >= 40
        ]
        assert error.getMessage() == (
            f"Django's sign-out of user {user.id} of organization {world.org} could not end its "
            "korva session (Session store unavailable): that session stays valid until it expires"
        )
        assert error.exc_info is None
        assert token not in caplog.text
        assert korva_session_valid(world, token)
        cookie_based = engine.endswith("signed_cookies")
        assert signed_in(seen_by(copied)) is cookie_based
        assert run_sync(world.provider.revoke_all_sessions(user.id, world.org)) == 1
        assert seen_by(copied) == (None, False)


# ------------------------------------------------------------------ over HTTP


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize("sign_out", ["/signout/", "/asignout/"])
def test_over_http_a_cookie_copied_before_the_sign_out_signs_in_no_more(
    native, user_first_servers, server, sign_out
):
    """Cookie-based sessions: the cookie a password sign-in set, sent again after the sign-out
    that `logout()` or `alogout()` made of it."""
    world = native
    user, token = world.user(permissions=["doc:read"])
    base = user_first_servers[server]
    cookie = http_sign_in(base, sign_in_form(world, user, token, "password"))
    open_sessions = korva_sessions(world, user)
    assert http_get(base, "/private/", cookie).status_code == 200
    assert http_post(base, sign_out, cookie).status_code == 200
    assert korva_sessions(world, user) == open_sessions - 1
    for other in user_first_servers.values():
        assert http_get(other, "/private/", cookie).status_code == 302
