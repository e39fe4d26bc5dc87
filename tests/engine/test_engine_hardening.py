"""Hostile or careless input at the engine's edges, seen from Python: stored hashes that name
ruinous costs, JWKs that carry private parts, numbers beyond a double and secrets that are not
text. Each case is refused the way the caller's contract says, never run or misread."""

from __future__ import annotations

import base64
import hashlib
import hmac

import argon2
import jwt
import pytest
from unit.dpop._proofs import key_for, public_jwk, pyjwt_proof

from korva import _engine
from korva.core.types.dpop import DPoPConfig
from korva.dpop import DPoPValidationError, validate_dpop_proof
from korva.providers.native.crypto import Argon2Hasher
from korva.providers.native.utils import verify_password

URL = "https://api.example.com/v1/orders"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


SALT_AND_DIGEST = "$c2FsdHNhbHRzYWx0c2FsdA$isyRkk5eIVdfxOeUsXq5R66iK+oKR1nVW+usQbyihkA"


# ---- Argon2: a stored string picks the costs of its own check ---------------------------------


@pytest.mark.parametrize(
    "costs",
    [
        "m=4294967295,t=1,p=1",  # 4 TiB
        "m=2097153,t=1,p=1",  # one KiB past 2 GiB
        "m=8192,t=4294967295,p=1",  # billions of passes
        "m=8000,t=1,p=1000",  # a thousand threads
    ],
)
def test_hostile_argon2_costs_are_not_verified(costs):
    hashed = f"$argon2id$v=19${costs}{SALT_AND_DIGEST}"
    assert argon2.extract_parameters(hashed)  # well-formed: the reference would run it
    assert _engine.argon2_verify(hashed, b"secret") is False
    assert (
        Argon2Hasher(time_cost=1, memory_cost=8192, parallelism=1).verify("secret", hashed) is False
    )
    assert verify_password("secret", hashed) is False


def test_new_argon2_hashes_stay_within_what_verification_accepts():
    with pytest.raises(ValueError, match="exceed"):
        _engine.argon2id_hash(b"pw", 101, 8, 1)
    hashed = _engine.argon2id_hash(b"pw", 100, 8, 1)
    assert _engine.argon2_verify(hashed, b"pw") is True
    assert argon2.PasswordHasher().verify(hashed, b"pw")


# ---- DPoP: a key whose private parts travel with it proves nothing ----------------------------


@pytest.mark.parametrize("member", ["p", "q", "dp", "dq", "qi", "oth", "d"])
def test_dpop_jwk_with_any_private_member_is_refused(member):
    config = DPoPConfig(allowed_algorithms=["RS256"])
    jwk = {**public_jwk(key_for("RS256")), member: "AQAB"}
    proof = pyjwt_proof("RS256", header={"jwk": jwk})
    with pytest.raises(DPoPValidationError, match="^jwk must not contain private key$"):
        validate_dpop_proof(proof, "GET", URL, config=config)


def test_dpop_jwk_with_public_extras_still_validates():
    jwk = {**public_jwk(key_for("ES256")), "kid": "k1", "use": "sig", "alg": "ES256"}
    claims_ = validate_dpop_proof(pyjwt_proof("ES256", header={"jwk": jwk}), "GET", URL)
    assert claims_.htu == URL


# ---- Numbers beyond a double: huge is never read as zero --------------------------------------


def test_huge_not_before_in_a_signed_token_is_refused_by_both_sides():
    # 10**400 written with a negative exponent: far in the future, not "0".
    huge = "1" + "0" * 400 + "e-1"
    payload = f'{{"sub":"u1","nbf":{huge}}}'.encode()
    token = jwt.api_jws.encode(payload, "k" * 32, algorithm="HS256")
    with pytest.raises(jwt.InvalidTokenError):
        jwt.decode(token, "k" * 32, algorithms=["HS256"])
    with pytest.raises(_engine.JoseError):
        _engine.jwt_decode(token, "k" * 32, ["HS256"])


# ---- An empty HMAC secret authenticates nothing --------------------------------------------


@pytest.mark.parametrize("secret", ["", b""])
def test_empty_hmac_secret_is_refused_like_pyjwt(secret):
    with pytest.raises(jwt.InvalidKeyError):
        jwt.encode({"sub": "u1"}, secret, algorithm="HS256")
    with pytest.raises(_engine.JoseError) as info:
        _engine.jwt_encode({"sub": "u1"}, secret, "HS256")
    assert info.value.kind == "unsupported"
    # A token whose MAC anyone can compute: HMAC-SHA256 under the empty key.
    signing_input = b64url(b'{"alg":"HS256"}') + "." + b64url(b'{"sub":"admin"}')
    mac = hmac.new(b"", signing_input.encode(), hashlib.sha256).digest()
    forged = f"{signing_input}.{b64url(mac)}"
    with pytest.raises(jwt.InvalidKeyError):
        jwt.decode(forged, secret, algorithms=["HS256"])
    with pytest.raises(_engine.JoseError) as info:
        _engine.jwt_decode(forged, secret, ["HS256"])
    assert info.value.kind == "unsupported"


# ---- Secrets that are not text never reach an error message -----------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda key: _engine.jwt_encode({"sub": "u1"}, key, "HS256"),
        lambda key: _engine.jwt_decode("a.b.c", key, ["HS256"]),
    ],
    ids=["encode", "decode"],
)
def test_hmac_secret_with_lone_surrogate_is_refused_without_quoting_it(call):
    secret = "hunter2-\udcff-secret"
    with pytest.raises(ValueError) as info:
        call(secret)
    assert not isinstance(info.value, UnicodeError)
    assert "\udcff" not in str(info.value) and "hunter2" not in str(info.value)
    assert info.value.__cause__ is None and info.value.__context__ is None
