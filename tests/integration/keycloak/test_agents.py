"""Agents kept as Keycloak clients: identifiers, registration, lookup, status changes, listing
and the reading of client attributes."""

from __future__ import annotations

from copy import deepcopy

import pytest
from support.keycloak_standin import ADMIN_TOKEN, StandInKeycloak, break_keycloak
from support.keycloak_standin import OUTAGES as KEYCLOAK_OUTAGES

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentStatus, AgentType
from korva.core.types.result import ErrorCode
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider

ADMIN = "/admin/realms/korva-test"
Agent = KeycloakProvider  # the mixin's static helpers, reached through the provider


def registration(name: str = "Report Bot!", **fields) -> AgentRegistration:
    values = {
        "name": name,
        "agent_type": AgentType.WORKER,
        "owner_user_id": "u1",
        "operator_org_id": "org-ignored",
        "allowed_scopes": ["docs:read", "café:write"],
        "max_delegation_depth": 2,
        "model": "m",
        "metadata": {"k": "v"},
    }
    return AgentRegistration(**{**values, **fields})


def agent_client(
    kc: StandInKeycloak, client_id: str, internal: str = "int-1", enabled=True, **attributes
) -> dict:
    attrs = {"korva_agent_type": "worker", "korva_status": "active", **attributes}
    kc.clients[internal] = {
        "id": internal,
        "clientId": client_id,
        "name": client_id,
        "enabled": enabled,
        "attributes": attrs,
    }
    return kc.clients[internal]


@pytest.mark.parametrize(
    ("name", "slug"),
    [
        ("Report Bot!", "report-bot"),
        ("Sales  Agent -- EU", "sales-agent-eu"),
        ("bot !", "bot-"),
        ("-x-", "-x-"),
        ("data_loader", "data_loader"),
        ("Ünïcode Agent", "ünïcode-agent"),
        ("!!!", ""),
    ],
)
def test_slug(name: str, slug: str) -> None:
    assert Agent._slugify_name(name) == slug


@pytest.mark.parametrize(
    ("value", "depth"),
    [
        ("7", 7),
        (" 7 ", 7),
        ("0", 1),
        ("42", 10),
        ("-3", 1),
        ("1_0", 10),
        ("٧", 7),
        ("", 3),
        ("x", 3),
        ("2.5", 3),
        (None, 3),
        (5.9, 5),
        (True, 3),
        (float("nan"), 3),
    ],
)
def test_depth_rule(value, depth: int) -> None:
    assert Agent._safe_parse_depth(value) == depth


@pytest.mark.parametrize(
    ("value", "scopes"),
    [
        ('["a:read", 1, null, "b:*"]', ["a:read", "b:*"]),
        (['["x:y"]'], ["x:y"]),
        ([], []),
        ("not json", []),
        ('{"a": 1}', []),
        ("", []),
        (None, []),
        (7, []),
    ],
)
def test_scope_rule(value, scopes: list[str]) -> None:
    assert Agent._parse_allowed_scopes(value) == scopes


