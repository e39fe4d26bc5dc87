"""A Django session signed in through korva (the login view's `authenticate()` and `login()`)
ends with the korva session of its sign-in: a password change, reset or set, a sign-out
everywhere, the logout of the token it was made from and the session's expiry sign it out,
through the test client and on two uvicorn workers, in synchronous views (`get_user`) and
asynchronous ones (`aget_user`), signed in by `login()` or `alogin()`. The token is kept sealed;
a session that keeps none is judged as before (while its identity is active); Django's own password change still signs the account's
sessions out."""

from __future__ import annotations

import json
from collections.abc import Callable, Iterator
from datetime import UTC, datetime
from importlib import import_module
from typing import Any

import httpx
import pytest
from django.conf import settings
from django.contrib.auth import get_user_model
from django.test import AsyncClient, Client, override_settings
from sqlalchemy import update
from support.django_sign_ins import (
    Seen,
    client_signed_in,
    http_sign_in,
    seen_by,
    sign_in_form,
    signed_in,
)
from support.django_world import PASSWORD, MemoryWorld
from support.waiting import HANG_SECONDS

from korva.core.types.inputs import UserUpdateInput
from korva.django._sign_in import SESSION_KEY, SignIn, _cipher, opened, seal
from korva.django.utils import run_sync
from korva.providers.native.models import SessionModel

from .worker import worker

NEW_PASSWORD = "Another-Horse-Battery-7"


def ending(world, user, token: str, how: str) -> None:
    """End the korva sessions `how` names, as an application of the native provider would."""
    if how == "change_password":
        run_sync(world.provider.change_password(user.id, NEW_PASSWORD, PASSWORD))
    elif how == "admin_reset_password":
        run_sync(world.provider.admin_reset_password(user.id, NEW_PASSWORD))
    elif how == "set_user_password":
        assert run_sync(world.gateway.set_user_password(user.id, NEW_PASSWORD, world.org)).is_ok
    elif how == "revoke_all_sessions":
        assert run_sync(world.provider.revoke_all_sessions(user.id, world.org)) > 0
    else:
        assert run_sync(world.gateway.logout(token, world.org)).is_ok


# (how the session signed in, what ends it); a password sign-in's korva session has no token
# that anyone but the Django session holds, so nobody logs it out.
CASES = [
    (sign_in, how)
    for sign_in in ("password", "token")
    for how in (
        "change_password",
        "admin_reset_password",
        "set_user_password",
        "revoke_all_sessions",
        "logout",
    )
    if (sign_in, how) != ("password", "logout")
]


def bystander(world, user, how: str) -> tuple[Any, str]:
    """A sign-in the ending leaves alone: for a logout, another korva session of the same
    user; else another user's."""
    if how == "logout":
        return user, run_sync(world.provider.create_session(user, world.org)).access_token
    return world.user(permissions=["doc:read"])


# ------------------------------------------------------------------ through the test client


@pytest.mark.parametrize(("sign_in", "how"), CASES)
def test_a_django_session_ends_with_its_korva_session(native, sign_in, how):
    world = native
    user, token = world.user(permissions=["doc:read"])
    form = sign_in_form(world, user, token, how=sign_in)
    # One session asked by a synchronous view first, one by an asynchronous view first.
    sync_first, async_first = client_signed_in(form), client_signed_in(form)
    other_user, other_token = bystander(world, user, how)
    other = client_signed_in(sign_in_form(world, other_user, other_token, "token"))
    assert all(signed_in(seen_by(c)) for c in (sync_first, async_first, other))

    ending(world, user, token, how)
    assert sync_first.get("/whoami/").json()["django_user"] is None
    assert async_first.get("/acan/doc:read/").json()["allowed"] is False
    for client in (sync_first, async_first):
        # Flushed: the cookie is dropped.
        assert client.cookies["sessionid"].value == ""
        assert seen_by(client) == (None, False)
    assert seen_by(other)[1] is True


