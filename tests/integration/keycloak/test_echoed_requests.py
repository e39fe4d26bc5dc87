"""A Keycloak, or a proxy in front of it, that answers a malformed response echoing the request:
the session check is an outage (the integrations' 503), and no log record holds what the request carried (the admin
password of the grant, the admin token, the user's token, the client's secret). korva logs the
transport failure by its kind and host."""

from __future__ import annotations

import base64
import logging

import pytest
from support.echoes import assert_logged_none_of, header_line_echoing, status_line_echoing_body
from support.keycloak_standin import (
    ADMIN_PASSWORD,
    ADMIN_TOKEN,
    CLIENT_ID,
    CLIENT_SECRET,
    MASTER_TOKEN_PATH,
    StandInKeycloak,
)

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider

INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"
ROLES = "/admin/realms/korva-test/users/u1/role-mappings/realm/composite"
USER_TOKEN = "user-token-never-logged-0123456789"
CLIENT_CREDENTIALS = base64.b64encode(f"{CLIENT_ID}:{CLIENT_SECRET}".encode()).decode()

# what is echoed: (the request, the answer made of it, the secrets it carried)
ECHOES = {
    "the grant's form": (
        ("POST", MASTER_TOKEN_PATH),
        status_line_echoing_body,
        [ADMIN_PASSWORD],
    ),
    "an admin read's token": (("GET", ROLES), header_line_echoing("authorization"), [ADMIN_TOKEN]),
    "the introspected token": (("POST", INTROSPECT), status_line_echoing_body, [USER_TOKEN]),
    "the client's credentials": (
        ("POST", INTROSPECT),
        header_line_echoing("authorization"),
        [CLIENT_CREDENTIALS, CLIENT_SECRET],
    ),
}


@pytest.mark.parametrize("echo", list(ECHOES))
async def test_an_answer_echoing_the_request_is_an_outage_logged_without_its_secrets(
    kc: StandInKeycloak, config: KeycloakConfig, echo: str, caplog
) -> None:
    (method, path), answer, secrets = ECHOES[echo]
    # The token lists a role, which the check confirms with the realm (the admin token).
    kc.add_user("u1", roles=("editor",))
    kc.tokens[USER_TOKEN] = {"sub": "u1", "realm_access": {"roles": ["editor"]}}
    kc.script(method, path, raw=answer, times=None)
    provider = KeycloakProvider(config)
    gateway = IAMGateway(user_store=provider, session_provider=provider)
    # Every line of korva's, at every level.
    caplog.set_level(logging.DEBUG, logger="korva")
    try:
        with pytest.raises(ProviderUnavailableError):
            await gateway.validate_session(USER_TOKEN, "org-1")
    finally:
        await provider.close()
    # The echo was sent and met: it is the failure logged, by its kind and host.
    assert kc.requests(method, path)
    host = kc.url.removeprefix("http://")
    assert ("ERROR", f"Keycloak request failed: RemoteProtocolError ({host})") in [
        (r.levelname, r.getMessage()) for r in caplog.records
    ]
    assert_logged_none_of(caplog, secrets)
