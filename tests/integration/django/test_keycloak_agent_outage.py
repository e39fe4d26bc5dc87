"""While Keycloak's Admin interface fails, the Django agent gates (middleware, decorators, mixins)
and the REST framework agent classes never read a failed client look-up as "no such client": a
token minted for an agent of the caller's catalogue whose id now names a client does not act,
and the answer is 503, not a 401 that would have the agent authenticate again. The same holds for
the Keycloak session a token minted from a Keycloak access token names, which every gate refuses
(401) once it has been signed out of."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from support.django_agents import answers, callers_agent, delegate, passing
from support.keycloak_standin import (
    MASTER_TOKEN_PATH,
    StandInKeycloak,
    running_standin,
    standin_config,
)
from support.waiting import HANG_SECONDS

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync
from korva.providers.keycloak.provider import KeycloakProvider

SECRET = "outage-secret-0123456789abcdef01234"
ORG = "org-1"
AGENT_ID = "agent:future"


class KeycloakWorld:
    def __init__(self, kc: StandInKeycloak) -> None:
        config = standin_config(kc.url, kc.realm, timeout=HANG_SECONDS)
        self.gateway = IAMGateway(agent_provider=KeycloakProvider(config), secret_key=SECRET)


@pytest.fixture
def kc() -> Iterator[StandInKeycloak]:
    with running_standin() as standin:
        yield standin


@pytest.fixture
def world(kc: StandInKeycloak) -> KeycloakWorld:
    built = KeycloakWorld(kc)
    set_iam_gateway(built.gateway)
    return built


def unavailable() -> dict[str, object]:
    """No gate lets the token through, nor tells the client its token is bad: the middleware
    answers 503 whatever the view, REST framework answers 503 in its own form."""
    return {
        "state": 503,
        "async state": 503,
        "decorator": 503,
        "async decorator": 503,
        "chain mixin": 503,
        "async scope mixin": 503,
        "drf": (503, {"detail": "Service temporarily unavailable."}),
    }


@pytest.mark.parametrize(
    ("method", "path"),
    [
        ("GET", "/admin/realms/korva-test/clients"),
        ("POST", "/realms/master/protocol/openid-connect/token"),
    ],
)
def test_a_failed_client_look_up_lets_no_callers_token_act(
    kc: StandInKeycloak, world: KeycloakWorld, method: str, path: str
) -> None:
    principal = world.gateway.mint_principal_jwt("u1").unwrap()
    token = delegate(world, principal, AGENT_ID, callers_agent(AGENT_ID, "u1", ORG))
    assert answers(token) == passing(AGENT_ID, None, "u1")
    registration = AgentRegistration(
        name="Future", agent_type=AgentType.WORKER, owner_user_id="u1", operator_org_id=ORG
    )
    assert run_sync(world.gateway.register_agent(registration)).unwrap().id == AGENT_ID

    kc.script(method, path, 500, {"error": "unknown_error"}, times=None)
    if path == MASTER_TOKEN_PATH:
        # The admin token kept from the registration is refused, and cannot be renewed.
        kc.revoke_admin_tokens()
    assert answers(token) == unavailable()


def refused(message: str) -> dict[str, object]:
    """The answers to a token that does not act: the middleware sets nothing, the gates refuse,
    REST framework says why."""
    return {
        "state": (None, False, None),
        "async state": None,
        "decorator": 401,
        "async decorator": 401,
        "chain mixin": 401,
        "async scope mixin": 401,
        "drf": (401, {"detail": f"Invalid delegation token: {message}"}),
    }


@pytest.mark.parametrize(
    ("end", "message"),
    [
        ("sign-out", "Principal session is no longer valid."),
        ("user disabled", "Principal user is disabled."),
    ],
)
def test_the_tokens_of_a_keycloak_session_end_with_it(
    kc: StandInKeycloak, world: KeycloakWorld, end: str, message: str
):
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token")
    registration = AgentRegistration(
        name="Mail Bot",
        agent_type=AgentType.WORKER,
        owner_user_id="u1",
        operator_org_id=ORG,
        allowed_scopes=["mail:*"],
    )
    agent_id = run_sync(world.gateway.register_agent(registration)).unwrap().id
    token = delegate(world, "kc-token", agent_id)
    handed_on = delegate(world, token, agent_id)
    for minted in (token, handed_on):
        assert answers(minted) == passing(agent_id, agent_id, "u1")

    # Every gate on both loops (the server's and the synchronous callers') asked with the
    # admin token of the registration.
    assert kc.grants == 1

    if end == "sign-out":
        assert run_sync(world.gateway.agent_provider.revoke_session("kc-token", ORG))
    else:  # Keycloak still lists the sessions of a user it disabled
        kc.users["u1"]["enabled"] = False
    for minted in (token, handed_on):
        assert answers(minted) == refused(message)
    # While Keycloak cannot list the user's sessions, no gate can tell a session's end (an
    # outage); a user Keycloak disabled is known to act no more.
    kc.script("GET", "/admin/realms/korva-test/users/u1/sessions", 503, {}, times=None)
    assert answers(token) == (unavailable() if end == "sign-out" else refused(message))