async def expire(world, user) -> None:
    """Let the user's korva sessions reach the end of their lifetime."""
    past = datetime(2000, 1, 1)
    if isinstance(world, MemoryWorld):
        for session in world.provider.sessions.values():
            if session.user_id == user.id:
                session.expires_at = past.replace(tzinfo=UTC)
        return
    async with world.provider._session_factory() as session:
        await session.execute(
            update(SessionModel).where(SessionModel.user_id == user.id).values(expires_at=past)
        )
        await session.commit()


@pytest.mark.parametrize("sign_in", ["password", "token"])
def test_a_django_session_ends_when_its_korva_session_expires(world, sign_in):
    user, token = world.user(permissions=["doc:read"])
    if isinstance(world, MemoryWorld):  # its users have no password of their own
        run_sync(world.provider.set_user_password(user.id, PASSWORD, world.org))
    client = client_signed_in(sign_in_form(world, user, token, sign_in))
    assert signed_in(seen_by(client))
    run_sync(expire(world, user))
    assert seen_by(client) == (None, False)


def test_an_asynchronous_sign_in_keeps_its_korva_session(world):
    """`aauthenticate()` and `alogin()` in a coroutine view, under the ASGI handler."""
    user, token = world.user(permissions=["doc:read"])
    client = AsyncClient()
    form = sign_in_form(world, user, token, "token")
    assert run_sync(client.post("/alogin/", form)).status_code == 200

    def seen() -> Seen:
        return (
            run_sync(client.get("/whoami/")).json()["django_user"],
            run_sync(client.get("/acan/doc:read/")).json()["allowed"],
        )

    assert signed_in(seen())
    ending(world, user, token, "logout")
    assert seen() == (None, False)


SESSION_ENGINES = [
    "django.contrib.sessions.backends.db",
    "django.contrib.sessions.backends.signed_cookies",
]


def stored_session(client: Client) -> dict[str, Any]:
    engine = import_module(settings.SESSION_ENGINE)
    return engine.SessionStore(session_key=client.cookies["sessionid"].value).load()


@pytest.mark.parametrize("engine", SESSION_ENGINES)
def test_the_session_keeps_its_korva_session_sealed(world, engine):
    """Neither the session store nor a cookie-based session shows the token; a cookie replayed
    after the token's logout is signed out all the same."""
    user, token = world.user(permissions=["doc:read"])
    with override_settings(SESSION_ENGINE=engine):
        client = client_signed_in(sign_in_form(world, user, token, "token"))
        stored = stored_session(client)
        assert SESSION_KEY in stored and token not in json.dumps(stored)
        cookie = client.cookies["sessionid"].value
        assert token not in cookie
        assert signed_in(seen_by(client))

        ending(world, user, token, "logout")
        replayed = Client()
        replayed.cookies["sessionid"] = cookie
        assert seen_by(replayed) == (None, False)


def forget_sign_in(client: Client) -> None:
    """What a session signed in before sessions kept their korva session looks like."""
    session = client.session
    del session[SESSION_KEY]
    session.save()


def force_login(client: Client) -> None:
    client.force_login(get_user_model().objects.get(), backend="korva.django.backends.KORVABackend")


@pytest.mark.parametrize("keeps_none", [forget_sign_in, force_login], ids=["earlier", "forced"])
def test_a_session_that_keeps_no_korva_session_is_judged_as_before(world, keeps_none):
    """Signed in by an earlier korva, or by `force_login()`: it stands while its identity is
    active, as sessions did before they kept their korva session."""
    user, token = world.user(permissions=["doc:read"])
    client = client_signed_in(sign_in_form(world, user, token, "token"))
    keeps_none(client)
    assert SESSION_KEY not in client.session
    assert signed_in(seen_by(client))
    update = UserUpdateInput(is_active=False)
    assert run_sync(world.gateway.update_user(user.id, update, world.org)).is_ok
    assert seen_by(client) == (None, False)


