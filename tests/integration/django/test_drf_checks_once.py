"""A REST framework view behind korva's middleware checks each credential once per request: its
authentication class takes the answer of the middleware's check of the same credential (a user,
a refusal, an outage) rather than asking the store again, through the WSGI and the ASGI handler.
Counted at the server: Keycloak's introspections, Stack Auth's token checks, the native store's
statements. A credential of the same kind that differs from the one the middleware checked is
checked anew."""

from __future__ import annotations

from collections.abc import Callable, Iterator

import pytest
from django.conf import settings
from django.test import override_settings
from django.urls import path
from rest_framework.response import Response
from rest_framework.views import APIView
from support.agent_reads import table_reads
from support.django_outage import answer
from support.keycloak_standin import (
    StandInKeycloak,
    break_keycloak,
    running_standin,
    standin_config,
)
from support.stackauth_standin import StackAuthState, break_stackauth
from support.standin_http import StandInServer

from korva.core.gateway import IAMGateway
from korva.django import set_iam_gateway
from korva.django.drf import (
    HasAgentScope,
    HasAPIKeyScope,
    IsKORVAAuthenticated,
    KORVAAgentAuthentication,
    KORVAAPIKeyAuthentication,
    KORVAAuthentication,
)
from korva.django.utils import run_sync
from korva.providers.keycloak.provider import KeycloakProvider

from .project.middleware import REWRITES


class _Session(APIView):
    authentication_classes = [KORVAAuthentication]
    permission_classes = [IsKORVAAuthenticated]

    def get(self, request):  # noqa: ANN001, ANN201
        return Response({"user": request.user.id})


class _Key(APIView):
    authentication_classes = [KORVAAPIKeyAuthentication]
    permission_classes = [HasAPIKeyScope.with_scope("report:read")]

    def get(self, request):  # noqa: ANN001, ANN201
        return Response({"key": request.korva_api_key_identity.api_key_id})


class _Agent(APIView):
    authentication_classes = [KORVAAgentAuthentication]
    permission_classes = [HasAgentScope.with_scope("mail:read")]

    def get(self, request):  # noqa: ANN001, ANN201
        return Response({"agent": request.user.id})


urlpatterns = [
    path("api/session/", _Session.as_view()),
    path("api/key/", _Key.as_view()),
    path("api/agent/", _Agent.as_view()),
]

SERVERS = ["wsgi", "asgi"]
UNAVAILABLE = (503, {"detail": "Service temporarily unavailable."})
INTROSPECT = f"/realms/{StandInKeycloak.realm}/protocol/openid-connect/token/introspect"
TOKEN_CHECK = ("GET", "/api/v1/users/me")


def _headers(token: str, org: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}", "X-Organization-ID": org}


def _assert_answer(response, state: str, user: str) -> None:  # noqa: ANN001
    if state == "accepted":
        assert (response.status_code, response.json()) == (200, {"user": user})
    elif state == "refused":
        assert response.status_code == 401
    else:
        assert (response.status_code, response.json()) == UNAVAILABLE
        assert "WWW-Authenticate" not in response.headers


# -- Keycloak -------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def _keycloak() -> Iterator[StandInKeycloak]:
    with running_standin() as standin:
        yield standin


@pytest.fixture
def keycloak(_keycloak: StandInKeycloak) -> Iterator[StandInKeycloak]:
    _keycloak.reset()
    _keycloak.add_user("u1")
    _keycloak.tokens["tok-u1"] = {"sub": "u1"}
    providers: list[KeycloakProvider] = []
    _keycloak.serve = lambda **changes: providers.append(  # type: ignore[attr-defined]
        _register_keycloak(_keycloak, changes)
    )
    try:
        yield _keycloak
    finally:
        for provider in providers:
            run_sync(provider.close())


def _register_keycloak(kc: StandInKeycloak, changes: dict) -> KeycloakProvider:
    provider = KeycloakProvider(standin_config(kc.url, kc.realm, **changes))
    set_iam_gateway(IAMGateway(user_store=provider, session_provider=provider))
    return provider


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("state", ["accepted", "refused", "timeout"])
@override_settings(ROOT_URLCONF=__name__)
def test_keycloak_introspects_a_token_once_per_request(
    keycloak: StandInKeycloak, state: str, server: str
) -> None:
    changes = (
        break_keycloak(keycloak, "timeout", [("POST", INTROSPECT)]) if state == "timeout" else {}
    )
    keycloak.serve(**changes)  # type: ignore[attr-defined]
    token = "tok-unknown" if state == "refused" else "tok-u1"
    _assert_answer(answer(server, "/api/session/", _headers(token, "org-1")), state, "u1")
    assert len(keycloak.requests("POST", INTROSPECT)) == 1


# -- Stack Auth -----------------------------------------------------------------------------------


