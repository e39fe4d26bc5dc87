"""Principal tokens: minting, decoding user and delegation tokens, profile extraction."""

from __future__ import annotations

import time
from datetime import UTC, datetime, timedelta

import jwt
import pytest
from unit.delegation._helpers import SECRET, in_one_hour

from korva.core._delegation_rules import proof_bound_refusal
from korva.core.delegation_utils import (
    OIDC_PROFILE_CLAIMS,
    decode_delegation_jwt,
    decode_principal_token,
    encode_delegation_jwt,
    extract_profile_from_claims,
    mint_principal_jwt,
)
from korva.core.types.delegation import DelegationChain, DelegationScope, PrincipalType
from korva.core.types.result import ErrorCode

HINT = (
    "). Expected a signed JWT: either a user session token (for the first delegation in a "
    "chain) or an existing delegation token (for sub-delegation). Raw user ids, API keys, or "
    "empty strings are not valid principal tokens."
)


def claims_of(token: str) -> dict:
    return jwt.decode(token, SECRET, algorithms=["HS256"])


def pyjwt(claims: dict, key: str = SECRET, algorithm: str = "HS256") -> str:
    return jwt.encode(claims, key, algorithm=algorithm)


def test_oidc_profile_claims():
    assert isinstance(OIDC_PROFILE_CLAIMS, frozenset)
    assert OIDC_PROFILE_CLAIMS == {
        "name",
        "given_name",
        "family_name",
        "nickname",
        "preferred_username",
        "email",
        "email_verified",
        "picture",
        "locale",
        "zoneinfo",
    }


def test_mint_default_lifetime_and_order():
    token = mint_principal_jwt("user:alice", SECRET, extra_claims={"org": "o1", "email": "a@x.io"})
    assert jwt.get_unverified_header(token) == {"alg": "HS256", "typ": "JWT"}
    claims = claims_of(token)
    assert list(claims) == ["org", "email", "sub", "iat", "exp"]
    assert claims["exp"] - claims["iat"] == 60
    assert abs(claims["iat"] - time.time()) < 5


def test_mint_drops_reserved_claims():
    extra = {n: "x" for n in ("iss", "aud", "act", "delegation_chain", "scope", "sub", "exp")}
    claims = claims_of(mint_principal_jwt("user:alice", SECRET, 30, {**extra, "keep": 1}))
    assert claims["sub"] == "user:alice"
    assert "iss" not in claims and "aud" not in claims and "delegation_chain" not in claims
    assert claims["keep"] == 1
    assert claims["exp"] - claims["iat"] == 30


def test_mint_converts_a_naive_nbf_as_utc():
    nbf = datetime(2020, 1, 1, 0, 0, 0)
    claims = claims_of(mint_principal_jwt("u", SECRET, extra_claims={"nbf": nbf}))
    assert claims["nbf"] == int(nbf.replace(tzinfo=UTC).timestamp())


