"""End to end: an IAMGateway whose providers are one KeycloakProvider (every role it serves) and
a KeycloakDPoPProvider, over the stand-in Keycloak (and a native service sharing its delegation
secret)."""

from __future__ import annotations

import logging
import uuid
from collections.abc import Iterator

import pytest
from support.agent_reads import agent_reads
from support.gateway_fakes import RecordingAuditHandler
from support.keycloak_standin import StandInKeycloak, break_binding_check, break_keycloak
from support.native import TEST_SECRET_KEY, native_provider, private_database

from korva.client.dpop import DPoPClient
from korva.core.exceptions import NotSupportedError, ProviderUnavailableError
from korva.core.gateway import AuditConfig, IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, PrincipalType, TaskContext
from korva.core.types.dpop import DPoPConfig
from korva.core.types.inputs import (
    OrganizationCreateInput,
    PasswordCredentials,
    TokenCredentials,
    UserCreateInput,
)
from korva.core.types.result import ErrorCode
from korva.dpop.store import InProcessDPoPStore
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.dpop import KeycloakDPoPProvider
from korva.providers.keycloak.provider import KeycloakProvider
from korva.providers.native import NativeProvider

SECRET = "gateway-secret-0123456789abcdef0123"
NONCE_SECRET = "one nonce secret for every worker of the service"
INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"
URL = "https://api.example/reports"
ADMIN = "/admin/realms/korva-test"
USER_READS = [
    ("GET", f"{ADMIN}/users/u1"),
    ("GET", f"{ADMIN}/users"),
    ("GET", f"{ADMIN}/users/u1/role-mappings/realm/composite"),
]
USER_FAILED = "Keycloak's Admin interface could not be asked for the user"
TASK = TaskContext(id="t1", purpose="quarterly report")
READ_SCOPE = DelegationScope(scopes=["reports:read"])
REPORT_BOT = AgentRegistration(
    name="Report Bot",
    agent_type=AgentType.WORKER,
    owner_user_id="u1",
    operator_org_id="org-1",
    allowed_scopes=["reports:read", "reports:write"],
)
PASSWORD = "Correct-Horse-Battery-9"


def keycloak_gateway(
    config: KeycloakConfig, secret: str = SECRET, audit_config: AuditConfig | None = None
) -> IAMGateway:
    provider = KeycloakProvider(config)
    return IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        organization_provider=provider,
        agent_provider=provider,
        dpop_provider=KeycloakDPoPProvider(config),
        # The factory takes no secret and KeycloakConfig has none: delegation signs with this.
        secret_key=secret,
        audit_config=audit_config,
    )


@pytest.fixture
def gateway(config: KeycloakConfig) -> IAMGateway:
    return keycloak_gateway(config)


def realm_with_reader(kc: StandInKeycloak) -> None:
    kc.add_user("u1", roles=("doc:read",), email="a@example.com")
    kc.tokens["kc-token"] = {"sub": "u1", "email": "a@example.com"}


@pytest.mark.parametrize("outage", ["503", "admin token", "closed port", "timeout"])
async def test_user_reads_and_checks_keycloak_could_not_answer_are_unavailable(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str
) -> None:
    realm_with_reader(kc)
    changes = break_keycloak(kc, outage, USER_READS)
    gateway = keycloak_gateway(config.model_copy(update=changes))
    answers = {
        "get_user": await gateway.get_user("u1", "org-1"),
        "get_user_by_email": await gateway.get_user_by_email("a@example.com", "org-1"),
        "check_permission": await gateway.check_permission("u1", "doc:read", "org-1"),
        "get_user_roles": await gateway.get_user_roles("u1", "org-1"),
        "get_user_permissions": await gateway.get_user_permissions("u1", "org-1"),
    }
    for name, answer in answers.items():
        assert answer.error.code == ErrorCode.PROVIDER_UNAVAILABLE, name
        assert answer.error.message.startswith("Keycloak's Admin interface could not be asked")
    # A sign-in by token and a hybrid session check read the user too.
    signin = await gateway.authenticate(TokenCredentials(access_token="kc-token"), "org-1")
    assert signin.error.code == ErrorCode.PROVIDER_UNAVAILABLE
    with pytest.raises(ProviderUnavailableError):
        await gateway.validate_session_hybrid("kc-token", "org-1")
    if outage != "closed port":
        # The session check itself reads the token alone.
        assert (await gateway.validate_session("kc-token", "org-1")).value.id == "u1"


