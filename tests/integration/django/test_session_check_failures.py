"""A check of a Django session's korva session that fails unexpectedly judged nothing, whatever
the provider: the request is answered as an outage (503), and the browser stays signed in."""

from __future__ import annotations

import pytest
from django.test import AsyncClient
from support.django_sign_ins import a_user, client_signed_in, sign_in_form
from support.django_world import MemoryWorld

from korva.django.utils import run_sync


def _break_the_check(world, monkeypatch, where: str) -> None:
    def broken(*args, **kwargs):
        raise RuntimeError("a fault of the check itself")

    if where == "around the gateway":
        # Met by the backend itself, not answered by the gateway.
        from korva.django.backends import KORVABackend

        monkeypatch.setattr(KORVABackend, "_validate", staticmethod(broken))
    elif isinstance(world, MemoryWorld):
        monkeypatch.setattr(world.provider, "validate_session", broken)
    else:
        # Inside the native provider's check, after its statement.
        monkeypatch.setattr(world.provider, "_is_session_valid", broken)


@pytest.mark.parametrize("where", ["in the provider", "around the gateway"])
@pytest.mark.parametrize("asks", ["request.user", "await request.auser()"])
def test_an_unexpected_failure_of_the_check_signs_nobody_out(world, monkeypatch, asks, where):
    user, token = a_user(world)
    client = client_signed_in(sign_in_form(world, user, token, "token"))

    def who():
        if asks == "request.user":
            return client.get("/whoami/")
        # The session cookie, asked for by an async view that awaits its user.
        copy = AsyncClient()
        copy.cookies["sessionid"] = client.cookies["sessionid"].value
        return run_sync(copy.get("/acan/doc:read/"))

    signed_in = who()
    assert signed_in.status_code == 200, signed_in.content
    assert signed_in.json().get("django_user") or signed_in.json().get("allowed")

    _break_the_check(world, monkeypatch, where)
    failed = who()
    monkeypatch.undo()
    assert failed.status_code == 503, failed.content
    assert failed.json()["error"] == "provider_unavailable"

    after = who()
    assert after.status_code == 200 and after.json() == signed_in.json()
    assert client.get("/whoami/").json()["django_user"] is not None