@pytest.fixture
def stack(
    stack_auth: tuple[StandInServer, StackAuthState], serve_stack_auth: Callable[..., None]
) -> StandInServer:
    server, state = stack_auth
    state.add_team({"id": "t1", "display_name": "Docs"}, ["u1"])
    state.add_user(
        {"id": "u1", "primary_email": "u1@example.com", "selected_team_id": "t1"}, token="tok-u1"
    )
    server.serve = serve_stack_auth  # type: ignore[attr-defined]
    return server


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("state", ["accepted", "refused", "timeout"])
@override_settings(ROOT_URLCONF=__name__)
def test_stack_auth_checks_a_token_once_per_request(
    stack: StandInServer, state: str, server: str
) -> None:
    changes = break_stackauth(stack, "timeout", [TOKEN_CHECK]) if state == "timeout" else {}
    stack.serve(**changes)  # type: ignore[attr-defined]
    token = "tok-unknown" if state == "refused" else "tok-u1"
    _assert_answer(answer(server, "/api/session/", _headers(token, "t1")), state, "u1")
    assert len(stack.requests(*TOKEN_CHECK)) == 1
    permission_listings = stack.requests("GET", "/api/v1/team-permissions")
    assert len(permission_listings) == (1 if state == "accepted" else 0)


# -- the native store -----------------------------------------------------------------------------


def _reads(world, table: str, request) -> tuple[int, object]:  # noqa: ANN001
    with table_reads(world.provider, table) as reads:
        response = request()
    return len(reads), response


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("state", ["accepted", "refused"])
@pytest.mark.parametrize("world", ["native"], indirect=True)
@override_settings(ROOT_URLCONF=__name__)
def test_the_native_store_reads_a_session_once_per_request(world, state: str, server: str):
    user, token = world.user()
    if state == "refused":
        assert run_sync(world.gateway.logout(token, world.org)).is_ok
    one_check, _ = _reads(
        world, "sessions", lambda: run_sync(world.gateway.validate_session(token, world.org))
    )
    assert one_check >= 1
    reads, response = _reads(
        world, "sessions", lambda: answer(server, "/api/session/", _headers(token, world.org))
    )
    _assert_answer(response, state, user.id)
    assert reads == one_check


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("state", ["accepted", "refused"])
@pytest.mark.parametrize("world", ["native"], indirect=True)
@override_settings(ROOT_URLCONF=__name__)
def test_the_native_store_reads_an_api_key_once_per_request(world, state: str, server: str):
    set_iam_gateway(world.keyed_gateway)
    key_id, key = world.api_key(["report:read"])
    if state == "refused":
        assert run_sync(world.provider.revoke_api_key(key_id, world.org))
    one_check, _ = _reads(world, "api_keys", lambda: run_sync(world.provider.validate_api_key(key)))
    assert one_check >= 1
    reads, response = _reads(
        world, "api_keys", lambda: answer(server, "/api/key/", {"X-API-Key": key})
    )
    if state == "accepted":
        assert (response.status_code, response.json()) == (200, {"key": key_id})
    else:
        assert response.status_code == 401
    assert reads == one_check


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("state", ["active", "suspended"])
@pytest.mark.parametrize("world", ["native"], indirect=True)
@override_settings(ROOT_URLCONF=__name__)
def test_the_native_store_reads_a_delegation_once_per_request(world, state: str, server: str):
    set_iam_gateway(world.keyed_gateway)
    owner, session = world.user()
    agent_id, token = world.agent_token(owner, session, ["mail:read"], status=state)
    reads, response = _reads(
        world, "agents", lambda: answer(server, "/api/agent/", {"X-Delegation-Token": token})
    )
    if state == "active":
        assert (response.status_code, response.json()) == (200, {"agent": agent_id})
    else:
        assert (response.status_code, response.json()) == (
            401,
            {"detail": f"Invalid delegation token: Agent '{agent_id}' is suspended."},
        )
    assert reads == 1


# -- another credential of the same kind ----------------------------------------------------------

# The view that reads each kind of credential.
REWRITTEN = {
    "session token": "/api/session/",
    "organization": "/api/session/",
    "API key": "/api/key/",
    "delegation token": "/api/agent/",
}


def _rewritten(world, kind: str) -> tuple[dict[str, str], tuple[int, object]]:  # noqa: ANN001
    """The headers of a request whose credential of `kind` a project's middleware changes after
    korva's, and the answer the view gives for the credential it reads."""
    if kind in ("session token", "organization"):
        _, token = world.user()
        if kind == "organization":
            other = {"X-Then-X-Organization-ID": "another-org"}
            return {**_headers(token, world.org), **other}, (401, None)
        second, then = world.user()
        return {**_headers(token, world.org), "X-Then-Authorization": f"Bearer {then}"}, (
            200,
            {"user": second.id},
        )
    if kind == "API key":
        _, key = world.api_key(["report:read"])
        second, then = world.api_key(["report:read"])
        return {"X-API-Key": key, "X-Then-X-API-Key": then}, (200, {"key": second})
    owner, session = world.user()
    _, token = world.agent_token(owner, session, ["mail:read"])
    second, then = world.agent_token(owner, session, ["mail:read"])
    return {"X-Delegation-Token": token, "X-Then-X-Delegation-Token": then}, (
        200,
        {"agent": second},
    )


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("kind", list(REWRITTEN))
@pytest.mark.parametrize("world", ["memory"], indirect=True)
def test_another_credential_of_the_same_kind_is_checked_anew(world, kind: str, server: str):
    """The middleware's answer stands for the very credential it checked: a view that reads
    another one of the same kind (another token, another organization, another key) has that
    one checked, never the answer for the first."""
    headers, (status, body) = _rewritten(world, kind)
    with override_settings(ROOT_URLCONF=__name__, MIDDLEWARE=[*settings.MIDDLEWARE, REWRITES]):
        response = answer(server, REWRITTEN[kind], headers)
    assert response.status_code == status
    if body is not None:
        assert response.json() == body