@pytest.mark.parametrize("outage", ["503", "closed port", "timeout", "not json"])
async def test_a_token_keycloak_could_not_introspect_is_unavailable(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str
) -> None:
    realm_with_reader(kc)
    changes = break_keycloak(kc, outage, [("POST", INTROSPECT)])
    gateway = keycloak_gateway(config.model_copy(update=changes))
    for check in (gateway.validate_session, gateway.validate_session_hybrid):
        with pytest.raises(ProviderUnavailableError) as raised:
            await check("kc-token", "org-1")
        assert raised.value.message == "Keycloak could not be asked to introspect the token"
    signin = await gateway.authenticate(TokenCredentials(access_token="kc-token"), "org-1")
    assert signin.error.code == ErrorCode.PROVIDER_UNAVAILABLE
    delegation = await gateway.delegate_to_agent("kc-token", "agent:bot", TASK, READ_SCOPE)
    assert (delegation.error.code, delegation.error.message) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        "Failed to check the principal token: Keycloak's token introspection is unavailable.",
    )


async def test_what_keycloak_answers_stays_the_gateways_answer(
    kc: StandInKeycloak, gateway: IAMGateway
) -> None:
    realm_with_reader(kc)
    kc.add_user("u2", roles=("member",))
    assert (await gateway.get_user("ghost", "org-1")).error.code == ErrorCode.USER_NOT_FOUND
    missing = await gateway.get_user_by_email("ghost@example.com", "org-1")
    assert missing.error.code == ErrorCode.USER_NOT_FOUND
    assert (await gateway.check_permission("u2", "doc:read", "org-1")).value is False
    assert (await gateway.check_permission("ghost", "doc:read", "org-1")).value is False
    assert (await gateway.check_permission("u1", "doc:read", "org-1")).value is True
    assert (await gateway.get_user_permissions("ghost", "org-1")).value == []
    signin = await gateway.authenticate(TokenCredentials(access_token="expired"), "org-1")
    assert signin.error.code == ErrorCode.AUTHENTICATION_FAILED
    assert (await gateway.authenticate(TokenCredentials(access_token="kc-token"), "org-1")).is_ok
    hybrid = await gateway.validate_session_hybrid("expired", "org-1")
    assert hybrid.error.code == ErrorCode.INVALID_TOKEN
    delegation = await gateway.delegate_to_agent("expired", "agent:bot", TASK, READ_SCOPE)
    assert delegation.error.code == ErrorCode.DELEGATION_TOKEN_INVALID


