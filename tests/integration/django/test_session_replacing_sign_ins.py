"""A sign-in in place of a korva sign-in, in the same Django session (another account's, which
`login()` flushes the session for, or the same account's again, which replaces the record), ends
the korva session that the earlier sign-in kept, as Django's sign-out does; with cookie-based
sessions a copy of the cookie taken before signs the earlier user in no more. The same korva
session signing in again is left alone, and an outage while ending it never stops the sign-in."""

from __future__ import annotations

import logging

import pytest
from django.contrib import auth
from django.contrib.auth import get_user_model
from django.test import Client, RequestFactory, override_settings
from support.django_sign_ins import (
    SESSION_ENGINES,
    a_user,
    client_signed_in,
    copy_of,
    http_get,
    http_sign_in,
    korva_session_valid,
    seen_by,
    sign_in_form,
    signed_in,
)
from support.django_world import MemoryWorld
from support.gateway_fakes import spy

import korva.django as korva_django
from korva.core.exceptions import ProviderUnavailableError
from korva.django._sign_in import SESSION_KEY, unseal
from korva.django.utils import run_sync


def kept_token(client: Client) -> str:
    """The token of the korva session that the client's Django session keeps."""
    sign_in = unseal(client.session.get(SESSION_KEY))
    assert sign_in is not None
    return sign_in.token


def name_of(user) -> str:
    """The Django account name of a korva user signed in."""
    return get_user_model().objects.get(email=user.email).get_username()


def korva_errors(caplog) -> list[logging.LogRecord]:
    return [
        r
        for r in caplog.records
        if r.name.startswith("korva.django") and r.levelno >= logging.WARNING
    ]


# Who signs in the second time: the same account or another, by its password or by a token of
# a korva session of its own.
SECOND = [(account, how) for account in ("same", "other") for how in ("password", "token")]


@pytest.mark.parametrize("engine", SESSION_ENGINES)
@pytest.mark.parametrize("second", SECOND, ids="-".join)
@pytest.mark.parametrize("first", ["password", "token"])
def test_a_sign_in_in_place_of_another_ends_its_korva_session(world, engine, second, first):
    user, token = a_user(world)
    account, how = second
    if account == "same":
        next_user = user
        next_token = run_sync(world.provider.create_session(user, world.org)).access_token
    else:
        next_user, next_token = a_user(world)
    with override_settings(SESSION_ENGINE=engine):
        client = client_signed_in(sign_in_form(world, user, token, first))
        earlier = kept_token(client)
        copied = copy_of(client)

        answer = client.post("/login/", sign_in_form(world, next_user, next_token, how))
        assert answer.status_code == 200, answer.content

        assert not korva_session_valid(world, earlier)
        assert korva_session_valid(world, kept_token(client))
        assert seen_by(client) == (name_of(next_user), True)
        # A database session of the same account keeps its key: the copy is that session.
        same_session = account == "same" and engine.endswith(".db")
        assert seen_by(copied) == ((name_of(next_user), True) if same_session else (None, False))


@pytest.mark.parametrize("engine", SESSION_ENGINES)
def test_the_same_korva_session_signing_in_again_stays(world, engine):
    user, token = a_user(world)
    with override_settings(SESSION_ENGINE=engine):
        client = client_signed_in(sign_in_form(world, user, token, "token"))
        copied = copy_of(client)
        client_again = client.post("/login/", sign_in_form(world, user, token, "token"))
        assert client_again.status_code == 200
        assert korva_session_valid(world, token)
        assert seen_by(client) == (name_of(user), True)
        assert seen_by(copied) == (name_of(user), True)


@pytest.mark.parametrize("engine", SESSION_ENGINES)
def test_an_asynchronous_sign_in_in_place_of_another_ends_its_korva_session(world, engine):
    user, token = a_user(world)
    other, other_token = a_user(world)
    with override_settings(SESSION_ENGINE=engine):
        client = client_signed_in(sign_in_form(world, user, token, "password"))
        earlier = kept_token(client)
        copied = copy_of(client)
        answer = client.post("/alogin/", {"token": other_token, "organization_id": world.org})
        assert answer.status_code == 200, answer.content
        assert not korva_session_valid(world, earlier)
        assert seen_by(client) == (name_of(other), True)
        assert seen_by(copied) == (None, False)


