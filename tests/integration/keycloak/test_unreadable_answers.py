"""The gateway and the providers over a Keycloak that answers records korva cannot read (claims or
fields of the wrong types or shapes, times out of range, attributes that are no mapping of lists,
a user, role, session or client without its id or name, a body nested too deep): each is
Keycloak's fault, answered as an outage (ProviderUnavailableError, or PROVIDER_UNAVAILABLE), said
once in the log by its kind, with no value of the record."""

from __future__ import annotations

import logging
import traceback
from typing import Any

import pytest
from support.keycloak_standin import StandInKeycloak
from support.unreadable_records import (
    KEYCLOAK_AGENT_CLIENTS,
    KEYCLOAK_CLAIMS,
    KEYCLOAK_ROLES,
    KEYCLOAK_SESSIONS,
    KEYCLOAK_USERS,
    LEAK,
    TOO_DEEP,
    agent_client,
    assert_said_once,
    cases,
)

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import TokenCredentials
from korva.core.types.result import ErrorCode
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.dpop import KeycloakDPoPProvider
from korva.providers.keycloak.provider import KeycloakProvider

SECRET = "gateway-secret-0123456789abcdef0123"
ADMIN = "/admin/realms/korva-test"
INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"
TASK = TaskContext(id="t1", purpose="report")
READ_SCOPE = DelegationScope(scopes=["docs:read"])
INTROSPECTION = "Keycloak answered a token introspection that could not be read"
USER = "Keycloak's Admin interface answered a user that could not be read"
ROLES = "Keycloak's Admin interface answered the user's roles that could not be read"
SESSIONS = "Keycloak's Admin interface answered the user's sessions that could not be read"
CLIENT = "Keycloak's Admin interface answered a client that could not be read"
BOT = AgentRegistration(
    name="bot",
    agent_type=AgentType.WORKER,
    owner_user_id="u1",
    operator_org_id="org-1",
    allowed_scopes=["docs:read"],
)


@pytest.fixture
def provider(config: KeycloakConfig) -> KeycloakProvider:
    return KeycloakProvider(config)


@pytest.fixture
def gateway(provider: KeycloakProvider) -> IAMGateway:
    return IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        agent_provider=provider,
        secret_key=SECRET,
    )


@pytest.fixture
def realm(kc: StandInKeycloak) -> StandInKeycloak:
    """u1 (realm role doc:read) signed in with "kc-token" in a session of its own."""
    kc.add_user("u1", roles=("doc:read",), email="a@example.com")
    kc.sign_in("u1", "kc-token", email="a@example.com")
    return kc


async def outage_of(call: Any, caplog: pytest.LogCaptureFixture) -> str:
    """The message of the outage that `call()` raises or answers, once the log is cleared."""
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="korva"):
        try:
            result = await call()
        except ProviderUnavailableError as raised:
            return raised.message
    assert result.is_err and result.error.code == ErrorCode.PROVIDER_UNAVAILABLE, result
    return result.error.message


@pytest.mark.parametrize("claims", cases(KEYCLOAK_CLAIMS))
async def test_an_introspection_korva_cannot_read_is_an_outage(
    realm: StandInKeycloak,
    config: KeycloakConfig,
    gateway: IAMGateway,
    caplog,
    claims: dict,
) -> None:
    realm.script("POST", INTROSPECT, 200, {"active": True, "sub": "u1", **claims}, times=None)
    for call in (
        lambda: gateway.validate_session("kc-token", "org-1"),
        lambda: gateway.validate_session_hybrid("kc-token", "org-1"),
        lambda: gateway.authenticate(TokenCredentials(access_token="kc-token"), "org-1"),
        lambda: gateway.logout("kc-token", "org-1"),
        lambda: KeycloakDPoPProvider(config).validate_token_binding("kc-token", "thumbprint"),
    ):
        assert await outage_of(call, caplog) == INTROSPECTION
        assert_said_once(caplog, INTROSPECTION)
    delegation = await gateway.delegate_to_agent("kc-token", "agent:bot", TASK, READ_SCOPE)
    assert (delegation.error.code, delegation.error.message) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        "Failed to check the principal token: Keycloak's token introspection is unavailable.",
    )
    # Nothing was asked of the Admin interface: no session was ended on an unread answer.
    assert len(realm.requests("POST", INTROSPECT)) == 6
    assert realm.requests("DELETE") == [] and realm.sessions


