"""Django's own sign-out (`logout()`, as `LogoutView` calls it, and `alogout()`) ends the korva
session that the Django session keeps, as korva's logout does: with the database and with
cookie-based sessions, a copy of the session cookie taken before the sign-out signs in no more,
in process and over HTTP. When the store cannot end it, Django's sign-out still happens; the
korva session then stays valid until it expires, and that is logged without its token. A session
provider that ends no session (Stack Auth's) is said so of once, and a korva session that had
ended already is no error."""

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
from support.stackauth_standin import CLIENT_KEY as STACK_CLIENT_KEY
from support.stackauth_standin import PROJECT_ID as STACK_PROJECT
from support.stackauth_standin import SERVER_KEY as STACK_SERVER_KEY

import korva.django as korva_django
from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.django import _sign_in
from korva.django._sign_in import SignIn
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync
from korva.providers.stackauth import StackAuthConfig, StackAuthProvider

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
    request.user = korva_django.get_user(request)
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
# Every operation a sign-out may ask of the store.
OUTAGE = ["validate_session", "revoke_session", "get_user_by_id", "check_permission"]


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
        # One event, one ERROR line, whichever logger: korva.django's, which says what to do.
        (error,) = [r for r in caplog.records if r.levelno >= logging.ERROR]
        assert error.name == "korva.django._sign_in"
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


# A sign-out during an outage of the whole store, with the status each answers it with:
# `LogoutView`, Django's admin site's logout (it renders its page), and that of a site of the
# project's own whose logout is its own; each lets a staff member in only.
OUTAGE_SIGN_OUTS = {"/logout/": 302, "/site-admin/logout/": 200, "/staff-admin/logout/": 200}


def forget_sign_in(client) -> None:
    """What a session signed in before sessions kept their korva session looks like."""
    session = client.session
    del session[_sign_in.SESSION_KEY]
    session.save()


@memory_only
@pytest.mark.parametrize("handler", ["wsgi", "asgi"])
@pytest.mark.parametrize("sign_out", list(OUTAGE_SIGN_OUTS))
@pytest.mark.parametrize("keeps", ["its korva session", "none"])
def test_a_sign_out_during_an_outage_signs_out_of_django(world, caplog, handler, sign_out, keeps):
    """A staff member's session (one that keeps its korva session, or one signed in before
    sessions kept it) whose check the store cannot answer: the sign-out signs it out of Django
    and answers as it does; the korva session stays valid, and the ERROR line says so."""
    from django.contrib.auth import get_user_model
    from django.contrib.auth.models import Permission

    from .test_session_placement import ask, signed_in_through

    user, token = a_user(world)
    client = signed_in_through(handler, sign_in_form(world, user, token, "token"))
    if keeps == "none":
        forget_sign_in(client)
    # Staff, with a permission of Django's own that the admin's pages ask korva's backend too.
    account = get_user_model().objects.get()
    account.is_staff = True
    account.save()
    account.user_permissions.add(Permission.objects.get(codename="view_member"))
    assert ask(client, "/site-admin/").status_code == 200

    answering = {name: getattr(world.provider, name) for name in OUTAGE}
    for name in answering:
        spy(world.provider, name, raises=ProviderUnavailableError("Store down"))
    try:
        with caplog.at_level(logging.WARNING, logger="korva"):
            answer = client.post(sign_out)
            answer = run_sync(answer) if handler == "asgi" else answer
    finally:
        for name, operation in answering.items():
            setattr(world.provider, name, operation)
    assert answer.status_code == OUTAGE_SIGN_OUTS[sign_out], answer.content
    assert client.cookies["sessionid"].value == ""  # signed out of Django
    assert ask(client, "/whoami/").json()["django_user"] is None
    assert korva_session_valid(world, token)
    errors = [
        r.getMessage()
        for r in caplog.records
        if r.name.startswith("korva.django") and r.levelno >= logging.ERROR
    ]
    if keeps == "none":
        assert errors == []
    else:
        assert [e.split(" could not")[0] for e in errors] == [
            f"Django's sign-out of user {user.id} of organization {world.org}"
        ]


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


# ------------------------------------------------------------------ a provider that ends nothing