async def test_sessions_agents_and_delegation(kc: StandInKeycloak, gateway: IAMGateway) -> None:
    kc.add_user("u1", roles=("admin",), email="a@example.com")
    kc.tokens["kc-token"] = {
        "sub": "u1",
        "email": "a@example.com",
        "realm_access": {"roles": ["admin"]},
    }

    session = await gateway.validate_session("kc-token", "org-1")
    assert session.is_ok and session.value.roles == ["admin"]
    hybrid = await gateway.validate_session_hybrid("kc-token", "org-1")
    assert hybrid.value.id == "u1" and hybrid.value.organization_id == "org-1"
    assert (
        await gateway.validate_session("nope", "org-1")
    ).error.code == ErrorCode.SESSION_NOT_FOUND

    registered = await gateway.register_agent(
        AgentRegistration(
            name="Report Bot",
            agent_type=AgentType.WORKER,
            owner_user_id="u1",
            operator_org_id="org-1",
            allowed_scopes=["reports:read", "reports:write"],
        )
    )
    assert registered.is_ok
    agent_id = registered.value.id
    assert agent_id == "agent:report-bot"
    task = TaskContext(id="t1", purpose="quarterly report")
    requested = DelegationScope(scopes=["reports:read"])

    from_keycloak = await gateway.delegate_to_agent("kc-token", agent_id, task, requested)
    assert from_keycloak.is_ok
    checked = await gateway.validate_delegation_token(from_keycloak.value.token)
    assert checked.is_ok
    assert [(link.principal_id, link.principal_type) for link in checked.value.chain.links] == [
        ("u1", PrincipalType.USER),
        (agent_id, PrincipalType.AGENT),
    ]

    kc.log.clear()
    principal = gateway.mint_principal_jwt("u1").value
    from_own_token = await gateway.delegate_to_agent(principal, agent_id, task, requested)
    assert from_own_token.is_ok
    assert kc.requests("POST", INTROSPECT) == []  # the library's own token needs no Keycloak
    assert (
        await gateway.validate_delegation_token(from_own_token.value.token)
    ).value.agent_id == agent_id

    # the agent's own service-account token speaks for no user
    kc.tokens["agent-token"] = {"sub": "service-account-agent-report-bot", "azp": agent_id}
    refused = await gateway.delegate_to_agent("agent-token", agent_id, task, requested)
    assert refused.error.code == ErrorCode.DELEGATION_TOKEN_INVALID
    assert (await gateway.validate_session("agent-token", "org-1")).is_err

    assert (await gateway.agent_provider.suspend_agent(agent_id)).is_ok
    suspended = await gateway.delegate_to_agent(principal, agent_id, task, requested)
    assert suspended.error.code == ErrorCode.AGENT_SUSPENDED


async def test_a_logout_ends_the_keycloak_session_of_the_token(
    kc: StandInKeycloak, gateway: IAMGateway
) -> None:
    kc.add_user("u1", email="a@example.com")
    holder = DPoPClient()
    session = kc.sign_in("u1", "kc-token", email="a@example.com")
    # A DPoP-bound token of the same session (Keycloak binds it at its token endpoint).
    kc.tokens["bound"] = {"sub": "u1", "sid": session, "cnf": {"jkt": holder.jwk_thumbprint}}
    kc.sign_in("u1", "other-device")
    dpop = gateway.dpop_provider

    async def bound_check():
        proof = holder.create_proof("GET", URL, "bound", nonce=await dpop.generate_nonce())
        return await gateway.validate_session_with_dpop("bound", "org-1", proof, "GET", URL)

    assert (await gateway.validate_session("kc-token", "org-1")).is_ok
    assert (await bound_check()).is_ok

    kc.log.clear()
    assert (await gateway.logout("kc-token", "org-1")).is_ok
    assert [(r.method, r.path) for r in kc.admin_requests()] == [
        ("DELETE", f"{ADMIN}/sessions/{session}")
    ]
    ended = await gateway.validate_session("kc-token", "org-1")
    assert ended.error.code == ErrorCode.SESSION_NOT_FOUND
    hybrid = await gateway.validate_session_hybrid("kc-token", "org-1")
    assert hybrid.error.code == ErrorCode.INVALID_TOKEN
    assert (await bound_check()).error.code == ErrorCode.SESSION_NOT_FOUND
    delegation = await gateway.delegate_to_agent("kc-token", "agent:bot", TASK, READ_SCOPE)
    assert delegation.error.code == ErrorCode.DELEGATION_TOKEN_INVALID
    # The user's other session stands; a second logout of the token has nothing to end.
    assert (await gateway.validate_session("other-device", "org-1")).is_ok
    again = await gateway.logout("kc-token", "org-1")
    assert (again.error.code, again.error.message) == (
        ErrorCode.SESSION_ERROR,
        "Failed to revoke session",
    )