async def test_registration(kc: StandInKeycloak, provider: KeycloakProvider) -> None:
    result = await provider.register_agent(registration(max_delegation_depth=0))
    assert result.is_ok
    agent = result.value
    assert (agent.id, agent.name, agent.agent_type, agent.owner_user_id) == (
        "agent:report-bot",
        "Report Bot!",
        AgentType.WORKER,
        "u1",
    )
    assert (agent.operator_org_id, agent.status, agent.max_delegation_depth) == (
        "korva-test",
        AgentStatus.ACTIVE,
        1,
    )
    assert agent.allowed_scopes == ["docs:read", "café:write"]
    assert agent.metadata == {"keycloak_internal_id": next(iter(kc.clients))}
    [post] = kc.requests("POST", f"{ADMIN}/clients")
    assert post.body.decode().count("\\u00e9") == 1  # non-ASCII escaped in the attribute text
    assert post.json() == {
        "clientId": "agent:report-bot",
        "name": "Report Bot!",
        "serviceAccountsEnabled": True,
        "publicClient": False,
        "attributes": {
            "korva_agent_type": "worker",
            "korva_owner_user_id": "u1",
            "korva_max_delegation_depth": "0",
            "korva_status": "active",
            "korva_allowed_scopes": '["docs:read", "caf\\u00e9:write"]',
        },
    }

    again = await provider.register_agent(registration(name="report   BOT"))
    assert (again.error.code, again.error.message) == (
        ErrorCode.AGENT_ALREADY_EXISTS,
        "Agent 'report   BOT' already exists as Keycloak client.",
    )
    # Taken between the look-up and the create: Keycloak refuses the duplicate.
    kc.script("POST", f"{ADMIN}/clients", 409, {"errorMessage": "Client already exists"})
    failed = await provider.register_agent(registration(name="Other"))
    assert (failed.error.code, failed.error.message) == (
        ErrorCode.AGENT_ALREADY_EXISTS,
        "Failed to create Keycloak client for agent 'Other'.",
    )


async def test_lookup_and_mapping(kc: StandInKeycloak, provider: KeycloakProvider) -> None:
    kc.clients["plain"] = {"id": "plain", "clientId": "agent:plain", "attributes": {}}
    assert await provider.get_agent("agent:plain") is None
    assert await provider.get_agent("agent:none") is None
    agent_client(kc, "agent:a", "i-a", enabled=False)
    agent_client(kc, "agent:b", "i-b", enabled=False, korva_status=["revoked"])
    agent_client(kc, "agent:c", "i-c", korva_status=["suspended"], korva_max_delegation_depth=["5"])
    kc.clients["i-c"].pop("enabled")
    a, b, c = [await provider.get_agent(f"agent:{x}", "any-org") for x in "abc"]
    assert (a.status, b.status, c.status) == (
        AgentStatus.SUSPENDED,
        AgentStatus.REVOKED,
        AgentStatus.SUSPENDED,
    )
    assert c.max_delegation_depth == 5
    # A status outside the enumeration cannot be read: Keycloak's fault, answered as an outage.
    agent_client(kc, "agent:bad", "i-bad", korva_status="paused")
    with pytest.raises(
        ProviderUnavailableError,
        match="^Keycloak's Admin interface answered a client that could not be read$",
    ):
        await provider.get_agent("agent:bad")


async def test_status_changes(kc: StandInKeycloak, provider: KeycloakProvider) -> None:
    client = agent_client(kc, "agent:bot", extra="kept")
    assert (await provider.suspend_agent("agent:bot", "org")).is_ok
    assert (client["enabled"], client["attributes"]["korva_status"]) == (False, "suspended")
    put = kc.requests("PUT")[-1]
    assert put.json() == {
        "enabled": False,
        "attributes": {"korva_agent_type": "worker", "korva_status": "suspended", "extra": "kept"},
    }
    assert (await provider.reactivate_agent("agent:bot")).is_ok
    assert (client["enabled"], client["attributes"]["korva_status"]) == (True, "active")
    assert (await provider.revoke_agent("agent:bot")).is_ok
    assert (await provider.revoke_agent("agent:bot")).is_ok  # written again
    for operation in (provider.suspend_agent, provider.reactivate_agent):
        result = await operation("agent:bot")
        assert (result.error.code, result.error.message) == (
            ErrorCode.AGENT_REVOKED,
            "Agent 'agent:bot' is revoked.",
        )
    assert client["attributes"]["korva_status"] == "revoked" and client["enabled"] is False

    missing = await provider.revoke_agent("agent:none")
    assert (missing.error.code, missing.error.message) == (
        ErrorCode.AGENT_NOT_FOUND,
        "Agent 'agent:none' not found.",
    )
    agent_client(kc, "agent:other", "i-2")
    kc.script("PUT", f"{ADMIN}/clients/i-2", 404, {"error": "Could not find client"})
    failed = await provider.suspend_agent("agent:other")
    assert (failed.error.code, failed.error.message) == (
        ErrorCode.AGENT_NOT_FOUND,
        "Failed to suspend agent 'agent:other'.",
    )


