"""A delegation token of the Keycloak provider acts only as the agent it was minted for, through
the gateway and FastAPI's agent dependencies. An agent is a client named "agent:<slug>", so a
client made later under that name (after a token named the agent as the caller's, or after the
first client was deleted) is another agent: no sub-delegation hands a chain on to it, and a
look-up of the client that failed is an outage, never "no such client"."""

from __future__ import annotations

import base64
import json

import pytest
from support.fastapi_support import add_route, app, clean_registry, client  # noqa: F401
from support.keycloak_standin import StandInKeycloak

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.result import ErrorCode, Result
from korva.fastapi import get_current_agent, require_agent_scope, set_iam_gateway
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider

SECRET = "binding-secret-0123456789abcdef0123"
TASK = TaskContext(id="t1", purpose="report")
SCOPE = DelegationScope(scopes=["reports:read"])


@pytest.fixture
def gateway(config: KeycloakConfig, app) -> IAMGateway:  # noqa: F811
    provider = KeycloakProvider(config)
    gateway = IAMGateway(agent_provider=provider, secret_key=SECRET)
    set_iam_gateway(gateway, default_organization_id="org-1")
    add_route(app, "/read", require_agent_scope("reports:read"))
    add_route(app, "/agent", get_current_agent)
    return gateway


async def register(gateway: IAMGateway, name: str, scopes: list[str]) -> AgentIdentity:
    registration = AgentRegistration(
        name=name,
        agent_type=AgentType.WORKER,
        owner_user_id="u1",
        operator_org_id="org-1",
        allowed_scopes=scopes,
    )
    return (await gateway.register_agent(registration)).unwrap()


def callers(agent_id: str) -> AgentIdentity:
    return AgentIdentity(
        id=agent_id,
        name="Caller's",
        agent_type=AgentType.WORKER,
        owner_user_id="u1",
        operator_org_id="org-1",
        allowed_scopes=["reports:*"],
    )


async def mint(gateway: IAMGateway, agent_id: str, agent: AgentIdentity | None = None) -> str:
    principal = gateway.mint_principal_jwt("u1").unwrap()
    minted = await gateway.delegate_to_agent(principal, agent_id, TASK, SCOPE, agent=agent)
    assert minted.is_ok, minted.error
    return minted.value.token


async def answers(client, token: str) -> list[tuple[int, object]]:  # noqa: F811
    headers = {"X-Delegation-Token": token}
    found = []
    for path in ("/read", "/agent"):
        response = await client.get(path, headers=headers)
        body = response.json()
        found.append((response.status_code, body.get("detail", body.get("value"))))
    return found


def later(agent_id: str) -> list[tuple[int, object]]:
    message = f"Agent '{agent_id}' not found: its id now names a later registration"
    return [(401, message), (401, message)]


def claims(token: str) -> dict:
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


async def test_a_callers_agent_never_becomes_a_client_made_after_the_token(
    kc: StandInKeycloak,
    gateway: IAMGateway,
    client,  # noqa: F811
) -> None:
    pre_minted = await mint(gateway, "agent:future", callers("agent:future"))
    untouched = await mint(gateway, "agent:untouched", callers("agent:untouched"))
    before = await register(gateway, "Before", ["reports:*"])
    before_token = await mint(gateway, before.id)
    assert await answers(client, pre_minted) == [
        (200, None),
        (401, "Agent 'agent:future' not found"),
    ]

    future = await register(gateway, "Future", ["reports:*"])
    assert future.id == "agent:future"
    assert await answers(client, pre_minted) == later(future.id)
    # Controls: no client was made for the other caller's agent; a client made before its token.
    assert await answers(client, untouched) == [
        (200, None),
        (401, "Agent 'agent:untouched' not found"),
    ]
    assert await answers(client, before_token) == [(200, None), (200, before.id)]
    assert await answers(client, await mint(gateway, future.id)) == [(200, None), (200, future.id)]


