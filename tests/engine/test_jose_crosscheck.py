"""The engine's JOSE core against PyJWT and cryptography: tokens made by one side are read by
the other, byte for byte where the formats are deterministic."""

from __future__ import annotations

import base64
import hashlib
import json
import time
from datetime import UTC, datetime, timedelta, timezone
from enum import IntEnum, StrEnum

import jwt
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from jwt.algorithms import ECAlgorithm, RSAAlgorithm
from korva._engine import (
    EcPrivateKey,
    JoseError,
    JwkPublicKey,
    access_token_hash,
    jwk_thumbprint,
    jwt_decode,
    jwt_encode,
    jwt_header,
)

SECRET = "x" * 64
CURVES = {
    "ES256": (ec.SECP256R1, "P-256"),
    "ES384": (ec.SECP384R1, "P-384"),
    "ES512": (ec.SECP521R1, "P-521"),
}


class Color(StrEnum):
    RED = "red"


class Level(IntEnum):
    HIGH = 3


CLAIM_SAMPLES = [
    {"sub": "user:alice", "iat": 1_700_000_000},
    {"u": 'caf\u00e9 \U0001f600 "q" \\ \n\t\x00\x7f', "ctl": "\x01\x1f"},
    {"f": [0.1, 1.0, -0.0, 1e16, 1.5e-7, 123456.789, 1e300, 5e-324, 1e15]},
    {"big": 10**40, "neg": -(10**25), "i64": 2**63 - 1, "min": -(2**63)},
    {"nested": {"a": [1, {"b": [None, True, False, []]}], "e": {}}, "t": (1, 2)},
    {"enum": Color.RED, "level": Level.HIGH, 1: "int key", 2.5: "float key", None: "n"},
    {True: "t", False: "f", 10**30: "big key"},
    {},
]


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


@pytest.mark.parametrize("claims", CLAIM_SAMPLES)
@pytest.mark.parametrize("alg", ["HS256", "HS384", "HS512"])
def test_hmac_tokens_are_identical_and_read_both_ways(claims, alg):
    mine = jwt_encode(claims, SECRET, alg)
    theirs = jwt.encode(claims, SECRET, algorithm=alg)
    assert mine == theirs
    options = {"verify_iat": False}
    assert jwt.decode(mine, SECRET, algorithms=[alg], options=options) == jwt_decode(
        theirs, SECRET, [alg], verify_iat=False
    )


def test_bytes_secret_and_bytes_token():
    token = jwt.encode({"a": 1}, SECRET.encode(), algorithm="HS256")
    assert jwt_decode(token.encode(), SECRET.encode(), ["HS256"]) == {"a": 1}
    assert jwt_encode({"a": 1}, SECRET.encode()) == token


@pytest.mark.parametrize(
    "when",
    [
        datetime(2030, 5, 6, 7, 8, 9, 999999),
        datetime(2030, 5, 6, 7, 8, 9, tzinfo=UTC),
        datetime(2030, 5, 6, 9, 8, 9, tzinfo=timezone(timedelta(hours=2))),
        datetime(1960, 1, 1, 0, 0, 0, 500000),
    ],
)
def test_time_claim_datetimes_match_pyjwt(when):
    claims = {"exp": when, "iat": when, "nbf": when, "other": 1}
    assert jwt_encode(claims, SECRET) == jwt.encode(claims, SECRET, algorithm="HS256")
    nested = {"inner": {"exp": when}}
    with pytest.raises(TypeError):
        jwt_encode(nested, SECRET)


@pytest.mark.parametrize(
    ("claims", "error"),
    [
        ({"f": float("nan")}, ValueError),
        ({"f": float("inf")}, ValueError),
        ({"s": {1, 2}}, TypeError),
        ({"b": b"bytes"}, TypeError),
        ({(1, 2): "tuple key"}, TypeError),
        ({1: "a", "1": "b"}, ValueError),
        ({"s": "\ud800"}, UnicodeEncodeError),
    ],
)
def test_unserialisable_claims_raise(claims, error):
    with pytest.raises(error):
        jwt_encode(claims, SECRET)


def test_encode_refusals():
    with pytest.raises(TypeError):
        jwt_encode([1, 2], SECRET)
    with pytest.raises(JoseError) as info:
        jwt_encode({}, SECRET, "none")
    assert info.value.kind == "unsupported"
    with pytest.raises(JoseError):
        jwt_encode({}, SECRET, "ES256")  # an HMAC secret cannot sign ECDSA
    deep: list = []
    for _ in range(200):
        deep = [deep]
    with pytest.raises(ValueError):
        jwt_encode({"d": deep}, SECRET)