@pytest.mark.parametrize("also_regular", [False, True])
async def test_a_logout_ends_the_offline_session_of_the_token(
    kc: StandInKeycloak, gateway: IAMGateway, also_regular: bool, caplog
) -> None:
    kc.add_user("u1")
    token, session = kc.sign_in_jwt("u1", offline=True)
    if also_regular:  # signed in on the device that asked for offline access, still there
        kc.sessions[session] = dict(kc.offline_sessions[session])
    assert (await gateway.validate_session(token, "org-1")).is_ok
    kc.log.clear()
    caplog.set_level(logging.DEBUG)
    assert (await gateway.logout(token, "org-1")).is_ok
    # A success has nothing to warn about: a session of the two that was not there is no fault.
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    deleted = [(r.method, r.route, r.query) for r in kc.admin_requests()]
    assert deleted == [
        ("DELETE", f"{ADMIN}/sessions/{session}", {"isOffline": ["true"]}),
        ("DELETE", f"{ADMIN}/sessions/{session}", {}),
    ]
    assert session not in kc.offline_sessions and session not in kc.sessions
    ended = await gateway.validate_session(token, "org-1")
    assert ended.error.code == ErrorCode.SESSION_NOT_FOUND


async def test_a_logout_whose_offline_session_outlives_it_answers_nothing_ended(
    kc: StandInKeycloak, gateway: IAMGateway
) -> None:
    kc.add_user("u1")
    token, session = kc.sign_in_jwt("u1", offline=True)
    kc.sessions[session] = dict(kc.offline_sessions[session])
    # A Keycloak that takes the offline removal for a regular one: the offline session lives.
    kc.script("DELETE", f"{ADMIN}/sessions/{session}", 404, {"error": "Session not found"})
    answer = await gateway.logout(token, "org-1")
    assert answer.error.code == ErrorCode.SESSION_ERROR
    assert session in kc.offline_sessions
    assert (await gateway.validate_session(token, "org-1")).is_ok


async def test_a_token_naming_a_session_keycloak_does_not_vouch_for_ends_nothing(
    kc: StandInKeycloak, gateway: IAMGateway
) -> None:
    kc.add_user("u1")
    kc.add_user("mallory")
    _, victims = kc.sign_in_jwt("u1")
    # Made up to name the other user's session, as a Keycloak token would, but never issued.
    for forged in (
        kc.jwt(sub="u1", sid=victims, session_state=victims, typ="Bearer"),
        kc.jwt(sub="mallory", sid=victims, scope="openid offline_access"),
    ):
        answer = await gateway.logout(forged, "org-1")
        assert answer.error.code == ErrorCode.SESSION_ERROR
    assert victims in kc.sessions
    assert [r.method for r in kc.admin_requests()] == []


@pytest.mark.parametrize("outage", ["503", "admin token", "timeout"])
async def test_a_logout_keycloak_could_not_make_is_unavailable(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str
) -> None:
    kc.add_user("u1")
    session = kc.sign_in("u1", "kc-token")
    changes = break_keycloak(kc, outage, [("DELETE", f"{ADMIN}/sessions/{session}")])
    answer = await keycloak_gateway(config.model_copy(update=changes)).logout("kc-token", "org-1")
    assert (answer.error.code, answer.error.message) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        "Keycloak's Admin interface could not be asked to end the session",
    )
    # Not known to have ended, and here it did not: the client may sign out again.
    assert (await keycloak_gateway(config).validate_session("kc-token", "org-1")).is_ok


@pytest.fixture(scope="module")
def native_url(pg_url: str) -> Iterator[str]:
    """A database of this module's own for the native service beside Keycloak: the session's
    database stays free of korva's schema."""
    with private_database(pg_url) as url:
        yield url


async def test_a_korva_session_roots_no_chain_on_a_keycloak_service(
    kc: StandInKeycloak, config: KeycloakConfig, native_url: str
) -> None:
    # A Keycloak service sharing the delegation secret with a native one: a token minted there
    # from the native session's token would name no session and outlive its sign-out.
    async with native_provider(NativeProvider, native_url) as native:
        native_gateway = IAMGateway.from_fullstack_provider(native)
        email = f"shared-{uuid.uuid4().hex[:10]}@example.com"
        await native.create_user_with_password(UserCreateInput(email=email), PASSWORD, "default")
        signed_in = await native_gateway.authenticate(
            PasswordCredentials(email=email, password=PASSWORD), "default"
        )
        session = signed_in.token.access_token
        keycloak = keycloak_gateway(config, secret=TEST_SECRET_KEY)
        agent_id = (await keycloak.register_agent(REPORT_BOT)).value.id
        for moment in ("signed in", "signed out"):
            refused = await keycloak.delegate_to_agent(session, agent_id, TASK, READ_SCOPE)
            assert (refused.error.code, refused.error.message) == (
                ErrorCode.DELEGATION_TOKEN_INVALID,
                "Principal token is a korva session token, whose session this provider cannot "
                "check.",
            ), moment
            if moment == "signed in":
                assert (await native_gateway.logout(session, "default")).is_ok
        assert kc.requests("POST", INTROSPECT) == []


