"""Building DPoP proofs with the reference libraries (PyJWT, cryptography), including proofs
that no well-behaved client would send."""

from __future__ import annotations

import base64
import hashlib
import json
import time
import uuid
from typing import Any

import jwt
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from jwt.algorithms import ECAlgorithm, RSAAlgorithm

URL = "https://api.example.com/v1/orders"

_CURVES = {"ES256": ec.SECP256R1, "ES384": ec.SECP384R1, "ES512": ec.SECP521R1}
_HASHES = {"256": hashes.SHA256, "384": hashes.SHA384, "512": hashes.SHA512}
_KEYS: dict[str, Any] = {}


def b64(data: bytes | str) -> str:
    if isinstance(data, str):
        data = data.encode("utf-8")
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def ath_of(token: str) -> str:
    return b64(hashlib.sha256(token.encode("ascii")).digest())


def key_for(alg: str):
    """One private key per algorithm family and curve, made once per test session."""
    name = alg if alg.startswith("ES") else "RSA"
    if name not in _KEYS:
        if name == "RSA":
            _KEYS[name] = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        else:
            _KEYS[name] = ec.generate_private_key(_CURVES[name]())
    return _KEYS[name]


def public_jwk(key) -> dict:
    public = key.public_key()
    if isinstance(public, ec.EllipticCurvePublicKey):
        return ECAlgorithm.to_jwk(public, as_dict=True)
    return RSAAlgorithm.to_jwk(public, as_dict=True)


def claims(**overrides: Any) -> dict:
    """Default claims for a GET of URL issued now; a value of ... drops the claim."""
    out: dict[str, Any] = {
        "jti": str(uuid.uuid4()),
        "htm": "GET",
        "htu": URL,
        "iat": int(time.time()),
    }
    out.update(overrides)
    return {k: v for k, v in out.items() if v is not ...}


def pyjwt_proof(alg: str = "ES256", key=None, header: dict | None = None, **claim_overrides) -> str:
    """A proof as PyJWT writes it."""
    key = key or key_for(alg)
    headers = {"typ": "dpop+jwt", "jwk": public_jwk(key)}
    headers.update(header or {})
    return jwt.encode(claims(**claim_overrides), key, algorithm=alg, headers=headers)


def _sign(alg: str, key, message: bytes) -> bytes:
    digest = _HASHES[alg[2:]]()
    if alg.startswith("ES"):
        r, s = decode_dss_signature(key.sign(message, ec.ECDSA(digest)))
        size = (key.curve.key_size + 7) // 8
        return r.to_bytes(size, "big") + s.to_bytes(size, "big")
    if alg.startswith("PS"):
        pss = padding.PSS(mgf=padding.MGF1(digest), salt_length=digest.digest_size)
        return key.sign(message, pss, digest)
    return key.sign(message, padding.PKCS1v15(), digest)


def raw_proof(
    header: dict | str | None = None,
    payload: dict | str | None = None,
    *,
    alg: str = "ES256",
    key=None,
    extra_header: dict | None = None,
) -> str:
    """A compact JWS from any header and payload (dicts, or raw JSON text), signed with `key`
    (the algorithm's default key) under the signing algorithm `alg`."""
    key = key or key_for(alg)
    if header is None:
        header = {"alg": alg, "typ": "dpop+jwt", "jwk": public_jwk(key)}
    if isinstance(header, dict):
        header = {**header, **(extra_header or {})}
    if payload is None:
        payload = claims()
    header_text = header if isinstance(header, str) else json.dumps(header)
    payload_text = payload if isinstance(payload, str) else json.dumps(payload)
    signing_input = f"{b64(header_text)}.{b64(payload_text)}"
    return f"{signing_input}.{b64(_sign(alg, key, signing_input.encode('ascii')))}"
