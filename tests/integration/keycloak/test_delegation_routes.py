"""FastAPI's delegation gates over a Keycloak gateway: a token minted from a Keycloak access token,
and one handed on from it, act while that Keycloak session lasts and its user is enabled, are
refused (401) once it has been signed out of or the user disabled, and answer 503 while Keycloak
cannot say whether it lasts."""

from __future__ import annotations

import pytest
from support.fastapi_support import add_route, app, clean_registry, client  # noqa: F401
from support.keycloak_standin import StandInKeycloak, break_keycloak

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.fastapi import get_current_agent, require_agent_scope, set_iam_gateway
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider

SECRET = "session-secret-0123456789abcdef01234"
TASK = TaskContext(id="t1", purpose="report")
SCOPE = DelegationScope(scopes=["reports:read"])
SESSIONS = ("GET", "/admin/realms/korva-test/users/u1/sessions")
USER = "/admin/realms/korva-test/users/u1"
UNAVAILABLE = {"error": "provider_unavailable", "message": "Service temporarily unavailable."}


def serve(app, config: KeycloakConfig) -> IAMGateway:  # noqa: F811
    provider = KeycloakProvider(config)
    gateway = IAMGateway(agent_provider=provider, session_provider=provider, secret_key=SECRET)
    set_iam_gateway(gateway, default_organization_id="org-1")
    return gateway


@pytest.fixture
def routes(app):  # noqa: F811
    add_route(app, "/read", require_agent_scope("reports:read"))
    add_route(app, "/agent", get_current_agent)
    return app


async def answers(client, token: str) -> list[tuple[int, object]]:  # noqa: F811
    found = []
    for path in ("/read", "/agent"):
        response = await client.get(path, headers={"X-Delegation-Token": token})
        body = response.json()
        found.append((response.status_code, body.get("detail", body.get("value", body))))
    return found


async def minted_in_a_session(kc: StandInKeycloak, gateway: IAMGateway) -> tuple[str, str, str]:
    """The agent, a token minted from a Keycloak access token and one handed on from it."""
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token")
    registration = AgentRegistration(
        name="Report Bot",
        agent_type=AgentType.WORKER,
        owner_user_id="u1",
        operator_org_id="org-1",
        allowed_scopes=["reports:read"],
    )
    agent_id = (await gateway.register_agent(registration)).unwrap().id
    minted = (await gateway.delegate_to_agent("kc-token", agent_id, TASK, SCOPE)).unwrap().token
    handed_on = (await gateway.delegate_to_agent(minted, agent_id, TASK, SCOPE)).unwrap().token
    return agent_id, minted, handed_on


@pytest.mark.parametrize(
    ("end", "message"),
    [
        ("sign-out", "Principal session is no longer valid."),
        ("user disabled", "Principal user is disabled."),
    ],
)
async def test_a_sign_out_ends_the_tokens_of_its_keycloak_session(
    kc: StandInKeycloak,
    config: KeycloakConfig,
    routes,
    client,  # noqa: F811
    end: str,
    message: str,
) -> None:
    gateway = serve(routes, config)
    agent_id, minted, handed_on = await minted_in_a_session(kc, gateway)
    kc.log.clear()
    for token in (minted, handed_on):
        assert await answers(client, token) == [(200, None), (200, agent_id)]
    # Each gate asks for the user's sessions and the user, with the admin token of the minting.
    assert kc.grants == 0
    assert len(kc.requests(*SESSIONS)) == len(kc.requests("GET", USER)) == 4

    if end == "sign-out":
        assert (await gateway.logout("kc-token", "org-1")).is_ok
    else:  # Keycloak still lists the sessions of a user it disabled
        kc.users["u1"]["enabled"] = False
    ended = (401, f"Invalid delegation token: {message}")
    for token in (minted, handed_on):
        assert await answers(client, token) == [ended, ended]


@pytest.mark.parametrize("outage", ["503", "timeout"])
async def test_a_keycloak_session_that_could_not_be_checked_is_an_outage(
    kc: StandInKeycloak,
    config: KeycloakConfig,
    routes,
    client,  # noqa: F811
    outage: str,
) -> None:
    _, minted, _ = await minted_in_a_session(kc, serve(routes, config))
    serve(routes, config.model_copy(update=break_keycloak(kc, outage, [SESSIONS])))
    response = await client.get("/read", headers={"X-Delegation-Token": minted})
    assert (response.status_code, response.json()) == (503, UNAVAILABLE)
    assert "www-authenticate" not in response.headers