@pytest.mark.parametrize("engine", SESSION_ENGINES)
def test_a_rotation_of_the_secret_key_keeps_its_users_signed_in(world, engine):
    """While the old key is a fallback, every session stands, and one active then has its
    record sealed again under the new key: it stands after the fallback is dropped, as
    Django's own session does. One idle until then is signed out, as Django signs it out."""
    user, token = world.user(permissions=["doc:read"])
    old, new = settings.SECRET_KEY, "rotated-" + "k" * 50
    with override_settings(SESSION_ENGINE=engine):
        active, idle = (client_signed_in(sign_in_form(world, user, token, "token")) for _ in "ai")
        with override_settings(SECRET_KEY=new, SECRET_KEY_FALLBACKS=[old]):
            assert signed_in(seen_by(active))
            assert opened(stored_session(active)[SESSION_KEY])[1] is False  # sealed again
        with override_settings(SECRET_KEY=new):
            assert signed_in(seen_by(active))
            assert seen_by(idle) == (None, False)


def test_a_record_sealed_under_a_fallback_key_is_told_apart(world):
    sign_in = SignIn("token", world.org, "korva-id", "7")
    old, new = settings.SECRET_KEY, "rotated-" + "k" * 50
    record = seal(sign_in)
    assert opened(record) == (sign_in, False)
    with override_settings(SECRET_KEY=new, SECRET_KEY_FALLBACKS=[old]):
        assert opened(record) == (sign_in, True)
        assert opened(seal(sign_in)) == (sign_in, False)
    with override_settings(SECRET_KEY=new):
        assert opened(record) is None
    # A record of three fields, as an earlier build sealed it, is none of this build's.
    earlier = _cipher(old).seal(json.dumps(["token", world.org, "korva-id"]))
    assert opened(earlier) is None


def test_a_password_change_through_django_still_signs_out(world):
    """An account with a local password of its own, signed in through korva: Django's own
    check of the session ends its sessions when that password changes."""
    account = get_user_model().objects.create_user("ada", "ada@example.com", "local password")
    user, token = world.user(permissions=["doc:read"], email="ada@example.com")
    client = client_signed_in(sign_in_form(world, user, token, "token"))
    assert signed_in(seen_by(client))
    account.refresh_from_db()
    account.set_password("new local password")
    account.save()
    assert seen_by(client) == (None, False)


# ------------------------------------------------------------------ over HTTP, two workers


@pytest.fixture(scope="module")
def workers(native_world, pg_url) -> Iterator[list[str]]:
    """Two uvicorn workers of the project on the same databases."""
    with worker("asgi", pg_url, native_world.database_url) as first:
        with worker("asgi", pg_url, native_world.database_url) as second:
            yield [first, second]


def http_seen(base: str, cookie: str, path: str) -> Any:
    answer = httpx.get(base + path, headers={"Cookie": f"sessionid={cookie}"}, timeout=HANG_SECONDS)
    assert answer.status_code == 200, answer.text
    return answer.json()


def http_user(base: str, cookie: str) -> str | None:
    return http_seen(base, cookie, "/whoami/")["django_user"]


def http_allowed(base: str, cookie: str) -> bool:
    return http_seen(base, cookie, "/acan/doc:read/")["allowed"]


@pytest.mark.parametrize(("sign_in", "how"), CASES)
def test_over_http_a_session_ends_on_every_worker(native, workers, sign_in, how):
    world = native
    first, second = workers
    user, token = world.user(permissions=["doc:read"])
    form = sign_in_form(world, user, token, how=sign_in)
    signed_in_on_first, signed_in_on_second = http_sign_in(first, form), http_sign_in(second, form)
    other_user, other_token = bystander(world, user, how)
    other = http_sign_in(first, sign_in_form(world, other_user, other_token, "token"))
    asks: list[Callable[[str, str], Any]] = [http_user, http_allowed]
    # Each session is known to both workers.
    for cookie in (signed_in_on_first, signed_in_on_second, other):
        assert all(ask(base, cookie) for base in workers for ask in asks)

    ending(world, user, token, how)
    # Each worker finds it ended: one in a synchronous view, the other in an asynchronous one.
    assert http_user(second, signed_in_on_first) is None
    assert http_allowed(first, signed_in_on_second) is False
    for cookie in (signed_in_on_first, signed_in_on_second):
        assert [ask(base, cookie) for base in workers for ask in asks] == [None, False] * 2
    assert all(ask(base, other) for base in workers for ask in asks)