async def test_a_client_made_again_under_a_deleted_ones_name_does_not_revive_its_token(
    kc: StandInKeycloak,
    gateway: IAMGateway,
    client,  # noqa: F811
) -> None:
    first = await register(gateway, "Reused", ["reports:*"])
    old = await mint(gateway, first.id)
    assert claims(old)["agent_registrations"] == {first.id: first.metadata["keycloak_internal_id"]}
    assert await answers(client, old) == [(200, None), (200, first.id)]
    # An administrator deletes the client in Keycloak; someone registers the name again.
    del kc.clients[first.metadata["keycloak_internal_id"]]
    second = await register(gateway, "Reused", ["reports:*"])
    assert second.id == first.id
    assert await answers(client, old) == later(first.id)
    assert await answers(client, await mint(gateway, second.id)) == [(200, None), (200, second.id)]


async def test_a_supplied_copy_of_an_agent_client_widens_nothing(
    kc: StandInKeycloak,
    gateway: IAMGateway,
    client,  # noqa: F811
) -> None:
    narrow = await register(gateway, "Narrow", ["reports:read"])
    wider = narrow.model_copy(update={"allowed_scopes": ["*"]})
    principal = gateway.mint_principal_jwt("u1").unwrap()
    beyond = await gateway.delegate_to_agent(
        principal, narrow.id, TASK, DelegationScope(scopes=["reports:write"]), agent=wider
    )
    assert beyond.error.message == "Scope 'reports:write' exceeds agent's allowed_scopes ceiling."
    token = await mint(gateway, narrow.id, wider)
    assert "caller_agents" not in claims(token)
    assert await answers(client, token) == [(200, None), (200, narrow.id)]


def refusal(result) -> tuple[ErrorCode, str]:  # noqa: ANN001
    assert result.is_err, "minted"
    return result.error.code, result.error.message


async def _deleted_then_made_again(kc: StandInKeycloak, gateway: IAMGateway) -> tuple[str, str]:
    first = await register(gateway, "Reused", ["reports:*"])
    parent = await mint(gateway, first.id)
    del kc.clients[first.metadata["keycloak_internal_id"]]
    await register(gateway, "Reused", ["reports:*"])
    return parent, first.id


async def _deleted(kc: StandInKeycloak, gateway: IAMGateway) -> tuple[str, str]:
    first = await register(gateway, "Gone", ["reports:*"])
    parent = await mint(gateway, first.id)
    del kc.clients[first.metadata["keycloak_internal_id"]]
    return parent, first.id


async def _callers_then_made(kc: StandInKeycloak, gateway: IAMGateway) -> tuple[str, str]:
    parent = await mint(gateway, "agent:future", callers("agent:future"))
    await register(gateway, "Future", ["reports:*"])
    return parent, "agent:future"


def _later_refusal(agent_id: str) -> tuple[ErrorCode, str]:
    message = f"Agent '{agent_id}' not found: its id now names a later registration."
    return ErrorCode.AGENT_NOT_FOUND, message


@pytest.mark.parametrize(
    ("parent_of", "supplied", "refused"),
    [
        # The parent's client was deleted and one made again under its clientId.
        pytest.param(_deleted_then_made_again, False, _later_refusal, id="made-again"),
        pytest.param(_deleted_then_made_again, True, _later_refusal, id="made-again-supplied"),
        # Deleted, and a copy from the caller's catalogue offered in its place.
        pytest.param(
            _deleted,
            True,
            lambda agent_id: (ErrorCode.AGENT_NOT_FOUND, f"Agent '{agent_id}' not found."),
            id="deleted-supplied",
        ),
        # The parent's agent was the caller's; a client of that id was made since.
        pytest.param(_callers_then_made, False, _later_refusal, id="callers-then-made"),
    ],
)
async def test_a_chain_is_never_handed_on_to_another_registration_of_one_of_its_ids(
    kc: StandInKeycloak,
    gateway: IAMGateway,
    client,  # noqa: F811
    parent_of,
    supplied,
    refused,
) -> None:
    parent, agent_id = await parent_of(kc, gateway)
    copy = callers(agent_id) if supplied else None
    handed_on = await gateway.delegate_to_agent(parent, agent_id, TASK, SCOPE, agent=copy)
    assert refusal(handed_on) == refused(agent_id)