SESSION_ENDED = "Principal session is no longer valid."


async def test_a_logout_ends_the_delegations_of_its_keycloak_session(
    kc: StandInKeycloak, gateway: IAMGateway
) -> None:
    kc.add_user("u1")
    session = kc.sign_in("u1", "kc-token")
    kc.sign_in("u1", "other-device")
    agent_id = (await gateway.register_agent(REPORT_BOT)).value.id
    minted = (await gateway.delegate_to_agent("kc-token", agent_id, TASK, READ_SCOPE)).value.token
    handed_on = (await gateway.delegate_to_agent(minted, agent_id, TASK, READ_SCOPE)).value.token
    other = (await gateway.delegate_to_agent("other-device", agent_id, TASK, READ_SCOPE)).value
    for token in (minted, handed_on, other.token):
        assert (await gateway.validate_delegation_token(token)).is_ok

    assert (await gateway.logout("kc-token", "org-1")).is_ok
    assert session not in kc.sessions
    for token in (minted, handed_on):
        refused = await gateway.validate_delegation_token(token)
        assert (refused.error.code, refused.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            SESSION_ENDED,
        )
        onward = await gateway.delegate_to_agent(token, agent_id, TASK, READ_SCOPE)
        assert (onward.error.code, onward.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            SESSION_ENDED,
        )
    # The user's other session, and what was minted in it, stand.
    assert (await gateway.validate_delegation_token(other.token)).is_ok


@pytest.mark.parametrize("outage", ["503", "admin token", "timeout"])
async def test_a_keycloak_session_that_could_not_be_checked_is_unavailable(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str
) -> None:
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token")
    agent_id = (await keycloak_gateway(config).register_agent(REPORT_BOT)).value.id
    minted = await keycloak_gateway(config).delegate_to_agent(
        "kc-token", agent_id, TASK, READ_SCOPE
    )
    changes = break_keycloak(kc, outage, [("GET", f"{ADMIN}/users/u1/sessions")])
    gateway = keycloak_gateway(config.model_copy(update=changes))
    # For the integrations to answer 503: the token is neither refused nor taken as live.
    with pytest.raises(ProviderUnavailableError) as raised:
        await gateway.validate_delegation_token(minted.value.token)
    assert raised.value.message == (
        "Keycloak's Admin interface could not be asked for the user's sessions"
    )
    for principal in ("kc-token", minted.value.token):
        answer = await gateway.delegate_to_agent(principal, agent_id, TASK, READ_SCOPE)
        assert (answer.error.code, answer.error.message) == (
            ErrorCode.PROVIDER_UNAVAILABLE,
            "Failed to check the principal session: Keycloak's Admin interface is unavailable.",
        )


async def test_a_keycloak_session_roots_no_chain_on_a_native_service(
    kc: StandInKeycloak, config: KeycloakConfig, native_url: str
) -> None:
    # A native service sharing the delegation secret with a Keycloak one: the store cannot tell
    # whether a Keycloak session has been signed out of, so it takes no token naming one.
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token")
    keycloak = keycloak_gateway(config, secret=TEST_SECRET_KEY)
    agent_id = (await keycloak.register_agent(REPORT_BOT)).value.id
    minted = (await keycloak.delegate_to_agent("kc-token", agent_id, TASK, READ_SCOPE)).value
    assert (await keycloak.validate_delegation_token(minted.token)).is_ok
    async with native_provider(NativeProvider, native_url) as native:
        native_gateway = IAMGateway.from_fullstack_provider(native)
        unchecked = "minted from a Keycloak session, which this provider cannot check."
        with agent_reads(native) as reads:
            refused = await native_gateway.validate_delegation_token(minted.token)
            assert (refused.error.code, refused.error.message) == (
                ErrorCode.DELEGATION_TOKEN_INVALID,
                f"Invalid delegation token: it was {unchecked}",
            )
            onward = await native_gateway.delegate_to_agent(
                minted.token, "agent:default:report-bot", TASK, READ_SCOPE
            )
            assert (onward.error.code, onward.error.message) == (
                ErrorCode.DELEGATION_TOKEN_INVALID,
                f"Principal token was {unchecked}",
            )
        assert reads == []  # refused on the token alone, before the chain's statement