@pytest.fixture
def stack_world(stack_auth):
    """A gateway over the Stack Auth provider, registered, with two people of team t1 and the
    tokens of their sessions."""
    server, state = stack_auth
    people = [("ada", "tok-ada"), ("max", "tok-max")]
    for name, token in people:
        state.add_user(
            {"id": name, "primary_email": f"{name}@example.com", "selected_team_id": "t1"},
            token=token,
        )
    provider = StackAuthProvider(
        StackAuthConfig(
            base_url=server.url + "/",
            project_id=STACK_PROJECT,
            publishable_client_key=STACK_CLIENT_KEY,
            secret_server_key=STACK_SERVER_KEY,
        )
    )
    try:
        set_iam_gateway(IAMGateway.from_fullstack_provider(provider))
        yield provider, people
    finally:
        run_sync(provider.close())


def test_a_provider_that_ends_no_session_is_said_so_once(stack_world, caplog):
    """Stack Auth ends no session: Django's sign-out still signs out of Django, and the log says
    once, at WARNING, that the korva session stays valid until it expires, never an ERROR on
    every sign-out; it never claims the session ended."""
    provider, people = stack_world
    clients = [client_signed_in({"token": token, "organization_id": "t1"}) for _, token in people]
    with caplog.at_level(logging.DEBUG, logger="korva"):
        for client in clients:
            assert client.post("/logout/").status_code == 302
            assert client.get("/whoami/").json()["django_user"] is None
    said = [
        (r.levelno, r.getMessage())
        for r in caplog.records
        if r.name.startswith("korva.django") and "korva session" in r.getMessage()
    ]
    assert said == [
        (
            logging.WARNING,
            "Django's sign-out of user ada of organization t1 left its korva session valid: the "
            "session provider StackAuthProvider did not end it, so it stays valid until it expires "
            "(said once for this provider; the next are logged at DEBUG)",
        ),
        (
            logging.DEBUG,
            "Django's sign-out of user max of organization t1 left its korva session valid: the "
            "session provider StackAuthProvider did not end it, so it stays valid until it expires",
        ),
    ]
    # Two sign-outs, two lines above DEBUG in all: the provider's and korva's, each once.
    assert [(r.name, r.levelno) for r in caplog.records if r.levelno > logging.DEBUG] == [
        ("korva.providers.stackauth.provider", logging.WARNING),
        ("korva.django._sign_in", logging.WARNING),
    ]
    # Truthful: the sessions do stand.
    for _, token in people:
        assert run_sync(provider.validate_session(token, "t1")) is not None


# What the store says when asked again after ending nothing: the session had ended already, it
# still stands, or the store cannot say.
AFTER_NOTHING_ENDED = {
    "ended already": (logging.DEBUG, "found its korva session ended already"),
    "still valid": (logging.WARNING, "left its korva session valid"),
    "cannot say": (logging.ERROR, "could not end its korva session"),
}


@memory_only
@pytest.mark.parametrize("after", list(AFTER_NOTHING_ENDED))
@pytest.mark.parametrize(
    "occasion", ["Django's sign-out", "A Django sign-in in place of the sign-in"]
)
def test_a_korva_session_the_provider_did_not_end_is_logged_as_it_stands(
    world, caplog, after, occasion
):
    """The unit: the session provider answered that it ended nothing."""
    user, token = a_user(world)
    level, words = AFTER_NOTHING_ENDED[after]
    if after == "ended already":
        assert run_sync(world.gateway.logout(token, world.org)).is_ok
    spy(world.provider, "revoke_session", returns=False)
    if after == "cannot say":
        spy(
            world.provider,
            "validate_session",
            raises=ProviderUnavailableError("Session store unavailable"),
        )
    sign_in = SignIn(token, world.org, user.id, "1")
    with caplog.at_level(logging.DEBUG, logger="korva.django"):
        _sign_in._end_korva_session(sign_in, RequestFactory().post("/"), occasion)
    (record,) = [r for r in caplog.records if "korva session" in r.getMessage()]
    assert (record.levelno, record.name) == (level, "korva.django._sign_in")
    assert record.getMessage().startswith(
        f"{occasion} of user {user.id} of organization {world.org} {words}"
    )
    assert token not in caplog.text
