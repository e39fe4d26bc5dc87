"""DPoPValidationError, RFC 7638 thumbprints and the ath hash."""

from __future__ import annotations

import base64
import hashlib
import json
import re
from collections import OrderedDict

import pytest
from unit.dpop._proofs import key_for, public_jwk

from korva.dpop import DPoPValidationError, compute_access_token_hash, compute_jwk_thumbprint

# RFC 7638 section 3.1.
RFC_7638_KEY = {
    "kty": "RSA",
    "n": "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
    "BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2"
    "QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6W"
    "eZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw",
    "e": "AQAB",
    "alg": "RS256",
    "kid": "2011-04-29",
}
RFC_7638_THUMBPRINT = "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"
B64URL_43 = re.compile(r"^[A-Za-z0-9_-]{43}$")


def python_thumbprint(members: dict) -> str:
    text = json.dumps(members, separators=(",", ":"))
    digest = hashlib.sha256(text.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def test_error_attributes() -> None:
    plain = DPoPValidationError("bad proof")
    assert (plain.message, plain.error_code, str(plain), plain.args) == (
        "bad proof",
        "invalid_dpop_proof",
        "bad proof",
        ("bad proof",),
    )
    nonce = DPoPValidationError("Nonce mismatch", error_code="use_dpop_nonce")
    assert (nonce.message, nonce.error_code, str(nonce)) == (
        "Nonce mismatch",
        "use_dpop_nonce",
        "Nonce mismatch",
    )
    assert DPoPValidationError.__mro__[1:] == (Exception, BaseException, object)


def test_rfc_7638_example() -> None:
    assert compute_jwk_thumbprint(RFC_7638_KEY) == RFC_7638_THUMBPRINT


@pytest.mark.parametrize("alg", ["ES256", "ES384", "ES512"])
def test_ec_thumbprint_ignores_other_members(alg: str) -> None:
    jwk = public_jwk(key_for(alg))
    expected = python_thumbprint({k: jwk[k] for k in ("crv", "kty", "x", "y")})
    assert compute_jwk_thumbprint(jwk) == expected
    noisy = {"d": "secret", "alg": alg, "kid": "k1", "use": "sig", **jwk}
    assert compute_jwk_thumbprint(noisy) == expected
    assert compute_jwk_thumbprint(OrderedDict(reversed(list(jwk.items())))) == expected


def test_values_are_written_as_json_values() -> None:
    odd = {"kty": "EC", "crv": "P-256", "x": 12, "y": 'caf\u00e9 \ud83d\ude00"\\'}
    assert compute_jwk_thumbprint(odd) == python_thumbprint(
        {"crv": "P-256", "kty": "EC", "x": 12, "y": odd["y"]}
    )
    lone = {"kty": "RSA", "n": "a\udc80", "e": None}
    assert compute_jwk_thumbprint(lone) == python_thumbprint(
        {"e": None, "kty": "RSA", "n": "a\udc80"}
    )


@pytest.mark.parametrize(
    ("kty", "shown"), [("oct", "oct"), ("OKP", "OKP"), ("ec", "ec"), (..., "None")]
)
def test_unsupported_key_type(kty, shown: str) -> None:
    jwk = {"x": "AA", "y": "AA", "crv": "P-256"}
    if kty is not ...:
        jwk["kty"] = kty
    with pytest.raises(DPoPValidationError) as info:
        compute_jwk_thumbprint(jwk)
    assert info.value.message == f"Unsupported key type: {shown}"
    assert info.value.error_code == "invalid_dpop_proof"


def test_missing_member_is_a_key_error() -> None:
    jwk = public_jwk(key_for("ES256"))
    del jwk["y"]
    with pytest.raises(KeyError, match="'y'"):
        compute_jwk_thumbprint(jwk)


@pytest.mark.parametrize("token", ["", "abc", "eyJ.eyJ.sig", "x" * 5000])
def test_access_token_hash(token: str) -> None:
    expected = base64.urlsafe_b64encode(hashlib.sha256(token.encode()).digest()).rstrip(b"=")
    assert compute_access_token_hash(token) == expected.decode()
    assert B64URL_43.match(compute_access_token_hash(token))
    assert B64URL_43.match(compute_jwk_thumbprint(public_jwk(key_for("ES256"))))


def test_access_token_hash_needs_ascii() -> None:
    with pytest.raises(UnicodeEncodeError):
        compute_access_token_hash("tökén")