@pytest.mark.parametrize("record", cases(KEYCLOAK_USERS))
async def test_a_user_korva_cannot_read_is_an_outage(
    realm: StandInKeycloak,
    provider: KeycloakProvider,
    gateway: IAMGateway,
    caplog,
    record: dict,
) -> None:
    realm.add_user("u2", roles=("admin",))
    realm.script("GET", f"{ADMIN}/users/u1", 200, record, times=None)
    realm.script("GET", f"{ADMIN}/users", 200, [record], times=None)
    for call in (
        lambda: gateway.get_user("u1", "org-1"),
        lambda: gateway.get_user_by_email("a@example.com", "org-1"),
        lambda: gateway.check_permission("u1", "doc:read", "org-1"),
        lambda: gateway.get_user_permissions("u1", "org-1"),
        lambda: gateway.validate_session_hybrid("kc-token", "org-1"),
        lambda: gateway.authenticate(TokenCredentials(access_token="kc-token"), "org-1"),
        lambda: provider.list_users("org-1"),
        lambda: provider.assign_role("u2", "doc:read", "org-1", caller_id="u1"),
    ):
        assert await outage_of(call, caplog) == USER
        assert_said_once(caplog, USER)
    # A session is read from its token alone; the roles stayed unchanged.
    assert (await gateway.validate_session("kc-token", "org-1")).value.id == "u1"
    assert realm.requests("POST", f"{ADMIN}/users/u2/role-mappings/realm") == []


@pytest.mark.parametrize("roles", cases(KEYCLOAK_ROLES))
async def test_roles_korva_cannot_read_are_an_outage(
    realm: StandInKeycloak,
    provider: KeycloakProvider,
    gateway: IAMGateway,
    caplog,
    roles: list,
) -> None:
    realm.script("GET", f"{ADMIN}/users/u1/role-mappings/realm/composite", 200, roles, times=None)
    for call in (
        lambda: gateway.get_user_roles("u1", "org-1"),
        lambda: gateway.get_user("u1", "org-1"),
        lambda: gateway.check_permission("u1", "doc:read", "org-1"),
    ):
        assert await outage_of(call, caplog) == ROLES
        assert_said_once(caplog, ROLES)
    # Nothing was cached of them; a listing shows the user without roles, and says why.
    assert provider._role_cache == {}
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="korva"):
        [listed] = await provider.list_users("org-1")
    assert (listed.id, listed.roles) == ("u1", [])
    assert_said_once(caplog, ROLES)


@pytest.mark.parametrize("sessions", cases(KEYCLOAK_SESSIONS))
async def test_sessions_korva_cannot_read_are_an_outage(
    realm: StandInKeycloak, gateway: IAMGateway, caplog, sessions: list
) -> None:
    assert (await gateway.register_agent(BOT)).is_ok
    minted = await gateway.delegate_to_agent("kc-token", "agent:bot", TASK, READ_SCOPE)
    assert minted.is_ok
    realm.script("GET", f"{ADMIN}/users/u1/sessions", 200, sessions, times=None)
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="korva"):
        again = await gateway.delegate_to_agent("kc-token", "agent:bot", TASK, READ_SCOPE)
    assert (again.error.code, again.error.message) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        "Failed to check the principal session: Keycloak's Admin interface is unavailable.",
    )
    assert_said_once(caplog, SESSIONS)
    # Never "the session has ended": a token minted from it is not known to be refused.
    validated = await outage_of(
        lambda: gateway.validate_delegation_token(minted.value.token), caplog
    )
    assert validated == SESSIONS
    assert_said_once(caplog, SESSIONS)