def test_minted_token_is_not_a_delegation_token():
    result = decode_delegation_jwt(mint_principal_jwt("user:alice", SECRET), SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message.startswith("Invalid delegation token: Token is missing the ")


def test_decode_minted_user_token():
    token = mint_principal_jwt("user:alice", SECRET, extra_claims={"email": "a@x.io"})
    before = datetime.now(UTC)
    result = decode_principal_token(token, SECRET)
    assert result.is_ok
    value = result.value
    assert list(value) == ["chain", "scope", "task_id", "expires_at"]
    chain: DelegationChain = value["chain"]
    assert len(chain.links) == 1 and chain.task_id == "" and chain.max_depth == 5
    link = chain.links[0]
    assert link.principal_id == "user:alice"
    assert link.principal_type is PrincipalType.USER
    assert link.delegated_at >= before - timedelta(seconds=1)
    assert link.profile == {"email": "a@x.io"}
    assert value["scope"] == DelegationScope(scopes=["*"])
    assert link.scope == value["scope"]
    assert value["task_id"] is None
    assert value["expires_at"] == datetime.fromtimestamp(claims_of(token)["exp"], tz=UTC)


def test_principal_scope_is_used_for_user_tokens():
    scope = DelegationScope(scopes=["docs:read"], max_actions=3)
    result = decode_principal_token(mint_principal_jwt("u", SECRET), SECRET, scope)
    assert result.value["scope"] is scope


@pytest.mark.parametrize(
    ("claims", "expected"),
    [
        ({"user_id": "user:bob"}, "user:bob"),
        ({"sub": "user:carol", "user_id": "user:bob"}, "user:carol"),
        ({"sub": "service:scheduler"}, "service:scheduler"),
    ],
)
def test_user_identifier(claims, expected):
    result = decode_principal_token(pyjwt(claims), SECRET)
    assert result.value["chain"].links[0].principal_id == expected
    assert result.value["expires_at"] is None  # no exp in these tokens
    assert result.value["chain"].links[0].profile is None


@pytest.mark.parametrize(
    "claims",
    [
        {"sub": "", "user_id": "user:bob"},
        {},
        {"user_id": ""},
        # A user_id that is not text names no principal: refused like a missing one.
        {"user_id": 42},
        {"user_id": True},
        {"user_id": ["user:bob"]},
        {"user_id": {"id": "user:bob"}},
    ],
)
def test_missing_subject(claims):
    result = decode_principal_token(pyjwt(claims), SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message == "Principal token missing 'sub' claim."


def test_delegation_token_as_principal(three_link_chain, granted_scope):
    expires_at = in_one_hour()
    token = encode_delegation_jwt(
        three_link_chain,
        granted_scope,
        "task-1",
        "p",
        "standard",
        "agent:worker",
        SECRET,
        expires_at,
    )
    result = decode_principal_token(token, SECRET, DelegationScope(scopes=["ignored:*"]))
    assert result.is_ok
    value = result.value
    assert [link.principal_id for link in value["chain"].links] == [
        "user:alice",
        "agent:orchestrator",
        "agent:worker",
    ]
    assert value["scope"].scopes == ["docs:read"]
    assert value["scope"].resource_constraints == {"folder": "/a", "n": 3}
    assert value["task_id"] == "task-1"
    assert value["expires_at"] == datetime.fromtimestamp(int(expires_at.timestamp()), tz=UTC)


@pytest.mark.parametrize(("iss", "shown"), [("elsewhere", "elsewhere"), (..., "None")])
def test_delegation_token_with_foreign_issuer(iss, shown):
    claims = {"sub": "agent:x", "exp": int(time.time()) + 60, "delegation_chain": []}
    if iss is not ...:
        claims["iss"] = iss
    result = decode_principal_token(pyjwt(claims), SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message == (
        f"Invalid issuer for delegation token: expected 'korva', got '{shown}'."
    )


def test_delegation_token_without_expiry_is_refused():
    token = pyjwt({"sub": "agent:x", "iss": "korva", "delegation_chain": []})
    result = decode_principal_token(token, SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message == 'Invalid token: Token is missing the "exp" claim'


def test_expiry_out_of_range_is_refused():
    result = decode_principal_token(pyjwt({"sub": "u", "exp": 10**20}), SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message.startswith("Invalid token: ")


@pytest.mark.parametrize(
    "token",
    [
        "",
        "user:alice",
        "korva_" + "A" * 43,
        "a.b.c",
        None,
        7,
        jwt.encode({"sub": "u"}, "another-secret-another-secret-xx", algorithm="HS256"),
    ],
)
def test_not_a_signed_jwt(token):
    result = decode_principal_token(token, SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message.startswith("Invalid principal token (")
    assert result.error.message.endswith(HINT)
    assert result.error.details == {}


@pytest.mark.parametrize(
    ("build", "fragment"),
    [
        (lambda: pyjwt({"sub": "u"}, SECRET * 2, "HS512"), "alg value is not allowed"),
        (
            lambda: pyjwt({"sub": "u", "exp": "later"}),
            "Expiration Time claim (exp) must be an integer.",
        ),
        (lambda: pyjwt({"sub": "u", "iat": int(time.time()) + 3600}), "not yet valid (iat)"),
    ],
)
def test_other_rejections(build, fragment):
    result = decode_principal_token(build(), SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message.startswith("Invalid token: ")
    assert fragment in result.error.message


def test_expired_principal():
    token = mint_principal_jwt("u", SECRET, ttl_seconds=-1)
    result = decode_principal_token(token, SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_EXPIRED
    assert result.error.message == "Principal token expired."


def test_audience_is_not_checked_for_principals():
    assert decode_principal_token(pyjwt({"sub": "u", "aud": "anyone"}), SECRET).is_ok


def test_extract_profile():
    assert extract_profile_from_claims({"sub": "u", "org": "o"}) is None
    assert extract_profile_from_claims({}) is None
    profile = extract_profile_from_claims(
        {"sub": "u", "email": "a@x.io", "email_verified": True, "org": "o"}
    )
    assert profile == {"email": "a@x.io", "email_verified": True}
    assert profile["email_verified"] is True


# -- agents from the caller's own catalogue ------------------------------------------------------


@pytest.mark.parametrize(
    ("claim", "value"),
    [("caller_agents", ["agent:x"]), ("agent_registrations", {"agent:x": "stamp"})],
)
def test_the_agent_claims_are_reserved_and_never_start_a_chain(claim, value):
    minted = mint_principal_jwt("user:alice", SECRET, extra_claims={claim: value})
    assert claim not in claims_of(minted)
    # A user token that carries one anyway (signed by a key holder) is refused, not ignored.
    carried = pyjwt({"sub": "user:alice", claim: value})
    result = decode_principal_token(carried, SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message == f"Invalid token: a principal token may not carry '{claim}'."


def _delegation_token(three_link_chain, granted_scope, **kwargs) -> str:
    return encode_delegation_jwt(
        three_link_chain,
        granted_scope,
        "task-1",
        "p",
        "standard",
        "agent:worker",
        SECRET,
        in_one_hour(),
        **kwargs,
    )


def test_a_delegation_token_hands_its_caller_agents_on(three_link_chain, granted_scope):
    named = ["agent:orchestrator", "agent:worker"]
    token = _delegation_token(three_link_chain, granted_scope, caller_agents=named)
    assert list(claims_of_delegation(token))[-1] == "caller_agents"
    assert claims_of_delegation(token)["caller_agents"] == named
    value = decode_principal_token(token, SECRET).value
    assert value["caller_agents"] == frozenset(named)
    # So do the registrations its agents are bound to.
    stamps = {"agent:orchestrator": "2025-01-01T00:00:00.000000+00:00"}
    bound = _delegation_token(three_link_chain, granted_scope, agent_registrations=stamps)
    assert claims_of_delegation(bound)["agent_registrations"] == stamps
    assert decode_principal_token(bound, SECRET).value["agent_registrations"] == stamps
    # A token without such agents carries no claim and hands nothing on.
    plain = decode_principal_token(_delegation_token(three_link_chain, granted_scope), SECRET)
    assert list(plain.value) == ["chain", "scope", "task_id", "expires_at"]


@pytest.mark.parametrize(
    ("claim", "value"),
    [
        ("caller_agents", "agent:worker"),
        ("caller_agents", [1]),
        ("caller_agents", {"agent:worker": True}),
        ("agent_registrations", ["agent:worker"]),
        ("agent_registrations", {"agent:worker": 1}),
        ("agent_registrations", "stamp"),
    ],
)
def test_a_malformed_agent_claim_extends_no_chain(three_link_chain, granted_scope, claim, value):
    claims = claims_of_delegation(_delegation_token(three_link_chain, granted_scope))
    token = pyjwt({**claims, claim: value})
    result = decode_principal_token(token, SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message == f"Invalid token: malformed {claim} claim"


# The session a chain was started from, as the encoder takes it and the claim that names it: a
# korva session's row, or (minted on the Keycloak provider) a Keycloak session.
SESSION_CLAIMS = [("session_id", "sid"), ("keycloak_session_id", "keycloak_sid")]


@pytest.mark.parametrize(("option", "claim"), SESSION_CLAIMS)
def test_a_delegation_token_hands_its_session_on(three_link_chain, granted_scope, option, claim):
    # The session a chain was started from is named last, and read back for the next hop.
    token = _delegation_token(three_link_chain, granted_scope, **{option: "session-row-1"})
    assert list(claims_of_delegation(token))[-1] == claim
    assert claims_of_delegation(token)[claim] == "session-row-1"
    assert decode_principal_token(token, SECRET).value[claim] == "session-row-1"
    # None names no session: no claim, nothing handed on.
    plain = _delegation_token(three_link_chain, granted_scope, **{option: None})
    assert claim not in claims_of_delegation(plain)
    assert claim not in decode_principal_token(plain, SECRET).value


def test_the_two_kinds_of_session_are_told_apart(three_link_chain, granted_scope):
    both = _delegation_token(
        three_link_chain, granted_scope, session_id="row-1", keycloak_session_id="kc-1"
    )
    value = decode_principal_token(both, SECRET).value
    assert (value["sid"], value["keycloak_sid"]) == ("row-1", "kc-1")


@pytest.mark.parametrize("claim", [claim for _, claim in SESSION_CLAIMS])
@pytest.mark.parametrize("value", ["", 7, ["session-row-1"], {"id": "session-row-1"}, None])
def test_a_malformed_session_claim_extends_no_chain(three_link_chain, granted_scope, claim, value):
    claims = claims_of_delegation(_delegation_token(three_link_chain, granted_scope))
    token = pyjwt({**claims, claim: value})
    result = decode_principal_token(token, SECRET)
    if value is None:  # a JSON null names no session, as an absent claim
        assert result.is_ok and claim not in result.value
        return
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message == f"Invalid token: malformed {claim} claim"


@pytest.mark.parametrize("claim", [claim for _, claim in SESSION_CLAIMS])
def test_a_principal_tokens_own_sid_names_no_session(claim):
    # Only a delegation token says which session it was minted from; a principal token's claim
    # of that name (an identity provider's, say) is not read.
    token = mint_principal_jwt("user-1", SECRET, extra_claims={claim: "elsewhere"})
    assert claim not in decode_principal_token(token, SECRET).value


def claims_of_delegation(token: str) -> dict:
    return jwt.decode(token, SECRET, algorithms=["HS256"], audience="korva")


@pytest.mark.parametrize(
    ("claim_sets", "bound"),
    [
        (({"chain": None, "cnf": {"jkt": "t"}}, None), True),  # what a decode hook passed on
        (({}, {"sub": "u1", "cnf": {"jkt": "t"}}), True),  # the verified token's own claims
        (({"active": True, "cnf": {"jkt": "t"}},), True),  # an issuer's introspection
        (({}, {"sub": "u1"}), False),
        (({"cnf": {}}, {"cnf": None}), False),  # an empty binding binds nothing
        ((None,), False),
    ],
)
def test_a_principal_bound_to_a_proof_key_is_refused(claim_sets, bound):
    refusal = proof_bound_refusal(*claim_sets)
    if not bound:
        assert refusal is None
        return
    assert (refusal.error.code, refusal.error.message) == (
        ErrorCode.DPOP_REQUIRED,
        "Principal token is bound to a proof-of-possession key (cnf); it cannot mint an "
        "unbound delegation token.",
    )
