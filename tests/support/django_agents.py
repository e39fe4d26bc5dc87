"""Delegation tokens through the Django test project's agent gates: minting them on a world's
gateway, and what every way in (the middleware's request state, the decorators, the mixins and
the REST framework views) answers a token."""

from __future__ import annotations

from django.test import AsyncClient, Client

from korva.core.types.agent import AgentIdentity, AgentType
from korva.core.types.delegation import DelegationScope
from korva.django.utils import run_sync
from support.django_world import TASK

SCOPES = ["mail:read"]


def callers_agent(agent_id: str, owner_id: str, org: str) -> AgentIdentity:
    """An agent of the caller's own catalogue (the registry need not hold it)."""
    return AgentIdentity(
        id=agent_id,
        name="Outside",
        agent_type=AgentType.WORKER,
        owner_user_id=owner_id,
        operator_org_id=org,
        allowed_scopes=["mail:*"],
        max_delegation_depth=5,
    )


def delegate(world, parent: str, agent_id: str, agent: AgentIdentity | None = None) -> str:  # noqa: ANN001
    minted = run_sync(
        world.gateway.delegate_to_agent(
            parent, agent_id, TASK, DelegationScope(scopes=SCOPES), agent=agent
        )
    )
    assert minted.is_ok, minted.error
    return minted.value.token


def _state(response, *keys: str) -> object:  # noqa: ANN001
    """The middleware's request state that a view shows, or the status of an answer the
    middleware gave itself."""
    if response.status_code != 200:
        return response.status_code
    body = response.json()
    return tuple(body[key] for key in keys) if len(keys) > 1 else body[keys[0]]


def answers(token: str) -> dict[str, object]:
    """What each way in answers the token: the middleware's request state (WSGI, ASGI), then the
    status of a decorated view, of two mixin views and of a REST framework view."""
    headers = {"X-Delegation-Token": token}
    wsgi, asgi = Client(), AsyncClient()
    drf = wsgi.get("/api/inbox/", headers=headers)
    return {
        "state": _state(wsgi.get("/whoami/", headers=headers), "delegation", "chain", "agent"),
        "async state": _state(run_sync(asgi.get("/awhoami/", headers=headers)), "agent"),
        "decorator": wsgi.get("/agent/inbox/", headers=headers).status_code,
        "async decorator": run_sync(asgi.get("/agent/inbox/", headers=headers)).status_code,
        "chain mixin": wsgi.get("/chain/", headers=headers).status_code,
        "async scope mixin": run_sync(asgi.get("/async/agent-scope/", headers=headers)).status_code,
        "drf": (drf.status_code, drf.json()),
    }


def passing(agent_id: str, stored: str | None, root: str) -> dict[str, object]:
    """The answers to a token that acts (`stored`: the registry's agent, None for a caller's)."""
    return {
        "state": (agent_id, True, stored),
        "async state": stored,
        "decorator": 200,
        "async decorator": 200,
        "chain mixin": 200,
        "async scope mixin": 200,
        "drf": (200, {"agent": agent_id, "acting_for": root}),
    }