KORVA_BACKEND = "korva.django.backends.KORVABackend"
MODEL_BACKEND = "django.contrib.auth.backends.ModelBackend"


def cookie_based(engine: str) -> bool:
    return engine.endswith("signed_cookies")


@pytest.mark.parametrize("engine", SESSION_ENGINES)
@pytest.mark.parametrize("korva", ["first", "after"])
def test_a_sign_in_through_another_backend_ends_the_korva_session(world, engine, korva):
    """A local account signed in by Django's `ModelBackend` in place of a korva sign-in. With
    korva's backend listed first, its `authenticate()` noted the sign-in replaced; listed after,
    it never runs, and the sign-in is read from the session the request came with: a
    cookie-based session's cookie still holds it, a database session's row is gone (and with it
    all that signed in with it; its korva session, whose token only that row held, is left to
    expire)."""
    get_user_model().objects.create_user("ada", "ada@example.com", "local password")
    user, token = a_user(world)
    backends = [KORVA_BACKEND, MODEL_BACKEND]
    with override_settings(
        SESSION_ENGINE=engine,
        AUTHENTICATION_BACKENDS=backends if korva == "first" else backends[::-1],
    ):
        client = client_signed_in(sign_in_form(world, user, token, "password"))
        earlier = kept_token(client)
        copied = copy_of(client)
        answer = client.post("/login/", {"username": "ada", "password": "local password"})
        assert answer.status_code == 200, answer.content
        assert korva_session_valid(world, earlier) is (
            korva == "after" and not cookie_based(engine)
        )
        assert seen_by(client)[0] == "ada"
        assert seen_by(copied) == (None, False)


# How `login()` replaces the sign-in, and with which session engines it ends its korva session:
# after korva's `authenticate()` of another account (the session is flushed before `login()`
# says so), of the same account without it (the record is dropped), of another account without
# it (read again from the session the request came with, which a database no longer holds).
LOGINS = {
    "authenticate another": SESSION_ENGINES,
    "same account without authenticate": SESSION_ENGINES,
    "another account without authenticate": SESSION_ENGINES[1:],
}


@pytest.mark.parametrize("engine", SESSION_ENGINES)
@pytest.mark.parametrize("how", list(LOGINS))
def test_login_outside_any_middleware_ends_the_replaced_korva_session(world, engine, how):
    """The rule lives with the sign-in record: Django's `login()` of a request whose session
    keeps one ends its korva session."""
    user, token = a_user(world)
    other, other_token = a_user(world)
    with override_settings(SESSION_ENGINE=engine):
        session = client_signed_in(sign_in_form(world, user, token, "token")).session
        client_signed_in(sign_in_form(world, other, other_token, "token"))  # its Django account
        request = RequestFactory().post("/")
        request.COOKIES["sessionid"] = session.session_key
        request.session = session
        if how == "authenticate another":
            account = auth.authenticate(request, token=other_token, organization_id=world.org)
        else:
            account = get_user_model().objects.get(
                email=(user if how.startswith("same") else other).email
            )
        auth.login(request, account, backend=KORVA_BACKEND)
        assert korva_session_valid(world, token) is (engine not in LOGINS[how])
        assert korva_session_valid(world, other_token)
        kept = unseal(session.get(SESSION_KEY))
        assert (kept.token if kept else None) == (
            other_token if how == "authenticate another" else None
        )


