"""Sign-ins through the Django test project's login view, in process and over HTTP, and what a
session then sees of its user."""

from __future__ import annotations

from typing import Any

import httpx
from django.test import Client

from korva.django.utils import run_sync
from support.django_world import PASSWORD, MemoryWorld
from support.waiting import HANG_SECONDS

# What a request sees of its session: the sync view's user, the async view's permission.
Seen = tuple[str | None, bool]

# The session engines a sign-in and a sign-out are tried with.
SESSION_ENGINES = [
    "django.contrib.sessions.backends.db",
    "django.contrib.sessions.backends.signed_cookies",
]


def a_user(world: Any) -> tuple[Any, str]:
    """A user who may read documents, with a password and the token of a korva session."""
    user, token = world.user(permissions=["doc:read"])
    if isinstance(world, MemoryWorld):  # its users have no password of their own
        run_sync(world.provider.set_user_password(user.id, PASSWORD, world.org))
    return user, token


def korva_session_valid(world: Any, token: str) -> bool:
    return bool(run_sync(world.gateway.validate_session(token, world.org)).is_ok)


def copy_of(client: Client) -> Client:
    """Another client holding the session cookie as it is now."""
    copy = Client()
    copy.cookies["sessionid"] = client.cookies["sessionid"].value
    return copy


def sign_in_form(world: Any, user: Any, token: str, how: str) -> dict[str, str]:
    """The login view's form: the user's password, or the token of a korva session."""
    if how == "password":
        return {"username": user.email, "password": PASSWORD, "organization_id": world.org}
    return {"token": token, "organization_id": world.org}


def client_signed_in(form: dict[str, str]) -> Client:
    client = Client()
    answer = client.post("/login/", form)
    assert answer.status_code == 200, answer.content
    return client


def seen_by(client: Client) -> Seen:
    return (
        client.get("/whoami/").json()["django_user"],
        client.get("/acan/doc:read/").json()["allowed"],
    )


def signed_in(seen: Seen) -> bool:
    return seen[0] is not None and seen[1] is True


def http_sign_in(
    base: str, form: dict[str, str], cookie: str = "sessionid", session: str | None = None
) -> str:
    """The session cookie of a sign-in through the login view (in the session whose cookie is
    `session`, when given)."""
    headers = {"Cookie": f"{cookie}={session}"} if session is not None else {}
    answer = httpx.post(f"{base}/login/", data=form, headers=headers, timeout=HANG_SECONDS)
    assert answer.status_code == 200, answer.text
    return answer.cookies[cookie]


def http_get(base: str, path: str, cookie: str) -> httpx.Response:
    """`path` asked with the session cookie `cookie`."""
    return httpx.get(base + path, headers={"Cookie": f"sessionid={cookie}"}, timeout=HANG_SECONDS)


def http_post(base: str, path: str, cookie: str) -> httpx.Response:
    return httpx.post(base + path, headers={"Cookie": f"sessionid={cookie}"}, timeout=HANG_SECONDS)


def assert_restored_over_http(world: Any, base: str, how: str) -> None:
    """A user signed in over HTTP through the login view (by `how`) is restored in the sync and
    in the async private view, the project's own middleware seeing the same user first."""
    user, token = world.user(permissions=["doc:read"])
    cookie = http_sign_in(base, sign_in_form(world, user, token, how))
    for view in ("/private/", "/aprivate/"):
        answer = http_get(base, view, cookie)
        assert answer.status_code == 200, (view, answer.status_code, answer.text)
        assert answer.json()["seen_first"] == answer.json()["user"]
