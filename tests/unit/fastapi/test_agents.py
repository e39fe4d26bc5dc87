import pytest
from fastapi import Depends
from korva._engine import jwt_encode
from support.fastapi_support import add_route
from support.gateway_fakes import spy

from korva.core.exceptions import AuthenticationError, ConfigurationError, PermissionDeniedError
from korva.core.types.agent import AgentStatus
from korva.core.types.delegation import (
    DelegationChain,
    DelegationToken,
)
from korva.core.types.result import Result
from korva.fastapi import dependencies as deps
from korva.fastapi import (
    get_current_agent,
    get_delegation_chain,
    get_delegation_token,
    require_agent_scope,
    require_delegation_chain,
    require_resource_constraint,
)

ALL_SIX = [
    ("current_agent", get_current_agent),
    ("token", get_delegation_token),
    ("chain", get_delegation_chain),
    ("scope_gate", require_agent_scope("docs:read")),
    ("chain_gate", require_delegation_chain()),
    ("constraint_gate", require_resource_constraint("tenant_id", "acme")),
]


async def test_dependencies_over_http(app, client, delegate, audit):
    for name, dependency in ALL_SIX:
        add_route(app, f"/{name}", dependency)
    agent, token = await delegate(constraints={"tenant_id": "acme"})
    headers = {"X-Delegation-Token": token}
    assert (await client.get("/current_agent", headers=headers)).json() == {"value": agent.id}
    for name, _ in ALL_SIX:
        assert (await client.get(f"/{name}", headers=headers)).status_code == 200, name
        missing = await client.get(f"/{name}")
        assert missing.status_code == 401
        assert missing.json() == {"detail": deps._NO_DELEGATION_TOKEN_MSG}
        empty = await client.get(f"/{name}", headers={"X-Delegation-Token": ""})
        assert empty.json()["detail"].startswith("Invalid delegation token: ")
    assert audit.types.count("delegation_validation_failed") == 6


async def test_no_gateway_is_a_configuration_error():
    for _, dependency in ALL_SIX:
        with pytest.raises(ConfigurationError):
            await dependency(None)


async def test_chain_getters_agree(delegate):
    _, token = await delegate()
    validated = await get_delegation_token(token)
    assert isinstance(validated, DelegationToken)
    chain = await get_delegation_chain(token)
    assert chain == validated.chain == await require_delegation_chain()(token)
    assert isinstance(chain, DelegationChain)


@pytest.mark.parametrize("change", ["suspend_agent", "revoke_agent"])
async def test_inactive_agent_is_refused_everywhere(delegate, registered, change, audit):
    agent, token = await delegate(constraints={"tenant_id": "acme"})
    await getattr(registered, change)(agent.id)
    status = "suspended" if change == "suspend_agent" else "revoked"
    for name, dependency in ALL_SIX:
        with pytest.raises(AuthenticationError) as info:
            await dependency(token)
        assert str(info.value) == f"Agent '{agent.id}' is {status}", name
    assert "permission_denied" not in audit.types


async def test_agent_lookup_failures(delegate, registered, provider):
    agent, token = await delegate()
    lookups = spy(provider, "get_agent", returns=None)
    with pytest.raises(AuthenticationError, match=f"^Agent '{agent.id}' not found$"):
        await require_agent_scope("docs:read")(token)
    assert lookups.count == 1 and lookups.last == ((agent.id,), {})
    registered._agent_provider = None  # a gateway object that validates without one
    spy(registered, "validate_delegation_token", returns=Result.ok(await _token(provider, token)))
    with pytest.raises(AuthenticationError, match="^No agent provider configured$"):
        await get_current_agent(token)


async def _token(provider, text):
    return provider.delegations[text][0]


async def test_scope_gate(delegate, audit):
    agent, token = await delegate(scopes=["docs:*"])
    assert await require_agent_scope("docs:read")(token) is None
    _, star = await delegate(scopes=["*"])
    assert await require_agent_scope("anything:goes")(star) is None

    _, writer = await delegate(scopes=["docs:write"])
    with pytest.raises(PermissionDeniedError) as info:
        await require_agent_scope("docs:read")(writer)
    assert str(info.value) == ("Agent scope 'docs:read' required. Effective scopes: {'docs:write'}")
    assert info.value.details == {"permission": "docs:read"}
    event = audit.events[-1]
    assert event.event_type == "permission_denied"
    assert event.details == {"permission": "scope:docs:read"}
    assert event.organization_id is None
    chain = (await get_delegation_chain(writer)).links
    assert event.user_id == chain[-1].principal_id


