"""Django views guarded by korva's permission decorator over a Keycloak gateway while Keycloak
fails: a permission or a session token Keycloak could not check is answered 503 with no
challenge, through the WSGI and the ASGI handler; a token or permission Keycloak refused keeps
its 401 or 403."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from support.django_outage import answer
from support.keycloak_standin import (
    ADMIN_PASSWORD,
    ADMIN_USERNAME,
    CLIENT_ID,
    CLIENT_SECRET,
    StandInKeycloak,
    break_keycloak,
)

from korva.core.gateway import IAMGateway
from korva.django import set_iam_gateway
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider

ADMIN = "/admin/realms/korva-test"
INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"
USER_READS = [("GET", f"{ADMIN}/users/u1"), ("GET", f"{ADMIN}/users/u1/role-mappings/realm")]
DJANGO = {"error": "provider_unavailable", "message": "Service temporarily unavailable."}
# korva_login_required and require_permission on a plain view; require_permission on a coroutine.
VIEWS = ["/doc/intro/", "/adoc/intro/"]
SERVERS = ["wsgi", "asgi"]


@pytest.fixture(scope="module")
def _standin() -> Iterator[StandInKeycloak]:
    standin = StandInKeycloak()
    standin.start()
    try:
        yield standin
    finally:
        standin.stop()


@pytest.fixture
def kc(_standin: StandInKeycloak) -> StandInKeycloak:
    _standin.reset()
    # The tokens carry no role: only Keycloak's Admin interface grants "doc:read".
    _standin.add_user("u1", roles=("doc:read",))
    _standin.add_user("u2", roles=("member",))
    _standin.tokens["reader"] = {"sub": "u1"}
    _standin.tokens["member"] = {"sub": "u2"}
    return _standin


def serve(kc: StandInKeycloak, **changes: object) -> None:
    config = KeycloakConfig(
        server_url=kc.url,
        realm=kc.realm,
        client_id=CLIENT_ID,
        client_secret=CLIENT_SECRET,
        admin_username=ADMIN_USERNAME,
        admin_password=ADMIN_PASSWORD,
        timeout=5,
        verify_ssl=False,
    ).model_copy(update=changes)
    provider = KeycloakProvider(config)
    set_iam_gateway(IAMGateway(user_store=provider, session_provider=provider))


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
