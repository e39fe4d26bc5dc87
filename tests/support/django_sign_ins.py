"""Sign-ins through the Django test project's login view, in process and over HTTP, and what a
session then sees of its user."""

from __future__ import annotations

from typing import Any

import httpx
from django.test import Client

from support.django_world import PASSWORD
from support.waiting import HANG_SECONDS

# What a request sees of its session: the sync view's user, the async view's permission.
Seen = tuple[str | None, bool]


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


def http_sign_in(base: str, form: dict[str, str], cookie: str = "sessionid") -> str:
    """The session cookie of a sign-in through the login view."""
    answer = httpx.post(f"{base}/login/", data=form, timeout=HANG_SECONDS)
    assert answer.status_code == 200, answer.text
    return answer.cookies[cookie]


def http_get(base: str, path: str, cookie: str) -> httpx.Response:
    """`path` asked with the session cookie `cookie`."""
    return httpx.get(base + path, headers={"Cookie": f"sessionid={cookie}"}, timeout=HANG_SECONDS)


def http_post(base: str, path: str, cookie: str) -> httpx.Response:
    return httpx.post(base + path, headers={"Cookie": f"sessionid={cookie}"}, timeout=HANG_SECONDS)
