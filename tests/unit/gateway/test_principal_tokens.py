from types import SimpleNamespace

import jwt
import pytest
from support.gateway_fakes import SECRET

import korva.core.delegation_utils as delegation_utils
from korva.core.gateway import IAMGateway


def claims_of(token, secret=SECRET):
    return jwt.decode(token, secret, algorithms=["HS256"], options={"verify_aud": False})


def test_mint_principal_jwt_needs_no_agent_provider(make_gateway, provider):
    result = make_gateway(user_store=provider).mint_principal_jwt("user:alice")
    claims = claims_of(result.value)
    assert claims["sub"] == "user:alice"
    assert claims["exp"] - claims["iat"] == 60
    assert "iss" not in claims and "aud" not in claims


def test_mint_principal_jwt_with_lifetime_and_extra_claims(gateway):
    result = gateway.mint_principal_jwt(
        "user:alice", ttl_seconds=300, extra_claims={"email": "alice@example.com", "sub": "evil"}
    )
    claims = claims_of(result.value)
    assert claims["email"] == "alice@example.com"
    assert claims["sub"] == "user:alice"
    assert claims["exp"] - claims["iat"] == 300


def test_mint_principal_jwt_signs_with_the_resolved_secret():
    session = SimpleNamespace(
        config=SimpleNamespace(secret_key="provider-secret-0123456789abcdefghij")
    )
    gateway = IAMGateway(user_store="s", session_provider=session)
    assert claims_of(
        gateway.mint_principal_jwt("svc:cron").value, "provider-secret-0123456789abcdefghij"
    )["sub"] == ("svc:cron")


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({}, {"ttl_seconds": 60, "extra_claims": None}),
        (
            {"ttl_seconds": 5, "extra_claims": {"a": 1}},
            {"ttl_seconds": 5, "extra_claims": {"a": 1}},
        ),
    ],
)
def test_mint_principal_jwt_passes_arguments_through(gateway, monkeypatch, kwargs, expected):
    seen = []

    def fake_mint(**received):
        seen.append(received)
        return "minted"

    monkeypatch.setattr(delegation_utils, "mint_principal_jwt", fake_mint)
    result = gateway.mint_principal_jwt("user:alice", **kwargs)
    assert result.value == "minted"
    assert seen == [{"sub": "user:alice", "secret_key": SECRET, **expected}]


def test_minting_errors_reach_the_caller(gateway):
    with pytest.raises((TypeError, ValueError)):
        gateway.mint_principal_jwt("user:alice", extra_claims={"bad": object()})
