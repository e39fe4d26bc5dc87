"""An agent's request on the native provider, through FastAPI's `require_agent_scope` and
`get_current_agent`: the validation's one statement reads every row the request needs (the
token's own agent included) and the verified token is decoded once; a look-up that a subclass or
an instance replaces, or an agent provider composed around the native one, is still asked; and a
database lost on the way is an unavailable store."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import Callable
from datetime import UTC, datetime, timedelta
from typing import Any

import httpx
import psycopg2
import pytest
from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse
from support.agent_reads import agent_reads
from support.composed_agents import RefusingAgents
from support.fastapi_support import add_route
from support.gateway_fakes import spy
from support.native import (
    TEST_SECRET_KEY,
    native_config,
    native_provider,
    private_database,
    unreachable_database_url,
)
from support.waiting import wait_until

from korva.core import _delegation_rules
from korva.core.delegation_utils import encode_delegation_jwt
from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from korva.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    PrincipalType,
    TaskContext,
)
from korva.core.types.inputs import UserCreateInput
from korva.fastapi import (
    add_exception_handlers,
    get_current_agent,
    require_agent_scope,
    set_iam_gateway,
)
from korva.providers.native import NativeProvider

from .conftest import ORG

TASK = TaskContext(id="request-path", purpose="agent request checks")
SCOPE = DelegationScope(scopes=["docs:read"])
ROUTES = ["/read", "/agent"]


class ItsOwnLookUp(NativeProvider):
    """A provider whose look-up of an agent is its own: it holds the agents of `on_hold`
    suspended, whatever their rows say."""

    on_hold: frozenset[str] = frozenset()

    async def get_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> AgentIdentity | None:
        found = await super().get_agent(agent_id, organization_id)
        if found is None or found.id not in self.on_hold:
            return found
        return found.model_copy(update={"status": AgentStatus.SUSPENDED})


def serve(app: FastAPI, provider: Any, agents: Any = None) -> IAMGateway:
    gateway = IAMGateway(
        user_store=provider, session_provider=provider, agent_provider=agents or provider
    )
    set_iam_gateway(gateway, default_organization_id=ORG)
    add_route(app, "/read", require_agent_scope("docs:read"))
    add_route(app, "/agent", get_current_agent)
    return gateway


async def delegated(gateway: IAMGateway, provider: Any) -> tuple[AgentIdentity, str]:
    """A new user of the organization, an agent registered for it, and a token for the agent."""
    user = await provider.create_user(
        UserCreateInput(email=f"owner-{uuid.uuid4().hex[:8]}@example.com"), ORG
    )
    registration = AgentRegistration(
        name=f"reader-{uuid.uuid4().hex[:6]}",
        agent_type=AgentType.WORKER,
        owner_user_id=user.id,
        operator_org_id=ORG,
        allowed_scopes=["docs:*"],
    )
    agent = (await gateway.register_agent(registration)).unwrap()
    principal = gateway.mint_principal_jwt(user.id, ttl_seconds=600).unwrap()
    minted = await gateway.delegate_to_agent(principal, agent.id, TASK, SCOPE)
    return agent, minted.unwrap().token


@pytest.mark.parametrize("path", ROUTES)
async def test_a_request_reads_the_agent_once_and_decodes_the_token_once(
    app, client, native, path, monkeypatch
):
    agent, token = await delegated(serve(app, native), native)
    decodes: list[str] = []
    unverified = _delegation_rules.read_unverified_claims

    def read_again(text: str) -> Any:
        decodes.append(text)
        return unverified(text)

    monkeypatch.setattr(_delegation_rules, "read_unverified_claims", read_again)
    with agent_reads(native) as reads:
        response = await client.get(path, headers={"X-Delegation-Token": token})
    assert response.json() == {"value": agent.id if path == "/agent" else None}
    assert len(reads) == 1, reads
    assert decodes == []


@pytest.mark.parametrize("replaced", ["on the class", "on the instance"])
@pytest.mark.parametrize("path", ROUTES)
async def test_a_replaced_agent_look_up_is_asked(app, client, native_url, path, replaced):
    provider_class = ItsOwnLookUp if replaced == "on the class" else NativeProvider
    async with native_provider(provider_class, native_url) as provider:
        agent, token = await delegated(serve(app, provider), provider)
        if replaced == "on the class":
            provider.on_hold = frozenset({agent.id})
        else:
            lookups = spy(provider, "get_agent", returns=None)
        response = await client.get(path, headers={"X-Delegation-Token": token})
    said = "is suspended" if replaced == "on the class" else "not found"
    assert (response.status_code, response.json()) == (
        401,
        {"detail": f"Agent '{agent.id}' {said}"},
    )
    if replaced == "on the instance":
        assert lookups.calls == [((agent.id,), {})]


@pytest.mark.parametrize("path", ROUTES)
async def test_an_agent_provider_composed_around_the_native_one_is_asked(app, client, native, path):
    wrapper = RefusingAgents(native)
    gateway = serve(app, native, agents=wrapper)
    refused, refused_token = await delegated(gateway, native)
    kept, kept_token = await delegated(gateway, native)
    wrapper.refused = {refused.id}
    response = await client.get(path, headers={"X-Delegation-Token": refused_token})
    assert (response.status_code, response.json()) == (
        401,
        {"detail": f"Agent '{refused.id}' not found"},
    )
    response = await client.get(path, headers={"X-Delegation-Token": kept_token})
    assert (response.status_code, response.json()) == (
        200,
        {"value": kept.id if path == "/agent" else None},
    )


# -- a database lost on the way -------------------------------------------------------------------


def terminate_backends(url: str) -> None:
    """End every other connection to the database of `url` and wait until they are gone."""
    conn = psycopg2.connect(url.replace("postgresql+asyncpg://", "postgresql://", 1))
    conn.autocommit = True
    others = (
        "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid() "
        "AND backend_type = 'client backend'"
    )
    try:
        with conn.cursor() as cur:
            cur.execute(f"SELECT pg_terminate_backend(pid) {others}")

            def all_ended() -> bool:
                cur.execute(f"SELECT count(*) {others}")
                return cur.fetchone() == (0,)

            wait_until(all_ended, "the provider's connections ended")
    finally:
        conn.close()


def unavailable(_request: Request, _exc: Exception) -> JSONResponse:
    # How an application answers an identity store it cannot reach.
    return JSONResponse(status_code=503, content={"detail": "unavailable"})


def outage_app() -> FastAPI:
    app = FastAPI()
    add_exception_handlers(app)
    app.add_exception_handler(ProviderUnavailableError, unavailable)
    return app


async def served(app: FastAPI, path: str, token: str) -> httpx.Response:
    transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        return await client.get(path, headers={"X-Delegation-Token": token})


@pytest.mark.parametrize("provider_class", [NativeProvider, ItsOwnLookUp])
@pytest.mark.parametrize("path", ROUTES)
async def test_a_database_that_refuses_connections(provider_class, path):
    app = outage_app()
    # No initialize(): the database is down from the start.
    config = native_config(unreachable_database_url(), auto_create_tables=False, pool_timeout=2)
    provider = provider_class(config)
    serve(app, provider)
    now = datetime.now(UTC)
    links = [
        DelegationLink(principal_id=who, principal_type=kind, delegated_at=now, scope=SCOPE)
        for who, kind in (("u-1", PrincipalType.USER), (f"agent:{ORG}:bot", PrincipalType.AGENT))
    ]
    token = encode_delegation_jwt(
        DelegationChain(links=links, task_id=TASK.id),
        SCOPE,
        TASK.id,
        TASK.purpose,
        "standard",
        f"agent:{ORG}:bot",
        TEST_SECRET_KEY,
        now + timedelta(minutes=5),
    )
    try:
        response = await served(app, path, token)
    finally:
        await provider.close()
    assert (response.status_code, response.json()) == (503, {"detail": "unavailable"})


@pytest.mark.parametrize("provider_class", [NativeProvider, ItsOwnLookUp])
@pytest.mark.parametrize("path", ROUTES)
async def test_connections_killed_after_the_validation(pg_url, provider_class, path):
    app = outage_app()
    with private_database(pg_url) as url:
        async with native_provider(provider_class, url, pool_size=1, max_overflow=0) as provider:
            gateway = serve(app, provider)
            _, token = await delegated(gateway, provider)
            validate: Callable[[str], Any] = gateway.validate_delegation_token

            async def validate_then_lose_the_database(text: str) -> Any:
                result = await validate(text)
                await asyncio.to_thread(terminate_backends, url)
                return result

            gateway.validate_delegation_token = validate_then_lose_the_database  # type: ignore[method-assign]
            response = await served(app, path, token)
    # The native validation read all the request needs; a look-up of its own meets the
    # connection the server ended, which the pool replaces: the lost connection is not missed.
    assert response.status_code == 200