TOKEN_PATH = "/realms/master/protocol/openid-connect/token"
ADMIN_TOKEN_ANSWER = {"access_token": ADMIN_TOKEN, "expires_in": 60}

# How Keycloak fails a status change: what the stand-in answers (method, path, status, delay),
# in order; the look-up of the client comes first, then its update.
OUTAGES = {
    "look-up 500": [("GET", f"{ADMIN}/clients", 500, 0.0)],
    "look-up 503": [("GET", f"{ADMIN}/clients", 503, 0.0)],
    "look-up timeout": [("GET", f"{ADMIN}/clients", 200, 1.0)],
    "admin token 500": [("POST", TOKEN_PATH, 500, 0.0)],
    "update 502": [("PUT", f"{ADMIN}/clients/int-1", 502, 0.0)],
    "update timeout": [("PUT", f"{ADMIN}/clients/int-1", 204, 1.0)],
    # The kept admin token refused at the update, and its renewal failing.
    "update's renewed admin token 503": [
        ("POST", TOKEN_PATH, 200, 0.0),
        ("POST", TOKEN_PATH, 503, 0.0),
        ("PUT", f"{ADMIN}/clients/int-1", 401, 0.0),
    ],
    "no connection": [],
}
CHANGES = {"revoke": "revoke_agent", "suspend": "suspend_agent", "reactivate": "reactivate_agent"}


@pytest.mark.parametrize("verb", list(CHANGES))
@pytest.mark.parametrize("outage", list(OUTAGES))
async def test_an_outage_is_never_an_agent_not_found(
    kc: StandInKeycloak, config: KeycloakConfig, closed_port_url: str, outage: str, verb: str
) -> None:
    client = agent_client(kc, "agent:bot", enabled=False, korva_status="suspended")
    before = deepcopy(client)
    for method, path, status, delay in OUTAGES[outage]:
        answer = ADMIN_TOKEN_ANSWER if status == 200 and method == "POST" else {}
        kc.script(method, path, status, answer, delay=delay)
    server = closed_port_url if outage == "no connection" else kc.url
    provider = KeycloakProvider(config.model_copy(update={"timeout": 0.3, "server_url": server}))
    gateway = IAMGateway(agent_provider=provider, secret_key="s" * 32)
    result = await getattr(gateway, CHANGES[verb])("agent:bot")
    assert (result.error.code, result.error.message) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        f"Failed to {verb} agent 'agent:bot': Keycloak's Admin interface is unavailable.",
    )
    assert client == before


@pytest.mark.parametrize("verb", list(CHANGES))
@pytest.mark.parametrize(
    ("lacks", "message"),
    [
        pytest.param((404, {"error": "not found"}), "Agent 'agent:bot' not found.", id="404"),
        pytest.param((200, []), "Agent 'agent:bot' not found.", id="empty search"),
        pytest.param(None, "Failed to {verb} agent 'agent:bot'.", id="update 404"),
    ],
)
async def test_a_client_keycloak_lacks_is_not_found(
    kc: StandInKeycloak, provider: KeycloakProvider, lacks, message: str, verb: str
) -> None:
    agent_client(kc, "agent:bot")
    if lacks is None:
        kc.script("PUT", f"{ADMIN}/clients/int-1", 404, {"error": "Could not find client"})
    else:
        kc.script("GET", f"{ADMIN}/clients", *lacks)
    result = await getattr(provider, CHANGES[verb])("agent:bot")
    assert (result.error.code, result.error.message) == (
        ErrorCode.AGENT_NOT_FOUND,
        message.format(verb=verb),
    )


