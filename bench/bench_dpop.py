"""DPoP: proof validation and JWK thumbprints, the engine against PyJWT + cryptography and plain
Python doing the same work."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import time
from urllib.parse import urlparse

import jwt
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from jwt.algorithms import ECAlgorithm, RSAAlgorithm

from korva.client import DPoPClient
from korva.core.types.dpop import DPoPConfig, DPoPProofClaims
from korva.dpop import compute_jwk_thumbprint, validate_dpop_proof

URL = "https://api.example.com/v1/orders?page=2"
ACCESS_TOKEN = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEiLCJjbmYiOnt9fQ.c2lnbmF0dXJl"
# A long proof age keeps the proof valid however long the run takes.
CONFIG = DPoPConfig(max_proof_age=3600, jti_cache_ttl=7260)


def _b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _py_thumbprint(jwk: dict) -> str:
    members = {"crv": jwk["crv"], "kty": jwk["kty"], "x": jwk["x"], "y": jwk["y"]}
    text = json.dumps(members, separators=(",", ":"), sort_keys=False)
    return _b64(hashlib.sha256(text.encode("ascii")).digest())


def _norm(url: str) -> str:
    p = urlparse(url)
    return f"{p.scheme}://{p.netloc}{p.path}"


def _pyjwt_validate(proof: str, method: str, url: str, token: str, config: DPoPConfig):
    """The same checks in the same order, with PyJWT and the standard library."""
    header = jwt.get_unverified_header(proof)
    if header.get("typ") != "dpop+jwt":
        raise ValueError("typ")
    alg = header.get("alg")
    if alg not in config.allowed_algorithms:
        raise ValueError("alg")
    jwk = header.get("jwk")
    if not jwk or jwk.get("kty") not in ("EC", "RSA") or "d" in jwk:
        raise ValueError("jwk")
    key = (ECAlgorithm if jwk["kty"] == "EC" else RSAAlgorithm).from_jwk(jwk)
    claims = jwt.decode(
        proof,
        key,
        algorithms=[alg],
        options={
            "verify_exp": False,
            "verify_aud": False,
            "require": ["jti", "htm", "htu", "iat"],
        },
    )
    if abs(int(time.time()) - claims["iat"]) > config.max_proof_age + config.iat_leeway:
        raise ValueError("iat")
    if claims["htm"].upper() != method.upper():
        raise ValueError("htm")
    if _norm(claims["htu"]) != _norm(url):
        raise ValueError("htu")
    expected = _b64(hashlib.sha256(token.encode("ascii")).digest())
    if claims.get("ath") is None or not hmac.compare_digest(claims["ath"], expected):
        raise ValueError("ath")
    return DPoPProofClaims(
        jti=claims["jti"],
        htm=claims["htm"],
        htu=claims["htu"],
        iat=claims["iat"],
        ath=claims.get("ath"),
        nonce=claims.get("nonce"),
        jwk_thumbprint=_py_thumbprint(jwk),
    )


def rows() -> list[dict]:
    client = DPoPClient("ES256")
    proof = client.create_proof("GET", URL, access_token=ACCESS_TOKEN)

    def korva_validate():
        return validate_dpop_proof(proof, "GET", URL, access_token=ACCESS_TOKEN, config=CONFIG)

    def pyjwt_validate():
        return _pyjwt_validate(proof, "GET", URL, ACCESS_TOKEN, CONFIG)

    # The raw signature check on the same key and message, key and DER signature prepared once.
    public_key = ECAlgorithm.from_jwk(client.jwk)
    signing_input, _, signature_b64 = proof.rpartition(".")
    raw = base64.urlsafe_b64decode(signature_b64 + "==")
    der = encode_dss_signature(int.from_bytes(raw[:32]), int.from_bytes(raw[32:]))
    message = signing_input.encode("ascii")
    ecdsa = ec.ECDSA(hashes.SHA256())

    def raw_verify():
        public_key.verify(der, message, ecdsa)

    ours, theirs = korva_validate(), pyjwt_validate()
    assert ours == theirs, (ours, theirs)
    raw_verify()
    jwk = dict(client.jwk)
    assert compute_jwk_thumbprint(jwk) == _py_thumbprint(jwk)

    return [
        {
            "name": "DPoP proof validation, ES256 (P-256), with ath",
            "korva": korva_validate,
            "reference": pyjwt_validate,
            "reference_name": "PyJWT + cryptography, same checks",
            "goal": ">= 2x",
        },
        {
            "name": "DPoP proof validation vs one raw P-256 verify",
            "korva": korva_validate,
            "reference": raw_verify,
            "reference_name": "cryptography ECDSA verify (key and DER signature prepared)",
            "goal": ">= 0.8x",
        },
        {
            "name": "JWK thumbprint (RFC 7638, P-256)",
            "korva": lambda: compute_jwk_thumbprint(jwk),
            "reference": lambda: _py_thumbprint(jwk),
            "reference_name": "json.dumps + hashlib + base64",
            "goal": None,
        },
    ]
