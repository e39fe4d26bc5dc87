"""DPoP proofs across implementations: korva's client against PyJWT + cryptography, and proofs
written by PyJWT against korva's validator."""

from __future__ import annotations

import base64
import hashlib
import json

import jwt
import pytest
from jwt.algorithms import ECAlgorithm
from unit.dpop._proofs import URL, ath_of, key_for, public_jwk, pyjwt_proof

from korva.client import DPoPClient
from korva.core.types.dpop import DPoPConfig
from korva.dpop import (
    DPoPValidationError,
    compute_access_token_hash,
    compute_jwk_thumbprint,
    validate_dpop_proof,
)

TOKEN = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2ln"
ALL_ALGS = ["ES256", "ES384", "ES512", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512"]


def rfc7638(jwk: dict) -> str:
    names = ("crv", "kty", "x", "y") if jwk["kty"] == "EC" else ("e", "kty", "n")
    text = json.dumps({n: jwk[n] for n in names}, separators=(",", ":"))
    return base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()


def flip_payload_byte(proof: str) -> str:
    header, payload, signature = proof.split(".")
    claims = json.loads(base64.urlsafe_b64decode(payload + "=="))
    claims["htm"] = "POST"
    body = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return f"{header}.{body}.{signature}"


@pytest.mark.parametrize("alg", ["ES256", "ES384", "ES512"])
def test_korva_proof_verifies_with_pyjwt(alg: str) -> None:
    client = DPoPClient(alg)
    proof = client.create_proof("post", URL + "?q=1#f", access_token=TOKEN, nonce="n-1")
    header = jwt.get_unverified_header(proof)
    assert header == {"alg": alg, "typ": "dpop+jwt", "jwk": client.jwk}
    key = ECAlgorithm.from_jwk(header["jwk"])
    claims = jwt.decode(proof, key, algorithms=[alg], options={"require": ["jti", "iat"]})
    assert claims["htm"] == "POST" and claims["htu"] == URL and claims["nonce"] == "n-1"
    assert claims["ath"] == ath_of(TOKEN) == compute_access_token_hash(TOKEN)
    assert client.jwk_thumbprint == rfc7638(client.jwk)
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(flip_payload_byte(proof), key, algorithms=[alg])


@pytest.mark.parametrize("alg", ALL_ALGS)
def test_pyjwt_proof_validates_in_korva(alg: str) -> None:
    config = DPoPConfig(allowed_algorithms=[alg])
    proof = pyjwt_proof(alg, ath=ath_of(TOKEN), nonce="srv")
    claims = validate_dpop_proof(proof, "GET", URL, access_token=TOKEN, config=config)
    expected = jwt.decode(proof, options={"verify_signature": False})
    assert claims.model_dump() == {
        **expected,
        "jwk_thumbprint": rfc7638(public_jwk(key_for(alg))),
    }
    with pytest.raises(DPoPValidationError, match="^Signature verification failed$"):
        validate_dpop_proof(flip_payload_byte(proof), "POST", URL, config=config)


def test_thumbprint_agrees_with_rfc_example_and_reference() -> None:
    rfc_key = {
        "kty": "RSA",
        "n": "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tS"
        "oc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0"
        "_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4"
        "vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw",
        "e": "AQAB",
    }
    assert compute_jwk_thumbprint(rfc_key) == "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"
    for alg in ("ES256", "ES384", "ES512", "RS256"):
        jwk = public_jwk(key_for(alg))
        assert compute_jwk_thumbprint(jwk) == rfc7638(jwk)


def test_many_clients_and_keys() -> None:
    # Each client's key is imported once and reused; different keys never mix.
    clients = [DPoPClient() for _ in range(20)]
    for _ in range(3):
        for client in clients:
            claims = validate_dpop_proof(client.create_proof("GET", URL), "GET", URL)
            assert claims.jwk_thumbprint == client.jwk_thumbprint
    # A proof whose header names another client's key fails the signature check.
    a, b = clients[0], clients[1]
    header, payload, signature = a.create_proof("GET", URL).split(".")
    other_header = b.create_proof("GET", URL).split(".")[0]
    with pytest.raises(DPoPValidationError, match="^Signature verification failed$"):
        validate_dpop_proof(f"{other_header}.{payload}.{signature}", "GET", URL)