@pytest.mark.parametrize("alg", list(CURVES))
def test_ecdsa_korva_signs_pyjwt_verifies(alg):
    key = EcPrivateKey.generate(CURVES[alg][1])
    assert key.crv == CURVES[alg][1]
    token = jwt_encode(
        {"htm": "GET"}, key, alg, headers={"typ": "dpop+jwt", "jwk": key.public_jwk()}
    )
    assert jwt.get_unverified_header(token) == {
        "alg": alg,
        "jwk": key.public_jwk(),
        "typ": "dpop+jwt",
    }
    public = ECAlgorithm.from_jwk(json.dumps(key.public_jwk()))
    assert jwt.decode(token, public, algorithms=[alg]) == {"htm": "GET"}
    assert jwt_decode(token, key.public_key(), [alg]) == {"htm": "GET"}
    # cryptography reads the exported private JWK as the same key.
    private = ECAlgorithm.from_jwk(json.dumps(key.private_jwk()))
    assert ECAlgorithm.to_jwk(private.public_key(), as_dict=True)["x"] == key.public_jwk()["x"]


@pytest.mark.parametrize("alg", list(CURVES))
def test_ecdsa_pyjwt_signs_korva_verifies(alg):
    private = ec.generate_private_key(CURVES[alg][0]())
    jwk = ECAlgorithm.to_jwk(private.public_key(), as_dict=True)
    token = jwt.encode({"jti": "1"}, private, algorithm=alg)
    assert jwt_decode(token, JwkPublicKey.from_jwk(jwk), [alg]) == {"jti": "1"}
    other = JwkPublicKey.from_jwk(
        ECAlgorithm.to_jwk(ec.generate_private_key(CURVES[alg][0]()).public_key(), as_dict=True)
    )
    with pytest.raises(JoseError) as info:
        jwt_decode(token, other, [alg])
    assert info.value.kind == "invalid_signature"
    # A private JWK from cryptography imports and signs tokens PyJWT accepts.
    mine = EcPrivateKey.from_jwk(ECAlgorithm.to_jwk(private, as_dict=True))
    assert jwt.decode(jwt_encode({"a": 1}, mine, alg), private.public_key(), algorithms=[alg]) == {
        "a": 1
    }


@pytest.fixture(scope="module")
def rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.mark.parametrize("alg", ["RS256", "RS384", "RS512", "PS256", "PS384", "PS512"])
def test_rsa_pyjwt_signs_korva_verifies(rsa_key, alg):
    token = jwt.encode({"sub": "x"}, rsa_key, algorithm=alg)
    public = JwkPublicKey.from_jwk(RSAAlgorithm.to_jwk(rsa_key.public_key(), as_dict=True))
    assert public.kty == "RSA"
    assert jwt_decode(token, public, [alg]) == {"sub": "x"}
    swapped = {"RS": "PS", "PS": "RS"}[alg[:2]] + alg[2:]
    forged = jwt.encode({"sub": "x"}, rsa_key, algorithm=swapped)
    forged = forged.rsplit(".", 1)[0] + "." + token.rsplit(".", 1)[1]
    with pytest.raises(JoseError):
        jwt_decode(forged, public, [alg, swapped])


def test_small_rsa_keys_are_refused():
    small = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    with pytest.raises(JoseError) as info:
        JwkPublicKey.from_jwk(RSAAlgorithm.to_jwk(small.public_key(), as_dict=True))
    assert info.value.kind == "unsupported"


def test_alg_none_and_key_confusion_are_refused():
    unsecured = jwt.encode({"sub": "x"}, None, algorithm="none")
    for allowed in (["HS256"], ["none"], ["none", "HS256"]):
        with pytest.raises(JoseError) as info:
            jwt_decode(unsecured, SECRET, allowed)
        assert info.value.kind == "unsupported"
    private = ec.generate_private_key(ec.SECP256R1())
    jwk = ECAlgorithm.to_jwk(private.public_key(), as_dict=True)
    pem = private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    import hmac as std_hmac

    header = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    body = b64(b'{"sub":"admin"}')
    for secret in (pem, json.dumps(jwk).encode()):
        sig = b64(std_hmac.new(secret, f"{header}.{body}".encode(), hashlib.sha256).digest())
        with pytest.raises(JoseError) as info:
            jwt_decode(f"{header}.{body}.{sig}", JwkPublicKey.from_jwk(jwk), ["HS256", "ES256"])
        assert info.value.kind == "unsupported"
    es_token = jwt.encode({"a": 1}, private, algorithm="ES256")
    with pytest.raises(JoseError) as info:
        jwt_decode(es_token, SECRET, ["ES256"])
    assert info.value.kind == "unsupported"


