"""A request whose Host Django refuses (one not in ALLOWED_HOSTS, or a malformed one) with a DPoP
credential: korva's DPoP check builds the proof's URL, where Django raises `DisallowedHost`.
That is Django's answer to a bad request, never an outage: the client gets Django's own 400,
logged as Django logs it, exactly as when `CommonMiddleware` refuses the Host before korva's
middleware runs. Through the README's MIDDLEWARE, the same without `CommonMiddleware`, and REST
framework's authentication alone; WSGI (the middleware's synchronous path) and ASGI."""

from __future__ import annotations

import logging

import pytest
from django.test import AsyncClient, Client, override_settings
from support.gateway_fakes import ORG, JwtSessionProvider
from support.readme import code_block

from korva.core.gateway import IAMGateway
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync
from korva.providers.dpop import StandaloneDPoPProvider

COMMON = "django.middleware.common.CommonMiddleware"
KORVA = "korva.django.middleware.KORVAAuthenticationMiddleware"
DPOP = {"Authorization": "DPoP junk", "DPoP": "a.b.c", "X-Organization-ID": ORG}


def readme_middleware() -> list[str]:
    wiring: dict = {}
    exec(code_block("python", "KORVAUserMiddleware"), wiring)
    return wiring["MIDDLEWARE"]


def without(*names: str) -> list[str]:
    return [m for m in readme_middleware() if m not in names]


# (the MIDDLEWARE, the view): korva's middleware before a plain view and a REST framework view,
# and REST framework's authentication class on its own.
WIRINGS = {
    "readme-plain": (readme_middleware, "/whoami/"),
    "readme-rest": (readme_middleware, "/api/documents/"),
    "no-common-plain": (lambda: without(COMMON), "/whoami/"),
    "no-common-rest": (lambda: without(COMMON), "/api/documents/"),
    "rest-framework-alone": (lambda: without(COMMON, KORVA), "/api/documents/"),
}
# (the Host, the ALLOWED_HOSTS that refuse it)
HOSTS = {"not-allowed": ("evil.example", ["testserver"]), "malformed": ("bad host", ["*"])}


@pytest.fixture
def gateway() -> None:
    """A gateway that checks DPoP proofs: a junk one is refused, once its URL is known."""
    sessions = JwtSessionProvider()
    set_iam_gateway(
        IAMGateway(
            auth_provider=sessions,
            user_store=sessions,
            session_provider=sessions,
            dpop_provider=StandaloneDPoPProvider(),
        )
    )


def send(server: str, path: str, host: str):  # noqa: ANN201
    """The answer to a GET of `path` with the DPoP credential and `host` as its one Host."""
    if server == "wsgi":
        return Client().get(path, headers={**DPOP, "Host": host})
    headers = [(b"host", host.encode())]
    headers += [(name.lower().encode(), value.encode()) for name, value in DPOP.items()]
    # The scope as a server hands it over: the client's generic request adds a Host of its own.
    return run_sync(AsyncClient().request(method="GET", path=path, headers=headers))


def answered(caplog, middleware: list[str], allowed: list[str], server, path, host):  # noqa: ANN001, ANN201
    """The status, the body and the lines logged at WARNING or above."""
    caplog.clear()
    with (
        override_settings(MIDDLEWARE=middleware, ALLOWED_HOSTS=allowed),
        caplog.at_level(logging.DEBUG),
    ):
        response = send(server, path, host)
    lines = [
        (r.name, r.levelno, r.getMessage()) for r in caplog.records if r.levelno >= logging.WARNING
    ]
    return response.status_code, response.content, lines


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize(("host", "allowed"), list(HOSTS.values()), ids=list(HOSTS))
@pytest.mark.parametrize(("middleware", "path"), list(WIRINGS.values()), ids=list(WIRINGS))
def test_a_refused_host_gets_djangos_own_400(
    gateway, caplog, server, host, allowed, middleware, path
):
    assert COMMON in readme_middleware()
    # What Django answers when its CommonMiddleware refuses the Host before korva's checks.
    refused_first = answered(caplog, [COMMON, *without(COMMON)], allowed, server, path, host)
    status, _, lines = refused_first
    assert status == 400
    # Django's own line (with a "Bad Request" warning after it on some versions), none of korva's.
    assert lines[0][:2] == ("django.security.DisallowedHost", logging.ERROR)
    assert all(name.startswith("django.") for name, _, _ in lines)
    assert answered(caplog, middleware(), allowed, server, path, host) == refused_first