async def test_a_list_valued_revoked_status_stays_final(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    agent_client(kc, "agent:bot", enabled=False, korva_status=["revoked"])
    for operation in (provider.reactivate_agent, provider.suspend_agent):
        assert (await operation("agent:bot")).error.code == ErrorCode.AGENT_REVOKED
    assert kc.requests("PUT") == []


async def test_ordinary_clients_are_not_agents(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    kc.clients["web"] = {
        "id": "web",
        "clientId": "agent:web-app",
        "enabled": True,
        "attributes": {"x": "y"},
    }
    for operation in (provider.revoke_agent, provider.suspend_agent, provider.reactivate_agent):
        result = await operation("agent:web-app")
        assert result.error.code == ErrorCode.AGENT_NOT_FOUND
    assert kc.requests("PUT") == []
    assert kc.clients["web"]["enabled"] is True


async def test_listing(kc: StandInKeycloak, provider: KeycloakProvider) -> None:
    agent_client(kc, "agent:a", "1", korva_owner_user_id="u1")
    agent_client(kc, "agent:b", "2", korva_owner_user_id="u2", korva_agent_type="tool")
    agent_client(
        kc, "agent:c", "3", enabled=False, korva_status="revoked", korva_owner_user_id="u1"
    )
    agent_client(kc, "agent:d", "4", enabled=False, korva_owner_user_id="u1")
    kc.clients["5"] = {"id": "5", "clientId": "agent:plain", "attributes": {}}

    def ids(agents) -> list[str]:
        return [a.id for a in agents]

    assert ids(await provider.list_agents()) == ["agent:a", "agent:b", "agent:d"]
    assert ids(await provider.list_agents(include_revoked=True)) == [
        "agent:a",
        "agent:b",
        "agent:c",
        "agent:d",
    ]
    assert ids(await provider.list_agents(organization_id="x", owner_user_id="u1")) == [
        "agent:a",
        "agent:d",
    ]
    assert ids(await provider.list_agents(owner_user_id="")) == ["agent:a", "agent:b", "agent:d"]
    assert ids(await provider.list_agents(agent_type=AgentType.TOOL)) == ["agent:b"]
    assert ids(await provider.list_agents(agent_type="tool")) == ["agent:b"]
    assert kc.requests("GET", f"{ADMIN}/clients")[-1].query == {
        "max": ["1000"],
        "search": ["agent:"],
    }
    agent_client(kc, "agent:bad", "6", korva_agent_type="robot")
    with pytest.raises(ProviderUnavailableError, match="answered a client that could not be read"):
        await provider.list_agents()


def agent_gateway(config: KeycloakConfig, **changes) -> IAMGateway:
    provider = KeycloakProvider(config.model_copy(update=changes))
    return IAMGateway(agent_provider=provider, secret_key="s" * 32)


# step: the request of a registration that fails, and the outages it is tried with (a failed
# admin token or no connection fails the look-up first)
REGISTRATION_STEPS = {
    "look-up": (("GET", f"{ADMIN}/clients"), [*KEYCLOAK_OUTAGES, "403"]),
    "create": (("POST", f"{ADMIN}/clients"), ["503", "500", "403", "timeout"]),
}
REGISTRATION_FAILURES = [
    pytest.param(step, outage, id=f"{step}-{outage}")
    for step, (_, outages) in REGISTRATION_STEPS.items()
    for outage in outages
]


@pytest.mark.parametrize(("step", "outage"), REGISTRATION_FAILURES)
async def test_a_registration_keycloak_could_not_answer_is_unavailable(
    kc: StandInKeycloak, config: KeycloakConfig, step: str, outage: str
) -> None:
    (method, path), _ = REGISTRATION_STEPS[step]
    if outage in ("403", "500"):
        kc.script(method, path, int(outage), {"error": "x"}, times=None)
        changes = {}
    else:
        changes = break_keycloak(kc, outage, [(method, path)])
    result = await agent_gateway(config, **changes).register_agent(registration())
    assert (result.error.code, result.error.message) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        "Failed to register agent 'Report Bot!': Keycloak's Admin interface is unavailable.",
    )
    if step == "look-up":
        # A name that could not be checked is not taken on a guess.
        assert kc.requests("POST", f"{ADMIN}/clients") == []
    assert kc.clients == {}


async def test_a_created_client_keycloak_could_not_read_back_is_unavailable(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    created = f"{ADMIN}/clients/int-9"
    kc.script("POST", f"{ADMIN}/clients", 201, None, headers={"Location": kc.url + created})
    kc.script("GET", created, 503, {"error": "unavailable"})
    kc.script("GET", f"{ADMIN}/clients", 503, {"error": "unavailable"})  # the search after it
    result = await agent_gateway(config).register_agent(registration())
    assert result.error.code == ErrorCode.PROVIDER_UNAVAILABLE


@pytest.mark.parametrize("outage", [*KEYCLOAK_OUTAGES, "403", "wrong shape"])
async def test_a_listing_keycloak_could_not_answer_is_no_empty_registry(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str
) -> None:
    agent_client(kc, "agent:a")
    path = f"{ADMIN}/clients"
    if outage in ("403", "wrong shape"):
        answer = (403, {"error": "forbidden"}) if outage == "403" else (200, {"clients": []})
        kc.script("GET", path, *answer, times=None)
        changes = {}
    else:
        changes = break_keycloak(kc, outage, [("GET", path)])
    with pytest.raises(ProviderUnavailableError) as raised:
        await agent_gateway(config, **changes).list_agents()
    assert raised.value.message == "Keycloak's Admin interface could not be asked for the clients"


async def test_a_registry_without_agents_lists_none(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    gateway = agent_gateway(config)
    assert await gateway.list_agents() == []
    kc.script("GET", f"{ADMIN}/clients", 404, {"error": "not found"})
    assert await gateway.list_agents() == []
    agent_client(kc, "agent:a")
    assert [agent.id for agent in await gateway.list_agents()] == ["agent:a"]


# change: (the gateway's call, the reason it answers without admin credentials)
CHANGES_WITHOUT_ADMIN = {
    "register": (
        lambda g: g.register_agent(
            AgentRegistration(
                name="Report Bot",
                agent_type=AgentType.WORKER,
                owner_user_id="u1",
                operator_org_id="o",
            )
        ),
        "Cannot register agent 'Report Bot': Keycloak agents are created through its Admin "
        "interface, and no admin credentials are configured.",
    ),
    **{
        verb: (
            lambda g, verb=verb: getattr(g, f"{verb}_agent")("agent:bot"),
            f"Cannot {verb} agent 'agent:bot': Keycloak agents are changed through its Admin "
            "interface, and no admin credentials are configured.",
        )
        for verb in ("revoke", "suspend", "reactivate")
    },
}


@pytest.mark.parametrize("change", list(CHANGES_WITHOUT_ADMIN))
async def test_an_agent_change_without_admin_credentials_is_a_configuration_error(
    kc: StandInKeycloak, config: KeycloakConfig, change: str
) -> None:
    # Keycloak has the agent: it is not "not found", it cannot be asked.
    agent_client(kc, "agent:bot", korva_status="suspended")
    unconfigured = config.model_copy(update={"admin_username": None, "admin_password": None})
    gateway = IAMGateway(agent_provider=KeycloakProvider(unconfigured), secret_key="s" * 32)
    call, reason = CHANGES_WITHOUT_ADMIN[change]
    result = await call(gateway)
    assert (result.error.code, result.error.message) == (ErrorCode.CONFIGURATION_ERROR, reason)
    assert kc.requests() == []


async def test_a_listing_without_admin_credentials_is_an_outage_not_an_empty_registry(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    agent_client(kc, "agent:bot")
    unconfigured = config.model_copy(update={"admin_username": None, "admin_password": None})
    gateway = IAMGateway(agent_provider=KeycloakProvider(unconfigured), secret_key="s" * 32)
    with pytest.raises(ProviderUnavailableError) as raised:
        await gateway.list_agents()
    assert raised.value.message == (
        "Cannot list agents: Keycloak agents are read through its Admin interface, and no admin "
        "credentials are configured."
    )
    assert kc.requests() == []