async def test_dpop_bound_session(kc: StandInKeycloak, gateway: IAMGateway) -> None:
    client = DPoPClient()
    kc.tokens["bound"] = {"sub": "u1", "cnf": {"jkt": client.jwk_thumbprint}}
    dpop = gateway.dpop_provider
    proof = client.create_proof("GET", URL, "bound", nonce=await dpop.generate_nonce())
    result = await gateway.validate_session_with_dpop("bound", "org-1", proof, "GET", URL)
    assert result.is_ok and result.value.id == "u1"

    intruder = DPoPClient()
    stolen = intruder.create_proof("GET", URL, "bound", nonce=await dpop.generate_nonce())
    refused = await gateway.validate_session_with_dpop("bound", "org-1", stolen, "GET", URL)
    assert refused.error.code == ErrorCode.DPOP_KEY_MISMATCH


@pytest.mark.parametrize("outage", ["503", "closed port", "timeout", "not json"])
async def test_a_binding_keycloak_could_not_check_is_unavailable(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str
) -> None:
    holder = DPoPClient()
    kc.add_user("u1")
    kc.tokens["bound"] = {"sub": "u1", "cnf": {"jkt": holder.jwk_thumbprint}}
    changes = break_binding_check(kc, outage, "bound")
    provider = KeycloakProvider(config)
    store = InProcessDPoPStore()

    def gateway_with(dpop_config: KeycloakConfig) -> IAMGateway:
        dpop = KeycloakDPoPProvider(dpop_config, store=store, nonce_secret=NONCE_SECRET)
        return IAMGateway(user_store=provider, session_provider=provider, dpop_provider=dpop)

    gateway = gateway_with(config.model_copy(update=changes))
    nonce = await gateway.dpop_provider.generate_nonce()
    proof = holder.create_proof("GET", URL, "bound", nonce=nonce)
    with pytest.raises(ProviderUnavailableError) as raised:
        await gateway.validate_session_with_dpop("bound", "org-1", proof, "GET", URL)
    assert raised.value.message == "Keycloak could not be asked to introspect the token"
    # The proof was not judged: neither it nor its nonce is spent, so it passes once Keycloak
    # answers again.
    assert len(store) == 0
    kc.reset()
    kc.add_user("u1")
    kc.tokens["bound"] = {"sub": "u1", "cnf": {"jkt": holder.jwk_thumbprint}}
    again = await gateway_with(config).validate_session_with_dpop(
        "bound", "org-1", proof, "GET", URL
    )
    assert again.value.id == "u1"


async def test_a_binding_keycloak_refuses_keeps_its_refusal(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    holder = DPoPClient()
    kc.tokens["bound"] = {"sub": "u1", "cnf": {"jkt": holder.jwk_thumbprint}}
    # Inactive by the time the binding is read: Keycloak judged the token.
    kc.script("POST", INTROSPECT, 200, {"active": True, **kc.tokens["bound"]})
    kc.script("POST", INTROSPECT, 200, {"active": False})
    provider = KeycloakProvider(config)
    dpop = KeycloakDPoPProvider(config, DPoPConfig(nonce_enabled=False))
    gateway = IAMGateway(user_store=provider, session_provider=provider, dpop_provider=dpop)
    proof = holder.create_proof("GET", URL, "bound")
    refused = await gateway.validate_session_with_dpop("bound", "org-1", proof, "GET", URL)
    assert (refused.error.code, refused.error.message) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "Token introspection failed",
    )


