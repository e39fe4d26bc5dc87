"""Delegation tokens of the Keycloak provider: principal routing (the library's own HS256 tokens
never reach Keycloak), the Keycloak road, the agent checks, attenuation, ceiling, depth, task
binding and expiry, local validation, and the Keycloak session a chain from an access token lasts
with."""

from __future__ import annotations

import base64
import json
from datetime import UTC, datetime, timedelta

import pytest
from korva._engine import jwt_encode
from support.keycloak_standin import MASTER_TOKEN_PATH, StandInKeycloak, break_keycloak

from korva.core.delegation_utils import mint_principal_jwt
from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.agent import AgentIdentity, AgentStatus, AgentType
from korva.core.types.delegation import DelegationScope, PrincipalType, TaskContext
from korva.core.types.result import ErrorCode
from korva.providers.keycloak.agent_mixin import _PRINCIPAL_TOKEN_REJECTED_MSG
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider

SECRET = "delegation-secret-0123456789abcdef"
INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"
TASK = TaskContext(id="t1", purpose="report")
SESSIONS = "/admin/realms/korva-test/users/u1/sessions"
USER = "/admin/realms/korva-test/users/u1"
SESSION_ENDED = "Principal session is no longer valid."


def agent(agent_id: str = "agent:bot", **fields) -> AgentIdentity:
    values = {
        "id": agent_id,
        "name": "Bot",
        "agent_type": AgentType.WORKER,
        "owner_user_id": "u1",
        "operator_org_id": "korva-test",
        "allowed_scopes": ["docs:read", "docs:write"],
        "max_delegation_depth": 3,
    }
    return AgentIdentity(**{**values, **fields})


def scope(*scopes: str, seconds: int = 3600) -> DelegationScope:
    return DelegationScope(scopes=list(scopes), expires_in_seconds=seconds)


def foreign_jwt(alg: str = "RS256") -> str:
    def part(value: dict) -> str:
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()

    return f"{part({'alg': alg, 'typ': 'JWT'})}.{part({'sub': 'u1'})}.c2ln"


async def delegate(
    provider: KeycloakProvider, token: str, requested: DelegationScope | None = None, **kwargs
):
    kwargs.setdefault("agent", agent())
    return await provider.create_delegation_token(
        token,
        kwargs.pop("agent_id", "agent:bot"),
        kwargs.pop("task", TASK),
        requested or scope("docs:read"),
        SECRET,
        **kwargs,
    )


