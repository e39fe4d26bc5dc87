"""A check of a Django session's korva session that fails unexpectedly in the native provider
judged nothing: the request is answered as an outage (503), and the browser stays signed in."""

from __future__ import annotations

import pytest
from django.test import AsyncClient
from support.django_sign_ins import client_signed_in, sign_in_form

from korva.django.utils import run_sync


@pytest.mark.parametrize("asks", ["request.user", "await request.auser()"])
def test_an_unexpected_failure_of_the_check_signs_nobody_out(native, monkeypatch, asks):
    user, token = native.user(permissions=["doc:read"])
    client = client_signed_in(sign_in_form(native, user, token, "token"))

    def who(client_of_view):
        if asks == "request.user":
            return client_of_view.get("/whoami/")
        # The session cookie, asked for by an async view that awaits its user.
        copy = AsyncClient()
        copy.cookies["sessionid"] = client.cookies["sessionid"].value
        return run_sync(copy.get("/acan/doc:read/"))

    signed_in = who(client)
    assert signed_in.status_code == 200, signed_in.content
    assert signed_in.json().get("django_user") or signed_in.json().get("allowed")

    def broken(session_row):
        raise RuntimeError("a fault of the check itself")

    monkeypatch.setattr(native.provider, "_is_session_valid", broken)
    failed = who(client)
    monkeypatch.undo()
    assert failed.status_code == 503, failed.content
    assert failed.json()["error"] == "provider_unavailable"

    after = who(client)
    assert after.status_code == 200 and after.json() == signed_in.json()
    assert client.get("/whoami/").json()["django_user"] is not None
