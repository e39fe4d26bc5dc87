"""A delegation chain stops when any agent in it is suspended or revoked, not only the token's own:
through the agent middleware (WSGI and ASGI) and the REST framework authentication, on the native
provider."""

from __future__ import annotations

import uuid

import pytest
from django.test import AsyncClient, Client
from rest_framework.permissions import AllowAny
from rest_framework.response import Response
from rest_framework.test import APIRequestFactory
from rest_framework.views import APIView
from support.django_world import TASK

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