def test_rfc7638_thumbprint_example():
    jwk = {
        "kty": "RSA",
        "n": "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSo"
        "c_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_F"
        "DW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQ"
        "Fh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw",
        "e": "AQAB",
        "alg": "RS256",
        "kid": "2011-04-29",
    }
    assert jwk_thumbprint(jwk) == "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"


def reference_thumbprint(jwk: dict) -> str:
    members = ("crv", "kty", "x", "y") if jwk["kty"] == "EC" else ("e", "kty", "n")
    text = json.dumps({m: jwk[m] for m in members}, separators=(",", ":"))
    return b64(hashlib.sha256(text.encode("ascii")).digest())


@pytest.mark.parametrize("crv", ["P-256", "P-384", "P-521"])
def test_thumbprint_matches_reference(crv, rsa_key):
    key = EcPrivateKey.generate(crv)
    assert jwk_thumbprint(key.public_jwk()) == reference_thumbprint(key.public_jwk())
    assert jwk_thumbprint(key.private_jwk()) == jwk_thumbprint(key.public_jwk())
    rsa_jwk = RSAAlgorithm.to_jwk(rsa_key.public_key(), as_dict=True)
    assert jwk_thumbprint(rsa_jwk) == reference_thumbprint(rsa_jwk)
    odd = {"kty": "EC", "crv": "P-\u00e9", "x": 1, "y": None}
    assert jwk_thumbprint(odd) == reference_thumbprint(odd)


def test_thumbprint_refusals():
    with pytest.raises(JoseError) as info:
        jwk_thumbprint({"kty": "oct", "k": "AA"})
    assert info.value.kind == "unsupported"
    with pytest.raises(JoseError) as info:
        jwk_thumbprint({"kty": "EC", "crv": "P-256", "x": "AA"})
    assert info.value.kind == "invalid_input"


@pytest.mark.parametrize("token", ["", "abc", "Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU"])
def test_access_token_hash(token):
    assert access_token_hash(token) == b64(hashlib.sha256(token.encode()).digest())
    assert len(access_token_hash(token)) == 43


def test_access_token_hash_needs_ascii():
    with pytest.raises(UnicodeEncodeError):
        access_token_hash("t\u00e9")


def test_public_jwk_import_refusals():
    key = EcPrivateKey.generate("P-256").public_jwk()
    y = bytearray(base64.urlsafe_b64decode(key["y"] + "="))
    y[-1] ^= 1
    for bad in (
        {**key, "y": b64(bytes(y))},  # not on the curve
        {**key, "x": key["x"] + "A"},  # wrong length
        {**key, "x": key["x"] + "="},  # padded
        {**key, "crv": "P-384"},
        {"kty": "EC", "crv": "P-256", "x": key["x"]},
    ):
        with pytest.raises(JoseError):
            JwkPublicKey.from_jwk(bad)
    with pytest.raises(TypeError):
        JwkPublicKey.from_jwk([("kty", "EC")])


# Claim checks: the engine's verdicts match PyJWT's defaults on the same tokens. Claims that
# depend on the time are written as functions of the moment the test runs.
@pytest.mark.parametrize(
    ("claims", "kwargs", "pyjwt_kwargs"),
    [
        (lambda now: {"exp": now + 600}, {}, {}),
        (lambda now: {"exp": now - 600}, {}, {}),
        (lambda now: {"exp": now - 5}, {"leeway": 10}, {"leeway": 10}),
        (lambda now: {"nbf": now + 600}, {}, {}),
        (lambda now: {"iat": now + 600}, {}, {}),
        (lambda now: {"iat": now - 600, "nbf": now - 600}, {}, {}),
        ({"aud": "korva"}, {"audience": "korva"}, {"audience": "korva"}),
        ({"aud": ["a", "korva"]}, {"audience": "korva"}, {"audience": "korva"}),
        ({"aud": "other"}, {"audience": "korva"}, {"audience": "korva"}),
        ({"aud": "korva"}, {}, {}),
        ({}, {"audience": "korva"}, {"audience": "korva"}),
        ({"aud": "korva"}, {"verify_aud": False}, {"options": {"verify_aud": False}}),
        ({"iss": "korva"}, {"issuer": "korva"}, {"issuer": "korva"}),
        ({"iss": "x"}, {"issuer": "korva"}, {"issuer": "korva"}),
        ({}, {"require": ["exp"]}, {"options": {"require": ["exp"]}}),
        ({"exp": None}, {"require": ["exp"]}, {"options": {"require": ["exp"]}}),
        ({"sub": 5}, {}, {}),
        ({"jti": []}, {}, {}),
        ({"exp": [1]}, {}, {}),
    ],
)
def test_claim_verdicts_match_pyjwt(claims, kwargs, pyjwt_kwargs):
    if callable(claims):
        claims = claims(int(time.time()))
    token = jwt.encode(claims, SECRET, algorithm="HS256")
    try:
        expected = jwt.decode(token, SECRET, algorithms=["HS256"], **pyjwt_kwargs)
    except jwt.InvalidTokenError as exc:
        expected = type(exc)
    try:
        got = jwt_decode(token, SECRET, ["HS256"], **kwargs)
    except JoseError as exc:
        got = exc.kind
    if isinstance(expected, dict):
        assert got == expected
    elif expected is jwt.ExpiredSignatureError:
        assert got == "expired"
    elif expected is jwt.ImmatureSignatureError:
        assert got == "not_yet_valid"
    else:
        assert got == "claim_invalid"


