"""DPoPClient: key pair, JWK, proofs and thumbprint."""

from __future__ import annotations

import re
import uuid

import jwt
import pytest
from jwt.algorithms import ECAlgorithm
from unit.dpop._proofs import ath_of

import korva.client
from korva.client import DPoPClient
from korva.client import dpop as client_module
from korva.core.types.dpop import DPoPConfig
from korva.dpop import DPoPValidationError, compute_jwk_thumbprint, validate_dpop_proof

URL = "https://api.example.com/v1/orders"


def decoded(client: DPoPClient, proof: str) -> tuple[dict, dict]:
    key = ECAlgorithm.from_jwk(client.jwk)
    payload = jwt.decode(proof, key, algorithms=[client.algorithm], options={"verify_iat": False})
    return jwt.get_unverified_header(proof), payload


def test_module_tables() -> None:
    assert korva.client.__all__ == ["DPoPClient"]
    assert list(client_module._CURVE_MAP) == ["ES256", "ES384", "ES512"]
    assert client_module._CURVE_NAMES == {
        "secp256r1": "P-256",
        "secp384r1": "P-384",
        "secp521r1": "P-521",
    }


@pytest.mark.parametrize(
    ("alg", "crv", "size"), [("ES256", "P-256", 43), ("ES384", "P-384", 64), ("ES512", "P-521", 88)]
)
def test_jwk_per_curve(alg: str, crv: str, size: int) -> None:
    for _ in range(5):  # coordinates with leading zero bits keep their full length
        client = DPoPClient(alg)
        assert list(client.jwk) == ["kty", "crv", "x", "y"]
        assert (client.jwk["kty"], client.jwk["crv"]) == ("EC", crv)
        assert len(client.jwk["x"]) == len(client.jwk["y"]) == size
    assert DPoPClient().algorithm == "ES256"


@pytest.mark.parametrize("alg", ["RS256", "es256", "HS256", ""])
def test_unsupported_algorithm(alg: str) -> None:
    with pytest.raises(ValueError) as info:
        DPoPClient(alg)
    assert str(info.value) == (
        f"Unsupported algorithm: {alg}. Must be one of ['ES256', 'ES384', 'ES512']"
    )


def test_claims_and_header() -> None:
    client = DPoPClient()
    header, claims = decoded(client, client.create_proof("get", URL))
    assert header == {"alg": "ES256", "typ": "dpop+jwt", "jwk": client.jwk}
    assert list(claims) == ["jti", "htm", "htu", "iat"]
    assert uuid.UUID(claims["jti"]).version == 4 and len(claims["jti"]) == 36
    assert (claims["htm"], claims["htu"]) == ("GET", URL)
    _, both = decoded(client, client.create_proof("POST", URL, access_token="", nonce=""))
    assert list(both)[-2:] == ["ath", "nonce"]
    assert (both["ath"], both["nonce"]) == (ath_of(""), "")


@pytest.mark.parametrize(
    "url", [URL + "?a=1#frag", URL + "#frag", URL + "#frag?not-a-query", URL + "?"]
)
def test_htu_drops_query_and_fragment(url: str) -> None:
    client = DPoPClient()
    _, claims = decoded(client, client.create_proof("GET", url))
    assert claims["htu"] == URL


def test_proofs_differ_but_share_the_key() -> None:
    client = DPoPClient()
    one, two = client.create_proof("GET", URL), client.create_proof("GET", URL)
    (h1, c1), (h2, c2) = decoded(client, one), decoded(client, two)
    assert c1["jti"] != c2["jti"] and h1["jwk"] == h2["jwk"]
    assert client.jwk_thumbprint == client.jwk_thumbprint == compute_jwk_thumbprint(client.jwk)
    assert validate_dpop_proof(one, "GET", URL).jwk_thumbprint == client.jwk_thumbprint


def test_jwk_is_read_at_each_call() -> None:
    client = DPoPClient()
    client.jwk = {**client.jwk, "kid": "k1"}
    header, _ = decoded(client, client.create_proof("GET", URL))
    assert header["jwk"]["kid"] == "k1"


def test_access_token_must_be_ascii() -> None:
    with pytest.raises(UnicodeEncodeError):
        DPoPClient().create_proof("GET", URL, access_token="tökén")


def test_es512_refused_by_default_server_config() -> None:
    proof = DPoPClient("ES512").create_proof("GET", URL)
    with pytest.raises(DPoPValidationError, match="^Unsupported algorithm: ES512$"):
        validate_dpop_proof(proof, "GET", URL)
    config = DPoPConfig(allowed_algorithms=["ES512"])
    assert validate_dpop_proof(proof, "GET", URL, config=config).htm == "GET"


def test_private_key_stays_inside() -> None:
    client = DPoPClient()
    assert "d" not in client.jwk
    assert not re.search(r"[A-Za-z0-9_-]{43}", repr(client._private_key))