@pytest.mark.parametrize("changes", cases(KEYCLOAK_AGENT_CLIENTS))
async def test_an_agent_client_korva_cannot_read_is_an_outage(
    kc: StandInKeycloak, provider: KeycloakProvider, gateway: IAMGateway, caplog, changes: dict
) -> None:
    kc.clients["int-1"] = agent_client("agent:bot", "int-1", changes)
    changed = "Failed to {} agent 'agent:bot': Keycloak's Admin interface is unavailable."
    for call, message in (
        (lambda: provider.get_agent("agent:bot"), CLIENT),
        (provider.list_agents, CLIENT),
        (lambda: gateway.revoke_agent("agent:bot"), changed.format("revoke")),
        (lambda: gateway.suspend_agent("agent:bot"), changed.format("suspend")),
        (lambda: gateway.reactivate_agent("agent:bot"), changed.format("reactivate")),
    ):
        assert await outage_of(call, caplog) == message
        assert_said_once(caplog, CLIENT)
    # No status was written on a client that could not be read.
    assert kc.requests("PUT") == []
    # A registration whose client cannot be read back was made all the same: an outage.
    kc.clients.clear()
    created = f"{kc.url}{ADMIN}/clients/int-9"
    kc.script("POST", f"{ADMIN}/clients", 201, None, headers={"Location": created})
    kc.script("GET", f"{ADMIN}/clients/int-9", 200, agent_client("agent:bot", "int-9", changes))
    registered = await outage_of(lambda: gateway.register_agent(BOT), caplog)
    assert (
        registered == "Failed to register agent 'bot': Keycloak's Admin interface is unavailable."
    )
    assert_said_once(caplog, CLIENT)


@pytest.mark.parametrize(
    ("method", "path", "message"),
    [
        ("POST", INTROSPECT, "Keycloak could not be asked to introspect the token"),
        ("GET", f"{ADMIN}/users/u1", "Keycloak's Admin interface could not be asked for the user"),
    ],
)
async def test_a_body_nested_too_deep_is_an_outage(
    realm: StandInKeycloak, gateway: IAMGateway, caplog, method: str, path: str, message: str
) -> None:
    realm.script(method, path, 200, text=TOO_DEEP, times=None)
    call = (
        (lambda: gateway.validate_session("kc-token", "org-1"))
        if method == "POST"
        else (lambda: gateway.get_user("u1", "org-1"))
    )
    assert await outage_of(call, caplog) == message
    assert not [r for r in caplog.records if r.exc_info]
    assert realm.requests(method, path)


async def test_what_keycloak_leaves_out_keeps_its_default(
    kc: StandInKeycloak, gateway: IAMGateway, caplog
) -> None:
    kc.add_user("u1", roles=("doc:read",))
    kc.users["u1"].update(attributes={}, createdTimestamp=None, firstName=None)
    kc.tokens["bare"] = {"sub": "u1", "exp": None, "realm_access": {}, LEAK: [LEAK]}
    with caplog.at_level(logging.DEBUG, logger="korva"):
        session = await gateway.validate_session("bare", "org-1")
        user = await gateway.get_user("u1", "org-1")
    assert (session.value.id, session.value.roles) == ("u1", [])
    assert (user.value.organization_id, user.value.roles) == ("default", ["doc:read"])
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


async def test_a_fault_of_korvas_own_mapping_keeps_its_traceback(
    kc: StandInKeycloak, provider: KeycloakProvider, monkeypatch, caplog
) -> None:
    from korva.providers.keycloak import _answers

    def broken(*args: Any) -> Any:
        return {}["a key korva's own code got wrong"]

    monkeypatch.setattr(_answers, "map_keycloak_introspection_to_user", broken)
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token")
    gateway = IAMGateway(auth_provider=provider, session_provider=provider, secret_key=SECRET)
    # Not Keycloak's answer: the provider lets korva's own fault leave as itself.
    with pytest.raises(KeyError) as raised:
        await provider.validate_session("kc-token", "org-1")
    assert raised.traceback[-1].name == "broken"
    # The gateway judged nothing, so it answers an outage, never an ended session; the fault
    # stays behind it and is logged with its traceback, never as an unreadable answer.
    caplog.clear()
    with pytest.raises(ProviderUnavailableError) as unjudged:
        await gateway.validate_session("kc-token", "org-1")
    cause = unjudged.value.__cause__
    assert isinstance(cause, KeyError)
    assert traceback.extract_tb(cause.__traceback__)[-1].name == "broken"
    [logged] = [r for r in caplog.records if r.levelno >= logging.ERROR]
    assert logged.exc_info is not None and logged.exc_info[1] is cause
    assert INTROSPECTION not in caplog.text