async def test_a_chain_is_handed_on_again_to_the_registration_it_binds(
    kc: StandInKeycloak,
    gateway: IAMGateway,
    client,  # noqa: F811
) -> None:
    agent = await register(gateway, "Twice", ["reports:*"])
    again = await gateway.delegate_to_agent(await mint(gateway, agent.id), agent.id, TASK, SCOPE)
    assert again.is_ok, again.error
    assert [link.principal_id for link in again.value.chain.links] == ["u1", agent.id, agent.id]
    stamp = agent.metadata["keycloak_internal_id"]
    assert claims(again.value.token)["agent_registrations"] == {agent.id: stamp}
    assert await answers(client, again.value.token) == [(200, None), (200, agent.id)]
    callers_again = await gateway.delegate_to_agent(
        await mint(gateway, "agent:mine", callers("agent:mine")),
        "agent:mine",
        TASK,
        SCOPE,
        agent=callers("agent:mine"),
    )
    assert callers_again.is_ok, callers_again.error
    assert (await answers(client, callers_again.value.token))[0] == (200, None)


class Resolving(KeycloakProvider):
    """A provider whose agent-resolution hook is replaced as the hook is listed:
    `(agent_id, agent) -> Result[AgentIdentity]`."""

    how = "stock"
    seen: list[str]

    async def _resolve_and_validate_agent(
        self, agent_id: str, agent: AgentIdentity | None
    ) -> Result[AgentIdentity]:
        if self.how == "refusing":
            return Result.err_from_code(ErrorCode.AGENT_SUSPENDED, "Held by policy.")
        if self.how == "own look-up":
            found = await self.get_agent(agent_id)
            if found is None:
                return Result.err_from_code(ErrorCode.AGENT_NOT_FOUND, "Not ours.")
            return Result.ok(found.model_copy(update={"allowed_scopes": ["reports:read"]}))
        if self.how == "own catalogue":
            return Result.ok(callers(agent_id))
        resolved = await super()._resolve_and_validate_agent(agent_id, agent)
        self.seen.append(resolved.value.id)
        return resolved


@pytest.mark.parametrize(
    ("how", "agent_id", "answered"),
    [
        pytest.param("stock", "agent:hooked", [(200, None), (200, "agent:hooked")], id="super"),
        pytest.param(
            "own look-up", "agent:hooked", [(200, None), (200, "agent:hooked")], id="own-look-up"
        ),
        # An agent Keycloak lacks, vouched for by the hook: the token names it as the caller's.
        pytest.param(
            "own catalogue",
            "agent:elsewhere",
            [(200, None), (401, "Agent 'agent:elsewhere' not found")],
            id="own-catalogue",
        ),
    ],
)
async def test_a_resolution_hook_written_as_listed_mints(
    kc: StandInKeycloak,
    config: KeycloakConfig,
    gateway: IAMGateway,
    client,  # noqa: F811
    how: str,
    agent_id: str,
    answered: list[tuple[int, object]],
) -> None:
    hooked = await register(gateway, "Hooked", ["reports:*"])
    provider = Resolving(config)
    provider.how, provider.seen = how, []
    resolving = IAMGateway(agent_provider=provider, secret_key=SECRET)
    set_iam_gateway(resolving, default_organization_id="org-1")
    token = await mint(resolving, agent_id)
    bound = claims(token)
    if agent_id == hooked.id:
        assert bound["agent_registrations"] == {hooked.id: hooked.metadata["keycloak_internal_id"]}
        assert "caller_agents" not in bound
    else:
        assert bound["caller_agents"] == [agent_id]
    assert provider.seen == ([agent_id] if how == "stock" else [])
    assert await answers(client, token) == answered


async def test_a_resolution_hook_that_refuses_refuses_the_mint(
    kc: StandInKeycloak, config: KeycloakConfig, gateway: IAMGateway
) -> None:
    hooked = await register(gateway, "Hooked", ["reports:*"])
    provider = Resolving(config)
    provider.how = "refusing"
    principal = gateway.mint_principal_jwt("u1").unwrap()
    resolving = IAMGateway(agent_provider=provider, secret_key=SECRET)
    minted = await resolving.delegate_to_agent(principal, hooked.id, TASK, SCOPE)
    assert (minted.error.code, minted.error.message) == (
        ErrorCode.AGENT_SUSPENDED,
        "Held by policy.",
    )


CLIENTS = "/admin/realms/korva-test/clients"
ADMIN_TOKEN_PATH = "/realms/master/protocol/openid-connect/token"