@pytest.mark.parametrize("engine", SESSION_ENGINES)
def test_a_sign_in_after_a_sign_out_in_the_same_request_ends_nothing_twice(world, engine):
    """`logout()` then `login()` (without korva's `authenticate()`) in one request: the sign-out
    ended the korva session, and the sign-in asks nothing more of the store."""
    user, token = a_user(world)
    other, other_token = a_user(world)
    with override_settings(SESSION_ENGINE=engine):
        session = client_signed_in(sign_in_form(world, user, token, "token")).session
        client_signed_in(sign_in_form(world, other, other_token, "token"))  # its Django account
        request = RequestFactory().post("/")
        request.COOKIES["sessionid"] = session.session_key
        request.session = session
        request.user = korva_django.get_user(request)
        auth.logout(request)
        revokes = spy(world.provider, "revoke_session")
        auth.login(request, get_user_model().objects.get(email=other.email), backend=KORVA_BACKEND)
        assert revokes.calls == []
        assert not korva_session_valid(world, token)
        assert session.get(auth.SESSION_KEY) is not None


@pytest.mark.parametrize("world", ["memory"], indirect=True)
@pytest.mark.parametrize("engine", SESSION_ENGINES)
def test_an_outage_while_ending_it_never_stops_the_sign_in(world, caplog, engine):
    user, token = a_user(world)
    other, other_token = a_user(world)
    with override_settings(SESSION_ENGINE=engine):
        client = client_signed_in(sign_in_form(world, user, token, "token"))
        copied = copy_of(client)
        revoke = world.provider.revoke_session
        spy(
            world.provider,
            "revoke_session",
            raises=ProviderUnavailableError("Session store unavailable"),
        )
        with caplog.at_level(logging.DEBUG, logger="korva"):
            answer = client.post("/login/", sign_in_form(world, other, other_token, "token"))
        world.provider.revoke_session = revoke

        assert answer.status_code == 200
        assert seen_by(client) == (name_of(other), True)
        (error,) = korva_errors(caplog)
        assert error.levelno == logging.ERROR
        assert error.getMessage() == (
            f"A Django sign-in in place of the sign-in of user {user.id} of organization "
            f"{world.org} could not end its korva session (Session store unavailable): that "
            "session stays valid until it expires"
        )
        assert token not in caplog.text
        assert korva_session_valid(world, token)
        assert signed_in(seen_by(copied)) is engine.endswith("signed_cookies")


@pytest.mark.parametrize("engine", SESSION_ENGINES)
def test_an_earlier_korva_session_already_ended_is_no_error(world, caplog, engine):
    """The korva session the earlier sign-in kept had ended (logged out elsewhere) before the
    next sign-in: nothing is left to end, and nothing is logged above DEBUG. (The in-memory
    provider answers that it ended nothing; the native one ends the ended row again.)"""
    user, token = a_user(world)
    other, other_token = a_user(world)
    with override_settings(SESSION_ENGINE=engine):
        client = client_signed_in(sign_in_form(world, user, token, "token"))
        assert run_sync(world.gateway.logout(token, world.org)).is_ok
        with caplog.at_level(logging.DEBUG, logger="korva"):
            answer = client.post("/login/", sign_in_form(world, other, other_token, "token"))
        assert answer.status_code == 200
        assert seen_by(client) == (name_of(other), True)
        assert korva_errors(caplog) == []
        if isinstance(world, MemoryWorld):
            assert (
                f"A Django sign-in in place of the sign-in of user {user.id} of organization "
                f"{world.org} found its korva session ended already"
            ) in caplog.messages


# ------------------------------------------------------------------ over HTTP


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize("account", ["same", "other"])
def test_over_http_a_cookie_copied_before_another_sign_in_signs_in_no_more(
    native, user_first_servers, server, account
):
    """Cookie-based sessions: the cookie of a password sign-in, sent again after a second
    password sign-in made with it."""
    world = native
    user, token = world.user(permissions=["doc:read"])
    next_user = user if account == "same" else world.user(permissions=["doc:read"])[0]
    base = user_first_servers[server]
    cookie = http_sign_in(base, sign_in_form(world, user, token, "password"))
    assert http_get(base, "/private/", cookie).status_code == 200
    next_cookie = http_sign_in(base, sign_in_form(world, next_user, "", "password"), session=cookie)
    assert http_get(base, "/private/", next_cookie).json()["user"] == name_of(next_user)
    for other in user_first_servers.values():
        assert http_get(other, "/private/", cookie).status_code == 302
