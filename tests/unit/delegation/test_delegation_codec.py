"""Delegation token codec: claims, round trips, refusals, and interoperability with PyJWT."""

from __future__ import annotations

import time
from datetime import UTC, datetime, timedelta, timezone

import jwt
import pytest
from korva._engine import jwt_encode
from unit.delegation._helpers import SECRET, in_one_hour, make_link

import korva.core.delegation_utils as du
from korva.core.delegation_utils import (
    build_act_claim,
    decode_delegation_jwt,
    encode_delegation_jwt,
    parse_chain_from_claims,
    parse_scope_from_claims,
)
from korva.core.types.delegation import DelegationChain, DelegationScope, PrincipalType
from korva.core.types.result import ErrorCode

CLAIM_ORDER = [
    "sub",
    "iss",
    "aud",
    "iat",
    "exp",
    "task_id",
    "task_purpose",
    "data_sensitivity",
    "scope",
    "resource_constraints",
    "max_actions",
    "act",
    "delegation_chain",
]


def encode(chain, scope, expires_at=None, agent_id="agent:worker", secret=SECRET):
    return encode_delegation_jwt(
        chain,
        scope,
        "task-1",
        "summarise",
        "standard",
        agent_id,
        secret,
        expires_at or in_one_hour(),
    )


def pyjwt_claims(token: str) -> dict:
    return jwt.decode(token, SECRET, algorithms=["HS256"], audience="korva")


def test_module_exports():
    assert du.__all__ == [
        "OIDC_PROFILE_CLAIMS",
        "build_act_claim",
        "decode_delegation_jwt",
        "decode_principal_token",
        "encode_delegation_jwt",
        "extract_profile_from_claims",
        "mint_principal_jwt",
        "parse_chain_from_claims",
        "parse_scope_from_claims",
        "validate_scope_attenuation",
    ]
    # A principal token can never name the chain's agents that came from the caller either.
    assert du._RESERVED_JWT_CLAIMS == frozenset(
        [*CLAIM_ORDER, "caller_agents", "agent_registrations"]
    )


def test_token_header_and_claims(three_link_chain, granted_scope):
    expires_at = datetime(2100, 1, 1, 0, 0, 0, 900000, tzinfo=UTC)
    before = int(time.time())
    token = encode(three_link_chain, granted_scope, expires_at)
    assert jwt.get_unverified_header(token) == {"alg": "HS256", "typ": "JWT"}
    claims = pyjwt_claims(token)
    assert list(claims) == CLAIM_ORDER
    assert claims["sub"] == "agent:worker"
    assert claims["iss"] == claims["aud"] == "korva"
    assert before <= claims["iat"] <= int(time.time())
    assert claims["exp"] == int(expires_at.timestamp())  # fraction dropped
    assert claims["scope"] == ["docs:read"]
    assert claims["resource_constraints"] == {"folder": "/a", "n": 3}
    assert claims["max_actions"] == 50
    assert claims["act"] == {"sub": "agent:orchestrator", "act": {"sub": "user:alice"}}
    assert claims["delegation_chain"] == [
        {
            "principal_id": "user:alice",
            "principal_type": "user",
            "delegated_at": "2025-01-02T03:04:05+00:00",
            "scopes": ["*"],
            "profile": {"email": "a@x.io"},
        },
        {
            "principal_id": "agent:orchestrator",
            "principal_type": "agent",
            "delegated_at": "2025-01-02T03:04:05.123456+00:00",
            "scopes": ["docs:*", "email:send"],
        },
        {
            "principal_id": "agent:worker",
            "principal_type": "agent",
            "delegated_at": "2025-01-02T03:04:05+00:00",
            "scopes": ["docs:read"],
        },
    ]
    assert list(claims["delegation_chain"][0]) == [
        "principal_id",
        "principal_type",
        "delegated_at",
        "scopes",
        "profile",
    ]


def test_empty_scope_fields_are_written():
    chain = DelegationChain(links=[], task_id="t")
    claims = pyjwt_claims(encode(chain, DelegationScope(scopes=[])))
    assert list(claims) == CLAIM_ORDER
    assert claims["resource_constraints"] == {}
    assert claims["max_actions"] is None
    assert claims["act"] == {}
    assert claims["delegation_chain"] == []
    assert claims["scope"] == []


@pytest.mark.parametrize(
    ("ids", "expected"),
    [
        ([], {}),
        (["user:a"], {}),
        (["user:a", "agent:b"], {"sub": "user:a"}),
        (["user:a", "agent:b", "agent:c"], {"sub": "agent:b", "act": {"sub": "user:a"}}),
        (
            ["user:a", "agent:b", "agent:c", "agent:d"],
            {"sub": "agent:c", "act": {"sub": "agent:b", "act": {"sub": "user:a"}}},
        ),
    ],
)
def test_build_act_claim(ids, expected):
    links = [make_link(i, PrincipalType.AGENT, []) for i in ids]
    act = build_act_claim(DelegationChain(links=links, task_id="t"))
    assert act == expected
    if "act" in act:
        assert list(act) == ["sub", "act"]


def test_naive_expiry_is_utc(three_link_chain, granted_scope):
    naive = datetime(2100, 6, 1, 12, 0, 0)
    claims = pyjwt_claims(encode(three_link_chain, granted_scope, naive))
    assert claims["exp"] == int(naive.replace(tzinfo=UTC).timestamp())
    aware = datetime(2100, 6, 1, 14, 0, 0, tzinfo=timezone(timedelta(hours=2)))
    assert pyjwt_claims(encode(three_link_chain, granted_scope, aware))["exp"] == claims["exp"]