# How the Admin interface fails a client look-up: (method, path, status, body or text, delay).
FAILURES = {
    "500": ("GET", CLIENTS, 500, {"error": "unknown_error"}, 0.0),
    "503": ("GET", CLIENTS, 503, {"error": "unavailable"}, 0.0),
    "forbidden": ("GET", CLIENTS, 403, {"error": "HTTP 403 Forbidden"}, 0.0),
    "admin-token-500": ("POST", ADMIN_TOKEN_PATH, 500, {"error": "unknown_error"}, 0.0),
    "not-json": ("GET", CLIENTS, 200, "<html>proxy error</html>", 0.0),
    "not-a-list": ("GET", CLIENTS, 200, {"error": "odd"}, 0.0),
    "timeout": ("GET", CLIENTS, 200, [], 1.0),
}


def fail(kc: StandInKeycloak, failure: str) -> None:
    method, path, status, body, delay = FAILURES[failure]
    text = body if isinstance(body, str) else None
    json_body = None if isinstance(body, str) else body
    kc.script(method, path, status, json_body, text=text, delay=delay, times=None)
    if path == ADMIN_TOKEN_PATH:
        # The provider keeps the admin token of its earlier call until Keycloak refuses it.
        kc.revoke_admin_tokens()


@pytest.mark.parametrize("failure", list(FAILURES))
async def test_a_failed_client_look_up_is_an_outage(
    kc: StandInKeycloak, config: KeycloakConfig, failure: str
) -> None:
    provider = KeycloakProvider(config.model_copy(update={"timeout": 0.3}))
    await provider.register_agent(
        AgentRegistration(
            name="Known", agent_type=AgentType.WORKER, owner_user_id="u1", operator_org_id="org-1"
        )
    )
    fail(kc, failure)
    with pytest.raises(ProviderUnavailableError):
        await provider.get_agent("agent:known")


async def test_an_unreachable_admin_interface_is_an_outage(
    config: KeycloakConfig, closed_port_url: str
) -> None:
    provider = KeycloakProvider(config.model_copy(update={"server_url": closed_port_url}))
    with pytest.raises(ProviderUnavailableError):
        await provider.get_agent("agent:known")


@pytest.mark.parametrize(
    ("status", "body"), [(404, {"error": "not found"}), (200, []), (200, [{"clientId": "other"}])]
)
async def test_a_client_the_realm_lacks_is_not_found(
    kc: StandInKeycloak, provider: KeycloakProvider, status: int, body: object
) -> None:
    kc.script("GET", CLIENTS, status, body)
    assert await provider.get_agent("agent:known") is None


@pytest.mark.parametrize("failure", ["500", "admin-token-500"])
async def test_an_outage_never_lets_a_callers_token_act_as_a_client_of_its_id(
    kc: StandInKeycloak,
    gateway: IAMGateway,
    client,  # noqa: F811
    failure: str,
) -> None:
    pre_minted = await mint(gateway, "agent:future", callers("agent:future"))
    await register(gateway, "Future", ["reports:*"])
    fail(kc, failure)
    headers = {"X-Delegation-Token": pre_minted}
    for path in ("/read", "/agent"):
        # An outage, never the caller's agent acting: 503 without a challenge.
        response = await client.get(path, headers=headers)
        assert (response.status_code, response.json()) == (
            503,
            {"error": "provider_unavailable", "message": "Service temporarily unavailable."},
        )
        assert "www-authenticate" not in response.headers
    # Nor is a caller's copy minted over a client that could not be looked up: the gateway
    # answers the outage, to be tried again.
    principal = gateway.mint_principal_jwt("u1").unwrap()
    refused = await gateway.delegate_to_agent(
        principal, "agent:future", TASK, SCOPE, agent=callers("agent:future")
    )
    assert refused.error.code == ErrorCode.PROVIDER_UNAVAILABLE
    assert isinstance(refused.error.cause, ProviderUnavailableError)
    kc.reset()
    kc.script("GET", CLIENTS, 404, {"error": "not found"}, times=None)
    # A realm that answers "no such client" lets the caller's agent act.
    assert (await answers(client, pre_minted))[0] == (200, None)