async def test_writes_keycloak_keeps_to_itself_fail_through_the_gateway(
    kc: StandInKeycloak, config: KeycloakConfig, caplog
) -> None:
    realm_with_reader(kc)
    audit = RecordingAuditHandler()
    gateway = keycloak_gateway(config, audit_config=AuditConfig(handlers=[audit]))
    caplog.set_level(logging.WARNING, logger="korva.providers.keycloak.provider")
    # A password reset that changed nothing is no success, and leaves no trace of one.
    reset = await gateway.set_user_password("u1", "N3w-password!", "org-1")
    assert (reset.error.code, reset.error.message) == (
        ErrorCode.INTERNAL_ERROR,
        "Failed to set password for user 'u1'.",
    )
    assert audit.events == []
    organizations = gateway.organization_provider
    assert await organizations.add_user_to_organization("u1", "org-2", "member") is False
    assert await organizations.remove_user_from_organization("u1", "org-1") is False
    assert await organizations.set_user_organization_role("u1", "org-1", "admin") is False
    assert await organizations.delete_organization("org-1") is False
    with pytest.raises(NotSupportedError):
        await organizations.create_organization(OrganizationCreateInput(name="Acme"))
    assert kc.requests() == []
    assert "N3w-password!" not in caplog.text
    # Where the user's organization lives, nothing moved.
    assert (await gateway.get_user("u1", "org-1")).value.organization_id == "org-1"


async def test_a_sign_in_whose_identity_keycloak_cannot_link_still_resolves_its_user(
    kc: StandInKeycloak, gateway: IAMGateway, caplog
) -> None:
    # Not found under its own id (the user went, or the token speaks for another realm's user),
    # found by its address: the link the gateway asks for is not stored, and the sign-in goes on
    # as it did when the provider said it was.
    realm_with_reader(kc)
    kc.tokens["elsewhere"] = {"sub": "u9", "email": "a@example.com"}
    caplog.set_level(logging.WARNING, logger="korva.providers.keycloak.provider")
    for _ in range(2):
        signed_in = await gateway.authenticate(TokenCredentials(access_token="elsewhere"), "org-1")
        assert signed_in.is_ok and signed_in.user.id == "u1"
        # The session is Keycloak's: the caller goes on with the access token it signed in with.
        assert signed_in.token.access_token == ""
    assert [m for m in caplog.messages if "link_external_identity" in m] == [
        "link_external_identity called on KeycloakProvider - it keeps no identity links: a "
        "Keycloak identity is the Keycloak user it names; nothing was changed (logged once per "
        "process)"
    ]
    assert {r.method for r in kc.admin_requests()} == {"GET"}


PROOF_BOUND = (
    "Principal token is bound to a proof-of-possession key (cnf); it cannot mint an unbound "
    "delegation token."
)


async def test_a_dpop_bound_keycloak_token_mints_no_delegation(
    kc: StandInKeycloak, gateway: IAMGateway
) -> None:
    holder = DPoPClient()
    kc.add_user("u1")
    session = kc.sign_in("u1", "kc-token")
    # The same session's DPoP-bound token: usable only with a proof of the holder's key.
    kc.tokens["bound"] = {"sub": "u1", "sid": session, "cnf": {"jkt": holder.jwk_thumbprint}}
    agent_id = (await gateway.register_agent(REPORT_BOT)).value.id
    kc.log.clear()
    refused = await gateway.delegate_to_agent("bound", agent_id, TASK, READ_SCOPE)
    assert (refused.error.code, refused.error.message) == (ErrorCode.DPOP_REQUIRED, PROOF_BOUND)
    # Refused on Keycloak's word about the token, before its session or agent is looked up.
    assert [(r.method, r.route) for r in kc.requests()] == [("POST", INTROSPECT)]
    # The bound token still serves with its proof, and the session's bearer token delegates.
    dpop = gateway.dpop_provider
    proof = holder.create_proof("GET", URL, "bound", nonce=await dpop.generate_nonce())
    assert (await gateway.validate_session_with_dpop("bound", "org-1", proof, "GET", URL)).is_ok
    assert (await gateway.delegate_to_agent("kc-token", agent_id, TASK, READ_SCOPE)).is_ok
