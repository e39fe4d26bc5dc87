"""Django views guarded by korva's permission decorator over a Keycloak gateway while Keycloak
fails: a permission, a session token or a DPoP-bound token's binding Keycloak could not check is
answered 503 with no challenge, through the WSGI and the ASGI handler and by REST framework; a
token, binding or permission Keycloak refused keeps its 401 or 403."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from django.test import override_settings
from support.django_outage import answer
from support.keycloak_standin import (
    StandInKeycloak,
    break_binding_check,
    break_keycloak,
    running_standin,
    standin_config,
)
from support.waiting import HANG_SECONDS

from korva.client.dpop import DPoPClient
from korva.core.gateway import IAMGateway
from korva.core.types.dpop import DPoPConfig
from korva.django import set_iam_gateway
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.dpop import KeycloakDPoPProvider
from korva.providers.keycloak.provider import KeycloakProvider

ADMIN = "/admin/realms/korva-test"
INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"
USER_READS = [
    ("GET", f"{ADMIN}/users/u1"),
    ("GET", f"{ADMIN}/users/u1/role-mappings/realm/composite"),
]
DJANGO = {"error": "provider_unavailable", "message": "Service temporarily unavailable."}
# korva_login_required and require_permission on a plain view; require_permission on a coroutine.
VIEWS = ["/doc/intro/", "/adoc/intro/"]
SERVERS = ["wsgi", "asgi"]


@pytest.fixture(scope="module")
def _standin() -> Iterator[StandInKeycloak]:
    with running_standin() as standin:
        yield standin


@pytest.fixture
def kc(_standin: StandInKeycloak) -> StandInKeycloak:
    _standin.reset()
    # The tokens carry no role: only Keycloak's Admin interface grants "doc:read".
    _standin.add_user("u1", roles=("doc:read",))
    _standin.add_user("u2", roles=("member",))
    _standin.tokens["reader"] = {"sub": "u1"}
    _standin.tokens["member"] = {"sub": "u2"}
    return _standin


def realm_config(kc: StandInKeycloak, **changes: object) -> KeycloakConfig:
    return standin_config(kc.url, kc.realm, timeout=HANG_SECONDS).model_copy(update=changes)


def serve(kc: StandInKeycloak, **changes: object) -> None:
    provider = KeycloakProvider(realm_config(kc, **changes))
    set_iam_gateway(IAMGateway(user_store=provider, session_provider=provider))


def serve_dpop(kc: StandInKeycloak, **dpop_changes: object) -> None:
    """Sessions checked by a KeycloakProvider, their binding by a KeycloakDPoPProvider whose
    configuration takes `dpop_changes`."""
    provider = KeycloakProvider(realm_config(kc))
    dpop = KeycloakDPoPProvider(realm_config(kc, **dpop_changes), DPoPConfig(nonce_enabled=False))
    set_iam_gateway(IAMGateway(user_store=provider, session_provider=provider, dpop_provider=dpop))


def headers(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}", "X-Organization-ID": "org-1"}


def assert_outage(response) -> None:  # noqa: ANN001
    assert (response.status_code, response.json()) == (503, DJANGO)
    assert "WWW-Authenticate" not in response.headers


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("path", VIEWS)
@pytest.mark.parametrize("outage", ["503", "admin token", "timeout"])
def test_a_permission_keycloak_could_not_check_is_an_outage(
    kc: StandInKeycloak, outage: str, path: str, server: str
) -> None:
    serve(kc, **break_keycloak(kc, outage, USER_READS))
    assert_outage(answer(server, path, headers("reader")))


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("path", VIEWS)
@pytest.mark.parametrize("outage", ["503", "closed port", "timeout"])
def test_a_session_keycloak_could_not_check_is_an_outage(
    kc: StandInKeycloak, outage: str, path: str, server: str
) -> None:
    serve(kc, **break_keycloak(kc, outage, [("POST", INTROSPECT)]))
    assert_outage(answer(server, path, headers("reader")))


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("path", VIEWS)
def test_what_keycloak_refuses_keeps_its_answer(kc: StandInKeycloak, path: str, server: str):
    serve(kc)
    assert answer(server, path, headers("expired")).status_code == 401
    assert answer(server, path, headers("member")).status_code == 403
    allowed = answer(server, path, headers("reader"))
    assert (allowed.status_code, allowed.json()) == (200, {"slug": "intro", "user": "u1"})


DPOP_VIEWS = [*VIEWS, "/api/documents/"]
WITHOUT_KORVA_MIDDLEWARE = [
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
]
DRF_UNAVAILABLE = {"detail": "Service temporarily unavailable."}


def dpop_headers(holder: DPoPClient, token: str, path: str) -> dict[str, str]:
    proof = holder.create_proof("GET", f"http://testserver{path}", token)
    return {"Authorization": f"DPoP {token}", "DPoP": proof, "X-Organization-ID": "org-1"}


def bind(kc: StandInKeycloak, holder: DPoPClient) -> None:
    kc.tokens["bound"] = {"sub": "u1", "cnf": {"jkt": holder.jwk_thumbprint}}


def assert_dpop_outage(response, path: str) -> None:  # noqa: ANN001
    if path.startswith("/api/"):
        assert (response.status_code, response.json()) == (503, DRF_UNAVAILABLE)
        assert "WWW-Authenticate" not in response.headers
    else:
        assert_outage(response)


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("path", DPOP_VIEWS)
@pytest.mark.parametrize("outage", ["503", "closed port", "timeout"])
def test_a_binding_keycloak_could_not_check_is_an_outage(
    kc: StandInKeycloak, outage: str, path: str, server: str
) -> None:
    holder = DPoPClient()
    bind(kc, holder)
    serve_dpop(kc, **break_binding_check(kc, outage, "bound"))
    assert_dpop_outage(answer(server, path, dpop_headers(holder, "bound", path)), path)


@pytest.mark.parametrize("outage", ["503", "closed port"])
@override_settings(MIDDLEWARE=WITHOUT_KORVA_MIDDLEWARE)
def test_rest_framework_alone_answers_a_binding_it_could_not_check_as_an_outage(
    kc: StandInKeycloak, outage: str
) -> None:
    holder, path = DPoPClient(), "/api/documents/"
    bind(kc, holder)
    serve_dpop(kc, **break_binding_check(kc, outage, "bound"))
    assert_dpop_outage(answer("wsgi", path, dpop_headers(holder, "bound", path)), path)


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("path", DPOP_VIEWS)
def test_a_binding_keycloak_judged_keeps_its_answer(
    kc: StandInKeycloak, path: str, server: str
) -> None:
    holder = DPoPClient()
    bind(kc, holder)
    serve_dpop(kc)
    allowed = answer(server, path, dpop_headers(holder, "bound", path))
    assert allowed.status_code == 200
    assert allowed.json()["user"] == "u1"
    stolen = answer(server, path, dpop_headers(DPoPClient(), "bound", path))
    assert stolen.status_code == 401


# A record Keycloak answered that korva cannot read is Keycloak's fault too: the claims of the
# token's introspection, or the user the permission check reads.
UNREADABLE = [
    pytest.param(
        ("POST", INTROSPECT), {"active": True, "sub": "u1", "realm_access": "admin"}, id="claims"
    ),
    pytest.param(USER_READS[0], {"id": "u1", "attributes": {"organization_id": "u"}}, id="user"),
]


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("path", DPOP_VIEWS)
@pytest.mark.parametrize(("read", "record"), UNREADABLE)
def test_a_record_korva_cannot_read_is_an_outage(
    kc: StandInKeycloak, read: tuple[str, str], record: dict, path: str, server: str
) -> None:
    kc.script(*read, 200, record, times=None)
    serve(kc)
    response = answer(server, path, headers("reader"))
    expected = DRF_UNAVAILABLE if path.startswith("/api/") else DJANGO
    assert (response.status_code, response.json()) == (503, expected)
    assert "WWW-Authenticate" not in response.headers
    assert kc.requests(*read)