def test_round_trip(three_link_chain, granted_scope):
    result = decode_delegation_jwt(encode(three_link_chain, granted_scope), SECRET)
    assert result.is_ok
    chain = parse_chain_from_claims(result.value)
    assert [
        (link.principal_id, link.principal_type, link.delegated_at, link.scope.scopes)
        for link in chain.links
    ] == [
        (link.principal_id, link.principal_type, link.delegated_at, link.scope.scopes)
        for link in three_link_chain.links
    ]
    assert chain.links[0].profile == {"email": "a@x.io"}
    assert chain.links[1].profile is None
    assert chain.task_id == "task-1"
    assert chain.max_depth == 5
    assert all(
        link.scope.resource_constraints == {} and link.scope.max_actions is None
        for link in chain.links
    )
    scope = parse_scope_from_claims(result.value)
    assert scope == DelegationScope(
        scopes=["docs:read"], resource_constraints={"folder": "/a", "n": 3}, max_actions=50
    )
    assert scope.expires_in_seconds == 3600


def test_parse_defaults_for_missing_claims():
    chain = parse_chain_from_claims({})
    assert chain.links == [] and chain.task_id == ""
    scope = parse_scope_from_claims({})
    assert scope == DelegationScope(scopes=[], resource_constraints={}, max_actions=None)
    entry = {
        "principal_id": "u",
        "principal_type": "user",
        "delegated_at": "2025-01-01T00:00:00+00:00",
    }
    link = parse_chain_from_claims({"delegation_chain": [entry]}).links[0]
    assert link.scope.scopes == [] and link.profile is None
    assert link.delegated_at.tzinfo is not None


def test_parse_raises_on_malformed_entries():
    with pytest.raises(ValueError):
        parse_chain_from_claims(
            {
                "delegation_chain": [
                    {"principal_id": "u", "principal_type": "robot", "delegated_at": "2025-01-01"}
                ]
            }
        )
    with pytest.raises(KeyError):
        parse_chain_from_claims(
            {"delegation_chain": [{"principal_type": "user", "delegated_at": "2025-01-01"}]}
        )


def test_pyjwt_minted_token_decodes_with_korva(three_link_chain, granted_scope):
    korva_claims = pyjwt_claims(encode(three_link_chain, granted_scope))
    token = jwt.encode(korva_claims, SECRET, algorithm="HS256")
    result = decode_delegation_jwt(token, SECRET)
    assert result.is_ok
    assert result.value == korva_claims
    # Same claims, same key, same header: byte-identical tokens.
    assert token == jwt_encode(korva_claims, SECRET, "HS256")


def _pyjwt_token(**overrides):
    now = int(time.time())
    claims = {
        "sub": "agent:w",
        "iss": "korva",
        "aud": "korva",
        "iat": now,
        "exp": now + 600,
        "delegation_chain": [],
    }
    claims.update(overrides)
    return jwt.encode({k: v for k, v in claims.items() if v is not ...}, SECRET, algorithm="HS256")


@pytest.mark.parametrize(
    ("build", "fragment"),
    [
        (lambda: "", "Not enough segments"),
        (lambda: "not-a-token", "Not enough segments"),
        (lambda: "a.b.c", "Invalid header"),
        (lambda: _pyjwt_token(aud=...), 'missing the "aud" claim'),
        (lambda: _pyjwt_token(aud="other"), "Audience doesn't match"),
        (lambda: _pyjwt_token(aud=["x", "y"]), "Audience doesn't match"),
        (lambda: _pyjwt_token(exp=...), 'missing the "exp" claim'),
        (lambda: _pyjwt_token(delegation_chain=...), 'missing the "delegation_chain" claim'),
        (lambda: _pyjwt_token(exp="soon"), "Expiration Time claim (exp) must be an integer."),
        (lambda: _pyjwt_token(nbf=int(time.time()) + 3600), "not yet valid (nbf)"),
        (
            lambda: jwt.encode({"aud": "korva"}, SECRET * 2, algorithm="HS512"),
            "alg value is not allowed",
        ),
        (
            lambda: jwt.encode(
                {"aud": "korva"}, "another-secret-another-secret-xx", algorithm="HS256"
            ),
            "Signature verification failed",
        ),
    ],
)
def test_rejections_are_invalid(build, fragment):
    result = decode_delegation_jwt(build(), SECRET)
    assert result.is_err
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message.startswith("Invalid delegation token: ")
    assert fragment in result.error.message
    assert result.error.details == {}
    assert SECRET not in result.error.message


def test_audience_list_containing_korva_is_accepted():
    assert decode_delegation_jwt(_pyjwt_token(aud=["x", "korva"]), SECRET).is_ok


def test_any_issuer_is_accepted_here():
    assert decode_delegation_jwt(_pyjwt_token(iss="elsewhere"), SECRET).is_ok


def test_expired_by_one_second(three_link_chain, granted_scope):
    token = encode(three_link_chain, granted_scope, datetime.now(UTC) - timedelta(seconds=1))
    result = decode_delegation_jwt(token, SECRET)
    assert result.is_err
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_EXPIRED
    assert result.error.message == "Delegation token expired."


@pytest.mark.parametrize("token", [None, 42, b"\xff\xfe", "\ud800.x.y", "é.é.é", "." * 3])
def test_unparseable_tokens_are_results_not_exceptions(token):
    result = decode_delegation_jwt(token, SECRET)
    assert result.is_err
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID


def test_unserialisable_constraint_raises(three_link_chain):
    scope = DelegationScope(scopes=[], resource_constraints={"when": datetime.now(UTC)})
    with pytest.raises(TypeError):
        encode(three_link_chain, scope)