async def test_scope_gate_on_empty_chain_is_403(delegate, registered, provider, audit, app, client):
    agent, token = await delegate()
    empty = (await _token(provider, token)).model_copy(deep=True)
    empty.chain.links = []
    spy(registered, "validate_delegation_token", returns=Result.ok(empty))
    add_route(app, "/gate", require_agent_scope("docs:read"))
    response = await client.get("/gate", headers={"X-Delegation-Token": token})
    assert response.status_code == 403
    assert response.json() == {
        "detail": "Agent scope 'docs:read' required. Effective scopes: set()"
    }
    assert audit.events[-1].user_id == agent.id


@pytest.mark.parametrize(
    ("stored", "expected", "outcome"),
    [
        ({"tenant_id": "acme"}, "acme", None),
        (
            {},
            "acme",
            "Resource constraint 'tenant_id' required but not present in delegation token.",
        ),
        (
            {"tenant_id": "other"},
            "acme",
            "Resource constraint 'tenant_id' mismatch: expected 'acme', got 'other'.",
        ),
        ({"tenant_id": 1}, True, None),
        ({"tenant_id": 1}, "1", "Resource constraint 'tenant_id' mismatch: expected '1', got '1'."),
        (
            {"tenant_id": False},
            True,
            "Resource constraint 'tenant_id' mismatch: expected 'True', got 'False'.",
        ),
    ],
)
async def test_constraint_gate(delegate, audit, stored, expected, outcome):
    _, token = await delegate(constraints=stored)
    before = len(audit.events)
    gate = require_resource_constraint("tenant_id", expected)
    if outcome is None:
        assert await gate(token) is None
        return
    with pytest.raises(PermissionDeniedError) as info:
        await gate(token)
    assert str(info.value) == outcome
    assert info.value.details == {"permission": "constraint:tenant_id"}
    assert len(audit.events) == before  # constraint refusals are not audited


def test_inner_function_names():
    assert require_agent_scope("x").__qualname__ == "require_agent_scope.<locals>._dependency"
    assert (
        require_resource_constraint("k", 1).__qualname__
        == "require_resource_constraint.<locals>._dependency"
    )
    assert (
        require_delegation_chain().__qualname__ == "require_delegation_chain.<locals>._dependency"
    )


async def test_route_declares_gate_by_depends(app, client, delegate):
    @app.get("/documents")
    async def docs(_: None = Depends(require_agent_scope("docs:read"))):
        return {"ok": True}

    _, token = await delegate()
    assert (await client.get("/documents", headers={"X-Delegation-Token": token})).json() == {
        "ok": True
    }


@pytest.mark.parametrize(
    ("named", "stored", "passes"),
    [
        (None, None, False),  # not in the store, not the caller's: unknown
        (["agent:someone-else"], None, False),
        ("self", None, True),  # the caller's own agent: the store need not hold it
        ("self", AgentStatus.REVOKED, False),  # but one it holds is judged by its status
    ],
)
async def test_an_agent_missing_from_the_store_passes_only_as_the_callers(
    delegate, registered, provider, named, stored, passes
):
    agent, token = await delegate(constraints={"tenant_id": "acme"})
    claims = {"sub": agent.id}
    if named is not None:
        claims["caller_agents"] = [agent.id] if named == "self" else named
    presented = jwt_encode(claims, "any-key-the-gateway-verified", "HS256")
    validated = (await _token(provider, token)).model_copy(update={"token": presented})
    spy(registered, "validate_delegation_token", returns=Result.ok(validated))
    spy(
        provider,
        "get_agent",
        returns=None if stored is None else agent.model_copy(update={"status": stored}),
    )
    for name, dependency in ALL_SIX:
        if name == "current_agent":
            # Only an agent of the store can be handed to the route as the current agent.
            with pytest.raises(AuthenticationError):
                await dependency(presented)
        elif passes:
            await dependency(presented)
        else:
            with pytest.raises(AuthenticationError, match=f"^Agent '{agent.id}' "):
                await dependency(presented)
