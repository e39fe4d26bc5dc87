import re
from datetime import UTC, datetime, timedelta

import pydantic
import pytest

from korva.core.types import dpop as dpop_module
from korva.core.types.dpop import (
    DPoPBoundToken,
    DPoPConfig,
    DPoPProofClaims,
    DPoPRawClaims,
    JWKDict,
)


def test_surface():
    assert dpop_module.__all__ == [
        "DPoPProofClaims",
        "DPoPConfig",
        "DPoPBoundToken",
        "JWKDict",
        "DPoPRawClaims",
    ]
    assert JWKDict.__total__ is False and DPoPRawClaims.__total__ is False
    assert list(JWKDict.__annotations__) == ["kty", "crv", "x", "y", "e", "n", "d"]
    assert list(DPoPRawClaims.__annotations__) == ["jti", "htm", "htu", "iat", "ath", "nonce"]
    empty: JWKDict = {}
    assert empty == {}


def test_config_defaults():
    config = DPoPConfig()
    assert config.model_dump() == {
        "enabled": True,
        "required": False,
        "allowed_algorithms": ["ES256", "ES384"],
        "max_proof_age": 300,
        "iat_leeway": 30,
        "nonce_enabled": True,
        "nonce_lifetime": 900,
        "jti_cache_ttl": 600,
    }
    other = DPoPConfig()
    config.allowed_algorithms.append("ES512")
    assert other.allowed_algorithms == ["ES256", "ES384"]
    assert DPoPConfig().allowed_algorithms == ["ES256", "ES384"]


@pytest.mark.parametrize(
    ("fields", "window"),
    [
        ({}, None),
        ({"jti_cache_ttl": 330}, None),
        ({"jti_cache_ttl": 329}, 330),
        ({"jti_cache_ttl": 0}, 330),
        ({"max_proof_age": 600}, 630),
        ({"max_proof_age": 600, "jti_cache_ttl": 630}, None),
        ({"max_proof_age": 60, "iat_leeway": 0, "jti_cache_ttl": 60}, None),
        ({"max_proof_age": 60, "iat_leeway": 0, "jti_cache_ttl": 59}, 60),
    ],
)
def test_cache_ttl_covers_the_acceptance_window(fields, window):
    if window is None:
        DPoPConfig(**fields)
        return
    ttl = fields.get("jti_cache_ttl", 600)
    message = (
        f"jti_cache_ttl ({ttl}s) must be >= max_proof_age + iat_leeway ({window}s) "
        "to prevent replay attacks"
    )
    with pytest.raises(pydantic.ValidationError, match=re.escape(message)):
        DPoPConfig(**fields)


@pytest.mark.parametrize(
    "fields",
    [
        {"iat_leeway": -1},
        {"max_proof_age": 300, "iat_leeway": -300, "jti_cache_ttl": 0},
        {"max_proof_age": "abc"},
        {"allowed_algorithms": "ES256"},
    ],
)
def test_config_rejects_bad_fields(fields):
    with pytest.raises(pydantic.ValidationError):
        DPoPConfig(**fields)


@pytest.mark.parametrize(
    ("algorithms", "ok"),
    [
        (["ES256", "ES384", "ES512"], True),
        (["RS256", "RS384", "RS512", "PS256", "PS384", "PS512"], True),
        ([], True),
        (["HS256"], False),
        (["ES256", "none"], False),
        (["es256"], False),
        (["EdDSA"], False),
    ],
)
def test_allowed_algorithms_are_asymmetric(algorithms, ok):
    if ok:
        assert DPoPConfig(allowed_algorithms=algorithms).allowed_algorithms == algorithms
    else:
        with pytest.raises(pydantic.ValidationError, match="asymmetric"):
            DPoPConfig(allowed_algorithms=algorithms)


@pytest.mark.parametrize(
    ("field", "value"),
    [
        ("jti_cache_ttl", 1),
        ("max_proof_age", 600),
        ("iat_leeway", -5),
        ("allowed_algorithms", ["HS256"]),
        ("nonce_lifetime", "soon"),
    ],
)
def test_assignment_is_validated_and_a_refused_one_changes_nothing(field, value):
    config = DPoPConfig(nonce_enabled=False)
    before = config.model_dump()
    fields_set = set(config.model_fields_set)
    with pytest.raises(pydantic.ValidationError):
        setattr(config, field, value)
    assert config.model_dump() == before
    assert config.model_fields_set == fields_set


def test_valid_assignment_is_kept():
    config = DPoPConfig()
    config.jti_cache_ttl = 3600
    config.max_proof_age = "600"
    assert (config.jti_cache_ttl, config.max_proof_age) == (3600, 600)
    config.allowed_algorithms = ["PS256"]
    assert config.allowed_algorithms == ["PS256"]


def test_proof_claims():
    claims = DPoPProofClaims(
        jti="j", htm="GET", htu="https://x/y", iat="1700000000", jwk_thumbprint="t"
    )
    assert claims.iat == 1700000000 and claims.ath is None and claims.nonce is None
    with pytest.raises(pydantic.ValidationError):
        DPoPProofClaims(jti="j", htm="GET", htu="u", iat=1)


@pytest.mark.parametrize(
    ("delta", "naive", "expected"),
    [
        (None, False, False),
        (timedelta(seconds=-1), False, True),
        (timedelta(minutes=1), False, False),
        # Naive expiries are read as UTC.
        (timedelta(seconds=-1), True, True),
        (timedelta(minutes=1), True, False),
    ],
)
def test_bound_token_expiry(delta, naive, expected):
    expires_at = None
    if delta is not None:
        expires_at = datetime.now(UTC) + delta
        if naive:
            expires_at = expires_at.replace(tzinfo=None)
    token = DPoPBoundToken(access_token="at", jkt="thumb", expires_at=expires_at)
    assert token.is_expired is expected


def test_bound_token_fields_and_repr():
    token = DPoPBoundToken(access_token="secret-at", refresh_token="secret-rt", jkt="thumb")
    assert token.token_type == "DPoP" and token.nonce is None
    assert DPoPBoundToken(access_token="a", jkt="j", token_type="Bearer").token_type == "Bearer"
    assert "secret" not in repr(token) and "secret" not in str(token)
    assert token.model_dump()["access_token"] == "secret-at"
    with pytest.raises(pydantic.ValidationError):
        DPoPBoundToken(access_token="a")