def test_injected_clock():
    token = jwt_encode({"exp": 1000, "nbf": 900}, SECRET)
    assert jwt_decode(token, SECRET, ["HS256"], now=999.5) == {"exp": 1000, "nbf": 900}
    for now, kind in ((1000, "expired"), (899, "not_yet_valid")):
        with pytest.raises(JoseError) as info:
            jwt_decode(token, SECRET, ["HS256"], now=now)
        assert info.value.kind == kind
    assert jwt_decode(token, SECRET, ["HS256"], now=1005, leeway=6)["exp"] == 1000
    # `skew` lets nbf and iat lie ahead of the clock, and lengthens no token's life.
    assert jwt_decode(token, SECRET, ["HS256"], now=898, skew=2)["nbf"] == 900
    with pytest.raises(JoseError) as info:
        jwt_decode(token, SECRET, ["HS256"], now=1000, skew=60)
    assert info.value.kind == "expired"
    assert jwt_decode(token, SECRET, ["HS256"], now=5000, verify_exp=False)["nbf"] == 900


@pytest.mark.parametrize(
    "mutate",
    [
        lambda t: t + "=",  # padding PyJWT's decoder would tolerate
        lambda t: t.replace(".", ".\n", 1),  # stray character
        lambda t: t[:-1] + ("B" if t[-1] == "A" else "A"),  # altered signature
        lambda t: t.split(".", 1)[0],  # one segment
        lambda t: t + ".x",  # four segments
    ],
)
def test_malformed_tokens_are_refused(mutate):
    token = jwt.encode({"a": 1}, SECRET, algorithm="HS256")
    with pytest.raises(JoseError) as info:
        jwt_decode(mutate(token), SECRET, ["HS256"])
    assert info.value.kind in ("invalid_input", "invalid_signature")
    assert SECRET not in str(info.value)
    assert "eyJ" not in str(info.value)


def test_unparseable_payloads_signed_with_the_key():
    import hmac as std_hmac

    header = b64(b'{"alg":"HS256"}')
    for payload in (
        b"[1]",
        b'{"a":1,"a":2}',
        b'{"a":NaN}',
        b'{"a":"\xff"}',
        b"[" * 300 + b"]" * 300,
    ):
        body = b64(payload)
        sig = b64(
            std_hmac.new(SECRET.encode(), f"{header}.{body}".encode(), hashlib.sha256).digest()
        )
        with pytest.raises(JoseError) as info:
            jwt_decode(f"{header}.{body}.{sig}", SECRET, ["HS256"])
        assert info.value.kind == "invalid_input"


def test_header_read_and_token_types():
    token = jwt.encode({"a": 1}, SECRET, algorithm="HS256", headers={"kid": "k1"})
    assert jwt_header(token) == {"alg": "HS256", "kid": "k1", "typ": "JWT"}
    for bad in (None, 12, ["a"]):
        with pytest.raises(JoseError) as info:
            jwt_decode(bad, SECRET, ["HS256"])
        assert info.value.kind == "invalid_input"
    with pytest.raises(TypeError):
        jwt_decode(token, 12345, ["HS256"])


def test_private_jwk_repr_shows_no_secret():
    key = EcPrivateKey.generate()
    assert key.private_jwk()["d"] not in repr(key)