async def test_own_tokens_never_reach_keycloak(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    user_token = mint_principal_jwt("u1", SECRET, extra_claims={"email": "a@example.com"})
    first = await delegate(provider, user_token)
    assert first.is_ok
    links = first.value.chain.links
    assert [(link.principal_id, link.principal_type) for link in links] == [
        ("u1", PrincipalType.USER),
        ("agent:bot", PrincipalType.AGENT),
    ]
    assert links[0].profile == {"email": "a@example.com"}
    # a second hop from the delegation token itself
    second = await delegate(
        provider, first.value.token, agent=agent("agent:sub"), agent_id="agent:sub"
    )
    assert second.is_ok and second.value.chain.depth == 3
    assert kc.requests("POST", INTROSPECT) == []

    expired = jwt_encode(
        {"sub": "u1", "exp": int((datetime.now(UTC) - timedelta(minutes=5)).timestamp())}, SECRET
    )
    forged = mint_principal_jwt("u1", "another-secret")
    outcomes = [await delegate(provider, token) for token in (expired, forged, "", "   ")]
    assert [(r.error.code, r.error.message.split(" (")[0]) for r in outcomes] == [
        (ErrorCode.DELEGATION_TOKEN_EXPIRED, "Principal token expired."),
        (ErrorCode.DELEGATION_TOKEN_INVALID, "Invalid principal token"),
        (ErrorCode.DELEGATION_TOKEN_INVALID, "Invalid principal token"),
        (ErrorCode.DELEGATION_TOKEN_INVALID, "Invalid principal token"),
    ]
    assert kc.requests("POST", INTROSPECT) == []


async def test_keycloak_access_token_roots_a_user_chain(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    exp = int((datetime.now(UTC) + timedelta(minutes=10)).timestamp())
    kc.tokens["kc-token"] = {
        "sub": "u1",
        "exp": exp,
        "email": "a@example.com",
        "realm_access": {"roles": ["admin"]},
    }
    result = await delegate(provider, "kc-token")
    assert result.is_ok
    token = result.value
    root = token.chain.links[0]
    assert (root.principal_id, root.principal_type, root.scope.scopes) == (
        "u1",
        PrincipalType.USER,
        ["*"],
    )
    assert root.profile == {"email": "a@example.com"}
    assert token.chain.max_depth == 5
    assert token.expires_at == datetime.fromtimestamp(exp, UTC)  # never outlives the Keycloak token
    [introspection] = kc.requests("POST", INTROSPECT)
    assert introspection.form()["token"] == "kc-token"

    narrowed = await delegate(provider, "kc-token", principal_scope=scope("docs:read"))
    assert narrowed.value.chain.links[0].scope.scopes == ["docs:read"]
    kc.tokens[jwt := foreign_jwt()] = {"sub": "u2"}
    assert (await delegate(provider, jwt)).value.chain.links[0].principal_id == "u2"


@pytest.mark.parametrize(
    ("claims", "message"),
    [
        (None, _PRINCIPAL_TOKEN_REJECTED_MSG),
        # An `active` that is no boolean is no answer at all (test_unreadable_answers.py).
        ({"sub": "u1"}, _PRINCIPAL_TOKEN_REJECTED_MSG),
        (
            {"active": True, "sub": ""},
            "Keycloak token is active but carries no 'sub' claim; cannot root a delegation chain.",
        ),
        (
            {"active": True, "sub": "service-account-agent-bot", "azp": "agent:bot"},
            "issued to agent client 'agent:bot'",
        ),
        (
            {"active": True, "sub": "service-account-x", "client_id": "agent:x"},
            "issued to agent client 'agent:x'",
        ),
    ],
)
async def test_keycloak_road_refusals(
    kc: StandInKeycloak, provider: KeycloakProvider, claims, message: str
) -> None:
    if claims is not None:
        kc.script("POST", INTROSPECT, 200, claims)
    result = await delegate(provider, "opaque-access-token")
    assert result.error.code == ErrorCode.DELEGATION_TOKEN_INVALID
    assert message in result.error.message


PROOF_BOUND = (
    "Principal token is bound to a proof-of-possession key (cnf); it cannot mint an unbound "
    "delegation token."
)


def proof_bound_principal(kc: StandInKeycloak, kind: str) -> str:
    """A principal bound to a proof key, of the kind named: a DPoP-bound Keycloak access token
    (opaque or a JWT: Keycloak's introspection names the key either way), or a token of korva's
    own carrying `cnf` (a principal token, a native session's)."""
    binding = {"cnf": {"jkt": "holder-thumbprint"}}
    if kind == "keycloak opaque":
        kc.sign_in("u1", "bound-access-token", **binding)
        return "bound-access-token"
    if kind == "keycloak jwt":
        kc.sign_in("u1", token := foreign_jwt(), **binding)
        return token
    if kind == "korva principal":
        return mint_principal_jwt("u1", SECRET, extra_claims=binding)
    exp = int((datetime.now(UTC) + timedelta(minutes=10)).timestamp())
    return jwt_encode({"sub": "u1", "type": "access", "jti": "s1", "exp": exp, **binding}, SECRET)


@pytest.mark.parametrize(
    ("kind", "introspected"),
    [
        ("keycloak opaque", True),
        ("keycloak jwt", True),
        ("korva principal", False),
        ("korva session", False),
    ],
)
async def test_a_proof_bound_principal_mints_no_bearer_token(
    kc: StandInKeycloak, provider: KeycloakProvider, kind: str, introspected: bool
) -> None:
    kc.add_user("u1")
    token = proof_bound_principal(kc, kind)
    kc.log.clear()
    refused = await delegate(provider, token)
    assert (refused.error.code, refused.error.message) == (ErrorCode.DPOP_REQUIRED, PROOF_BOUND)
    # Refused before its session or its agent is asked for.
    assert [r.route for r in kc.requests()] == ([INTROSPECT] if introspected else [])


async def test_an_empty_binding_binds_nothing(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token", cnf={})
    assert (await delegate(provider, "kc-token")).is_ok


async def test_keycloak_expiry_that_is_null(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    # One that is no time cannot be read (test_unreadable_answers.py).
    kc.tokens["kc"] = {"sub": "u1", "exp": None}
    before = datetime.now(UTC)
    result = await delegate(provider, "kc", scope("docs:read", seconds=600))
    assert (
        before + timedelta(seconds=599)
        <= result.value.expires_at
        <= datetime.now(UTC) + timedelta(seconds=601)
    )


async def test_agent_checks(kc: StandInKeycloak, provider: KeycloakProvider) -> None:
    user_token = mint_principal_jwt("u1", SECRET)
    mismatch = await delegate(provider, user_token, agent=agent("agent:b"), agent_id="agent:a")
    assert (mismatch.error.code, mismatch.error.message) == (
        ErrorCode.CONFIGURATION_ERROR,
        "agent_id='agent:a' does not match agent.id='agent:b'.",
    )
    assert kc.requests() == []
    missing = await delegate(provider, user_token, agent=None, agent_id="agent:none")
    assert (missing.error.code, missing.error.message) == (
        ErrorCode.AGENT_NOT_FOUND,
        "Agent 'agent:none' not found.",
    )
    for status, code, text in (
        (AgentStatus.REVOKED, ErrorCode.AGENT_REVOKED, "Agent 'agent:bot' has been revoked."),
        (AgentStatus.SUSPENDED, ErrorCode.AGENT_SUSPENDED, "Agent 'agent:bot' is suspended."),
    ):
        result = await delegate(provider, user_token, agent=agent(status=status))
        assert (result.error.code, result.error.message) == (code, text)
    # looked up in Keycloak when not supplied
    kc.clients["i"] = {
        "id": "i",
        "clientId": "agent:kc",
        "enabled": True,
        "attributes": {"korva_agent_type": "worker", "korva_allowed_scopes": '["docs:read"]'},
    }
    assert (await delegate(provider, user_token, agent=None, agent_id="agent:kc")).is_ok


async def test_scope_depth_and_task_checks(provider: KeycloakProvider) -> None:
    user_token = mint_principal_jwt("u1", SECRET)
    ceiling = await delegate(
        provider,
        user_token,
        scope("docs:read", "docs:delete"),
        agent=agent(allowed_scopes=["docs:read"]),
    )
    assert (ceiling.error.code, ceiling.error.message) == (
        ErrorCode.SCOPE_ESCALATION_DENIED,
        "Scope 'docs:delete' exceeds agent's allowed_scopes ceiling.",
    )
    assert (await delegate(provider, user_token, scope(), agent=agent(allowed_scopes=[]))).is_ok
    assert (
        await delegate(provider, user_token, scope("docs:read"), agent=agent(allowed_scopes=[]))
    ).is_err
    escalation = await delegate(
        provider, user_token, scope("mail:send"), principal_scope=scope("docs:read")
    )
    assert escalation.error.message.startswith("Scope escalation denied:")  # before the ceiling

    shallow = await delegate(provider, user_token, agent=agent(max_delegation_depth=1))
    assert (shallow.error.code, shallow.error.message) == (
        ErrorCode.DELEGATION_DEPTH_EXCEEDED,
        "Delegation depth 2 exceeds agent max 1.",
    )
    assert (
        await delegate(provider, user_token, agent=agent(max_delegation_depth=2))
    ).value.chain.depth == 2

    bound = (await delegate(provider, user_token)).value.token
    other_task = await delegate(provider, bound, task=TaskContext(id="t2", purpose="p"))
    assert (other_task.error.code, other_task.error.message) == (
        ErrorCode.TASK_BINDING_VIOLATION,
        "Token bound to task 't1', cannot delegate for task 't2'.",
    )


async def test_expiry_follows_the_parent(provider: KeycloakProvider) -> None:
    soon = mint_principal_jwt("u1", SECRET, ttl_seconds=600)
    late = mint_principal_jwt("u1", SECRET, ttl_seconds=7200)
    capped = (await delegate(provider, soon, scope("docs:read", seconds=3600))).value
    assert capped.expires_at <= datetime.now(UTC) + timedelta(seconds=601)
    free = (await delegate(provider, late, scope("docs:read", seconds=3600))).value
    assert (
        datetime.now(UTC) + timedelta(seconds=3590)
        <= free.expires_at
        <= datetime.now(UTC) + timedelta(seconds=3601)
    )


async def test_validation_is_local(kc: StandInKeycloak, provider: KeycloakProvider) -> None:
    minted = (await delegate(provider, mint_principal_jwt("u1", SECRET))).value
    kc.log.clear()
    checked = await provider.validate_delegation_token(minted.token, SECRET)
    assert checked.is_ok and kc.requests() == []
    value = checked.value
    assert (value.agent_id, value.task.id, value.task.purpose, value.scope.scopes) == (
        "agent:bot",
        "t1",
        "report",
        ["docs:read"],
    )
    assert [link.principal_id for link in value.chain.links] == ["u1", "agent:bot"]
    assert (
        await provider.validate_delegation_token(minted.token, "wrong")
    ).error.code == ErrorCode.DELEGATION_TOKEN_INVALID

    now = int(datetime.now(UTC).timestamp())
    base = {"iss": "korva", "aud": "korva", "delegation_chain": [], "exp": now + 60}
    bare = await provider.validate_delegation_token(jwt_encode(base, SECRET), SECRET)
    assert bare.value.agent_id == ""
    assert abs((bare.value.issued_at - datetime.now(UTC)).total_seconds()) < 5
    assert (bare.value.task.id, bare.value.task.data_sensitivity) == ("", "standard")
    no_exp = {k: v for k, v in base.items() if k != "exp"}
    refused = await provider.validate_delegation_token(jwt_encode(no_exp, SECRET), SECRET)
    assert refused.error.code == ErrorCode.DELEGATION_TOKEN_INVALID
    expired = await provider.validate_delegation_token(
        jwt_encode({**base, "exp": now - 60}, SECRET), SECRET
    )
    assert (expired.error.code, expired.error.message) == (
        ErrorCode.DELEGATION_TOKEN_EXPIRED,
        "Delegation token expired.",
    )


async def test_a_token_minted_from_a_korva_session_is_refused(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    # The native provider names the session a token was minted from, which acts only while that
    # session is live; Keycloak's provider cannot tell, so it takes no such token as live.
    claims = _claims((await delegate(provider, mint_principal_jwt("u1", SECRET))).value.token)
    from_session = jwt_encode({**claims, "sid": "session-row-1"}, SECRET)
    kc.log.clear()
    refused = await provider.validate_delegation_token(from_session, SECRET)
    assert (refused.error.code, refused.error.message) == (
        ErrorCode.DELEGATION_TOKEN_INVALID,
        "Invalid delegation token: it was minted from a korva session, which this provider "
        "cannot check.",
    )
    onward = await delegate(provider, from_session, agent=agent("agent:sub"), agent_id="agent:sub")
    assert (onward.error.code, onward.error.message) == (
        ErrorCode.DELEGATION_TOKEN_INVALID,
        "Principal token was minted from a korva session, which this provider cannot check.",
    )
    assert kc.requests() == []
    # A token that names no session still validates and hands on.
    plain = jwt_encode(claims, SECRET)
    assert (await provider.validate_delegation_token(plain, SECRET)).is_ok
    sub = await delegate(provider, plain, agent=agent("agent:sub"), agent_id="agent:sub")
    assert sub.is_ok and "sid" not in _claims(sub.value.token)


SESSION_PRINCIPAL = (
    "Principal token is a korva session token, whose session this provider cannot check."
)


@pytest.mark.parametrize(
    ("claims", "refused"),
    [
        pytest.param(
            {"jti": "session-row-1", "org_id": "org-1", "type": "access"}, True, id="session"
        ),
        pytest.param({"type": "access"}, True, id="session type alone"),
        pytest.param({"jti": "p-1", "type": "principal"}, False, id="other type"),
        pytest.param({"jti": "p-1"}, False, id="no type"),
    ],
)
async def test_a_korva_session_token_is_no_principal(
    kc: StandInKeycloak, provider: KeycloakProvider, claims: dict, refused: bool
) -> None:
    # Its session may end at any time, which only the native store can tell: a token minted
    # from it here would name no session and outlive the sign-out.
    exp = int((datetime.now(UTC) + timedelta(minutes=10)).timestamp())
    principal = jwt_encode({"sub": "u1", "exp": exp, **claims}, SECRET)
    answer = await delegate(provider, principal)
    if refused:
        assert (answer.error.code, answer.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            SESSION_PRINCIPAL,
        )
        assert kc.requests() == []  # refused before the agent is looked up
    else:
        assert answer.is_ok and "sid" not in _claims(answer.value.token)
    assert kc.requests("POST", INTROSPECT) == []


def _claims(token: str) -> dict:
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


async def test_supplied_agents_are_named_as_the_callers(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    # As on the native provider: the integrations accept a token's agent that Keycloak does not
    # know only when the token names it as the caller's, which only supplied agents are.
    user_token = mint_principal_jwt("u1", SECRET)
    first = (await delegate(provider, user_token)).value.token
    assert _claims(first)["caller_agents"] == ["agent:bot"]
    second = await delegate(provider, first, agent=agent("agent:sub"), agent_id="agent:sub")
    assert _claims(second.value.token)["caller_agents"] == ["agent:bot", "agent:sub"]
    kc.clients["i"] = {
        "id": "i",
        "clientId": "agent:kc",
        "enabled": True,
        "attributes": {"korva_agent_type": "worker", "korva_allowed_scopes": '["docs:read"]'},
    }
    looked_up = await delegate(provider, user_token, agent=None, agent_id="agent:kc")
    assert "caller_agents" not in _claims(looked_up.value.token)
    onward = await delegate(provider, first, agent=None, agent_id="agent:kc")
    assert _claims(onward.value.token)["caller_agents"] == ["agent:bot"]


def _without(token: str, claim: str) -> str:
    """The token as a korva that wrote no such claim signed it."""
    return jwt_encode({k: v for k, v in _claims(token).items() if k != claim}, SECRET)


def _admin_calls(kc: StandInKeycloak) -> list[tuple[str, str]]:
    return [(r.method, r.path) for r in kc.admin_requests()]


async def _end_token_session(provider: KeycloakProvider, kc: StandInKeycloak, session: str) -> None:
    assert await provider.revoke_session("kc-token", "org-1")


async def _end_every_session(provider: KeycloakProvider, kc: StandInKeycloak, session: str) -> None:
    assert await provider.revoke_all_sessions("u1", "org-1") == 2


async def _end_in_keycloak(provider: KeycloakProvider, kc: StandInKeycloak, session: str) -> None:
    del kc.sessions[session]  # Keycloak's own ending: an idle or maximum lifespan reached


@pytest.mark.parametrize(
    ("claim", "end"),
    [
        ("sid", _end_token_session),
        ("session_state", _end_every_session),
        ("sid", _end_in_keycloak),
    ],
)
async def test_a_chain_from_a_keycloak_token_lasts_as_long_as_its_session(
    kc: StandInKeycloak, provider: KeycloakProvider, claim: str, end
) -> None:
    kc.add_user("u1")
    session = kc.sign_in("u1", "kc-token", claim=claim)
    kc.sign_in("u1", "other-device")
    minted = await delegate(provider, "kc-token")
    # Keycloak vouched for the token, then listed its session among the user's (before the
    # agent's client is looked up).
    asked = [(r.method, r.route) for r in kc.requests() if r.route != MASTER_TOKEN_PATH]
    assert asked[0] == ("POST", INTROSPECT)
    assert sorted(asked[1:3]) == [("GET", USER), ("GET", SESSIONS)]
    sub = agent("agent:sub")
    handed_on = await delegate(provider, minted.value.token, agent=sub, agent_id="agent:sub")
    # The token, and every token handed on from it, name the session.
    assert _claims(minted.value.token)["keycloak_sid"] == session
    assert _claims(handed_on.value.token)["keycloak_sid"] == session
    tokens = {
        "minted": minted.value.token,
        "handed on": handed_on.value.token,
        "other session": (await delegate(provider, "other-device")).value.token,
        # Minted before tokens named their session: judged as before, without Keycloak.
        "earlier": _without(minted.value.token, "keycloak_sid"),
        "principal": (await delegate(provider, mint_principal_jwt("u1", SECRET))).value.token,
    }
    kc.log.clear()
    for name, token in tokens.items():
        assert (await provider.validate_delegation_token(token, SECRET)).is_ok, name
    assert sorted(_admin_calls(kc)) == [("GET", USER)] * 3 + [("GET", SESSIONS)] * 3

    await end(provider, kc, session)
    others_end = end is _end_every_session
    for name, token in tokens.items():
        answer = await provider.validate_delegation_token(token, SECRET)
        if name in ("minted", "handed on") or (name == "other session" and others_end):
            assert (answer.error.code, answer.error.message) == (
                ErrorCode.DELEGATION_TOKEN_INVALID,
                SESSION_ENDED,
            ), name
        else:
            assert answer.is_ok, name
    onward = await delegate(provider, minted.value.token, agent=sub, agent_id="agent:sub")
    assert (onward.error.code, onward.error.message) == (
        ErrorCode.DELEGATION_TOKEN_INVALID,
        SESSION_ENDED,
    )


async def test_a_session_keycloak_does_not_list_for_the_user_mints_nothing(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    kc.add_user("u1")
    kc.add_user("u2")
    elsewhere = kc.sign_in("u2", "u2-token")
    # Active to introspection, but not a session Keycloak lists for the user: another user's,
    # or an offline session (an access token refreshed from an offline token).
    for session in (elsewhere, "offline-session-1"):
        kc.script("POST", INTROSPECT, 200, {"active": True, "sub": "u1", "sid": session})
        refused = await delegate(provider, "opaque-access-token")
        assert (refused.error.code, refused.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            SESSION_ENDED,
        )
    # A token of no session (a service account's) names none, and is judged without one.
    kc.tokens["service"] = {"sub": "u1", "azp": "reporting"}
    plain = await delegate(provider, "service")
    assert plain.is_ok and "keycloak_sid" not in _claims(plain.value.token)


async def test_a_keycloak_session_cannot_be_checked_without_admin_credentials(
    kc: StandInKeycloak, provider: KeycloakProvider, config: KeycloakConfig
) -> None:
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token")
    kc.tokens["service"] = {"sub": "u1"}
    minted = (await delegate(provider, "kc-token")).value.token
    blind = KeycloakProvider(
        config.model_copy(update={"admin_username": None, "admin_password": None})
    )
    kc.log.clear()
    refusals = [
        (await delegate(blind, "kc-token")).error,
        (await delegate(blind, minted, agent=agent("agent:sub"), agent_id="agent:sub")).error,
        (await blind.validate_delegation_token(minted, SECRET)).error,
    ]
    unchecked = (
        "names a Keycloak session, which this provider cannot check without admin credentials."
    )
    assert [(e.code, e.message) for e in refusals] == [
        (ErrorCode.DELEGATION_TOKEN_INVALID, f"Principal token {unchecked}"),
        (ErrorCode.DELEGATION_TOKEN_INVALID, f"Principal token {unchecked}"),
        (ErrorCode.DELEGATION_TOKEN_INVALID, f"Invalid delegation token: it {unchecked}"),
    ]
    assert _admin_calls(kc) == []
    # What names no Keycloak session needs no admin credentials.
    assert (await delegate(blind, "service")).is_ok
    assert (await blind.validate_delegation_token(_without(minted, "keycloak_sid"), SECRET)).is_ok


@pytest.mark.parametrize("value", [7, "", ["kc-1"]])
async def test_a_keycloak_session_claim_that_cannot_be_read_is_refused(
    kc: StandInKeycloak, provider: KeycloakProvider, value
) -> None:
    claims = _claims((await delegate(provider, mint_principal_jwt("u1", SECRET))).value.token)
    token = jwt_encode({**claims, "keycloak_sid": value}, SECRET)
    kc.log.clear()
    checked = await provider.validate_delegation_token(token, SECRET)
    assert (checked.error.code, checked.error.message) == (
        ErrorCode.DELEGATION_TOKEN_INVALID,
        "Invalid delegation token: malformed keycloak_sid claim",
    )
    onward = await delegate(provider, token, agent=agent("agent:sub"), agent_id="agent:sub")
    assert onward.error.message == "Invalid token: malformed keycloak_sid claim"
    assert kc.requests() == []


@pytest.mark.parametrize("outage", ["503", "admin token", "timeout", "not json"])
async def test_a_session_keycloak_could_not_list_is_unavailable(
    kc: StandInKeycloak, provider: KeycloakProvider, config: KeycloakConfig, outage: str
) -> None:
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token")
    minted = (await delegate(provider, "kc-token")).value.token
    changes = break_keycloak(kc, outage, [("GET", SESSIONS)])
    broken = KeycloakProvider(config.model_copy(update=changes))
    # Neither refused nor taken as live: the session is not known to have ended.
    with pytest.raises(ProviderUnavailableError) as raised:
        await broken.validate_delegation_token(minted, SECRET)
    assert (
        raised.value.message
        == "Keycloak's Admin interface could not be asked for the user's sessions"
    )
    unavailable = (
        ErrorCode.PROVIDER_UNAVAILABLE,
        "Failed to check the principal session: Keycloak's Admin interface is unavailable.",
    )
    for principal in ("kc-token", minted):
        answer = await delegate(broken, principal, agent=agent("agent:sub"), agent_id="agent:sub")
        assert (answer.error.code, answer.error.message) == unavailable


DISABLED = "Principal user is disabled."


@pytest.mark.parametrize(
    ("change", "broken", "expected"),
    [
        ("disable", None, DISABLED),
        ("delete", None, SESSION_ENDED),
        # An answer that the chain is over stands when the other read fails.
        ("disable", SESSIONS, DISABLED),
        ("end session", USER, SESSION_ENDED),
        # Neither says it is over: not known.
        ("none", USER, ProviderUnavailableError),
        ("none", SESSIONS, ProviderUnavailableError),
    ],
)
async def test_a_disabled_users_chains_are_refused_at_once(
    kc: StandInKeycloak, provider: KeycloakProvider, change: str, broken: str | None, expected
) -> None:
    kc.add_user("u1")
    session = kc.sign_in("u1", "kc-token")
    minted = (await delegate(provider, "kc-token")).value.token
    sub = agent("agent:sub")
    handed_on = (await delegate(provider, minted, agent=sub, agent_id="agent:sub")).value.token
    if change == "disable":
        kc.users["u1"]["enabled"] = False
    elif change == "delete":
        del kc.users["u1"]
    elif change == "end session":
        del kc.sessions[session]
    if broken is not None:
        kc.script("GET", broken, 503, {"error": "unavailable"}, times=None)
    for token in (minted, handed_on):
        if expected is ProviderUnavailableError:
            with pytest.raises(ProviderUnavailableError):
                await provider.validate_delegation_token(token, SECRET)
            continue
        answer = await provider.validate_delegation_token(token, SECRET)
        assert (answer.error.code, answer.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            expected,
        )
    onward = await delegate(provider, minted, agent=sub, agent_id="agent:sub")
    if expected is ProviderUnavailableError:
        assert onward.error.code == ErrorCode.PROVIDER_UNAVAILABLE
    else:
        assert (onward.error.code, onward.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            expected,
        )
