"""A delegation chain stops when any agent in it is suspended or revoked, not only the token's own,
when its user leaves the organization its agents work in, and when the session it was minted from
ends: through the agent middleware (WSGI and ASGI) and the REST framework authentication, on the
native provider."""

from __future__ import annotations

import uuid

import pytest
from django.test import AsyncClient, Client
from rest_framework.permissions import AllowAny
from rest_framework.response import Response
from rest_framework.test import APIRequestFactory
from rest_framework.views import APIView
from support.django_agents import delegate
from support.django_world import PASSWORD, TASK

from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope
from korva.django.drf.agent_authentication import KORVAAgentAuthentication
from korva.django.utils import run_sync

native = pytest.mark.parametrize("world", ["native"], indirect=True)
SCOPES = ["mail:read"]


class AgentProbe(APIView):
    authentication_classes = [KORVAAgentAuthentication]
    permission_classes = [AllowAny]

    def get(self, request):
        return Response({"agent": request.korva_agent.id})


def _register(world, owner_id: str, org: str) -> str:
    registration = AgentRegistration(
        name=f"agent-{uuid.uuid4().hex[:8]}",
        agent_type=AgentType.WORKER,
        owner_user_id=owner_id,
        operator_org_id=org,
        allowed_scopes=SCOPES,
    )
    return run_sync(world.gateway.register_agent(registration)).unwrap().id


def _chain(world) -> tuple[str, str, str]:
    """A chain user -> first -> second: (first agent's id, the second agent's id, its token)."""
    owner, session = world.user()
    first, via_first = world.agent_token(owner, session, SCOPES)
    registration = AgentRegistration(
        name=f"second-{uuid.uuid4().hex[:8]}",
        agent_type=AgentType.WORKER,
        owner_user_id=owner.id,
        operator_org_id=world.org,
        allowed_scopes=SCOPES,
    )
    second = run_sync(world.gateway.register_agent(registration)).unwrap()
    handed_on = run_sync(
        world.gateway.delegate_to_agent(via_first, second.id, TASK, DelegationScope(scopes=SCOPES))
    )
    return first, second.id, handed_on.unwrap().token


def _seen(token: str) -> list[object]:
    """The agent each gate lets through: middleware under WSGI and ASGI, then the REST framework
    authentication (None for a refusal)."""
    headers = {"X-Delegation-Token": token}
    wsgi = Client().get("/whoami/", headers=headers).json()["agent"]
    asgi = run_sync(AsyncClient().get("/awhoami/", headers=headers)).json()["agent"]
    response = AgentProbe.as_view()(APIRequestFactory().get("/", headers=headers))
    response.render()
    drf = response.data["agent"] if response.status_code == 200 else str(response.data["detail"])
    return [wsgi, asgi, drf]


@native
@pytest.mark.parametrize(
    ("change", "refusal"),
    [("suspend_agent", "is suspended"), ("revoke_agent", "has been revoked")],
)
def test_an_inactive_first_hop_stops_the_chain(world, change, refusal):
    first, second, token = _chain(world)
    assert _seen(token) == [second, second, second]
    assert run_sync(getattr(world.gateway, change)(first, world.org)).is_ok
    assert _seen(token) == [
        None,
        None,
        f"Invalid delegation token: Agent '{first}' {refusal}.",
    ]


@native
def test_leaving_the_organization_of_the_chains_agents_stops_the_chain(world):
    owner, _ = world.user()
    other = world.other_organization()
    assert run_sync(world.provider.add_user_to_organization(owner.id, other))
    agent = _register(world, owner.id, other)
    token = delegate(world, world.gateway.mint_principal_jwt(sub=owner.id).unwrap(), agent)
    assert _seen(token) == [agent, agent, agent]
    assert run_sync(world.provider.remove_user_from_organization(owner.id, other))
    assert _seen(token) == [
        None,
        None,
        f"Invalid delegation token: Delegating user '{owner.id}' is not a member of "
        f"organization '{other}'.",
    ]


def _sign_out(world, owner, session: str) -> None:
    assert run_sync(world.gateway.logout(session, world.org)).is_ok


def _sign_out_everywhere(world, owner, session: str) -> None:
    assert run_sync(world.provider.revoke_all_sessions(owner.id, world.org)) >= 1


def _change_password(world, owner, session: str) -> None:
    run_sync(world.provider.change_password(owner.id, PASSWORD + "x", PASSWORD))


def _reset_password(world, owner, session: str) -> None:
    run_sync(world.provider.admin_reset_password(owner.id, PASSWORD + "x"))


def _set_password(world, owner, session: str) -> None:
    changed = run_sync(world.gateway.set_user_password(owner.id, PASSWORD + "x", world.org))
    assert changed.is_ok


@native
@pytest.mark.parametrize(
    "end", [_sign_out, _sign_out_everywhere, _change_password, _reset_password, _set_password]
)
def test_a_chain_stops_with_the_session_it_was_minted_from(world, end):
    from korva.core.types.inputs import PasswordCredentials

    owner, session = world.user()
    other_session = run_sync(
        world.gateway.authenticate(
            PasswordCredentials(email=owner.email, password=PASSWORD), world.org
        )
    ).token.access_token
    first, second = _register(world, owner.id, world.org), _register(world, owner.id, world.org)
    from_session = delegate(world, session, first)
    handed_on = delegate(world, from_session, second)
    from_other = delegate(world, other_session, first)
    from_principal = delegate(world, world.gateway.mint_principal_jwt(sub=owner.id).unwrap(), first)
    tokens = [from_session, handed_on, from_other, from_principal]
    assert [_seen(token) for token in tokens] == [
        [first] * 3,
        [second] * 3,
        [first] * 3,
        [first] * 3,
    ]
    end(world, owner, session)
    ended = [None, None, "Invalid delegation token: Principal session is no longer valid."]
    # A sign-out ends its own session only; the others end every session of the user.
    other = [first] * 3 if end is _sign_out else ended
    assert [_seen(token) for token in tokens] == [ended, ended, other, [first] * 3]
