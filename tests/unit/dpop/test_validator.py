"""validate_dpop_proof: the checks in their order, their messages, and malformed client input."""

from __future__ import annotations

import json
import time
from collections.abc import Callable

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric import ec
from unit.dpop._proofs import (
    URL,
    ath_of,
    b64,
    claims,
    key_for,
    public_jwk,
    pyjwt_proof,
    raw_proof,
)

import korva.dpop.validator as validator
from korva.core.types.dpop import DPoPConfig, DPoPProofClaims
from korva.dpop import DPoPValidationError, compute_jwk_thumbprint, validate_dpop_proof

MALFORMED = "Malformed DPoP proof or access token"
RSA_CONFIG = DPoPConfig(allowed_algorithms=["ES256", "RS256", "PS256"])


def refusal(proof: str, method: str = "GET", url: str = URL, **kwargs) -> DPoPValidationError:
    with pytest.raises(DPoPValidationError) as info:
        validate_dpop_proof(proof, method, url, **kwargs)
    return info.value


def ec_header(**members) -> dict:
    header = {"alg": "ES256", "typ": "dpop+jwt", "jwk": public_jwk(key_for("ES256"))}
    header.update(members)
    return {k: v for k, v in header.items() if v is not ...}


def test_valid_proof_returns_claims_and_thumbprint(clock) -> None:
    key = key_for("ES256")
    proof = pyjwt_proof(htm="get", htu=URL + "?page=2#top", nonce="n-1", ath="anything")
    result = validate_dpop_proof(proof, "GET", URL)
    payload = jwt.decode(proof, options={"verify_signature": False})
    assert result == DPoPProofClaims(
        jti=payload["jti"],
        htm="get",
        htu=URL + "?page=2#top",
        iat=payload["iat"],
        ath="anything",
        nonce="n-1",
        jwk_thumbprint=compute_jwk_thumbprint(public_jwk(key)),
    )
    # Stateless: the same proof validates again.
    assert validate_dpop_proof(proof, "GET", URL) == result


# -- the specified checks, in order ---------------------------------------------------------

RSA_UNDER_ES = {"alg": "ES256", "typ": "dpop+jwt", "jwk": public_jwk(key_for("RS256"))}


@pytest.mark.parametrize(
    ("build", "config", "message"),
    [
        pytest.param(lambda: "not-a-jwt", None, "Malformed DPoP proof JWT: Not enough segments", id="1-segments"),
        pytest.param(lambda: "!!.e30.AA", None, "Malformed DPoP proof JWT: Invalid header padding", id="1-b64"),
        pytest.param(lambda: f"{b64('[1]')}.e30.AA", None, "Malformed DPoP proof JWT: Invalid header string: must be a json object", id="1-array"),
        pytest.param(lambda: f"{b64('{')}.e30.AA", None, "Malformed DPoP proof JWT: Invalid header string: ", id="1-json"),
        pytest.param(lambda: raw_proof(ec_header(typ="JWT")), None, "typ must be 'dpop+jwt'", id="2-JWT"),
        pytest.param(lambda: raw_proof(ec_header(typ="DPoP+JWT")), None, "typ must be 'dpop+jwt'", id="2-case"),
        pytest.param(lambda: raw_proof(ec_header(typ=...)), None, "typ must be 'dpop+jwt'", id="2-absent"),
        pytest.param(lambda: pyjwt_proof("RS256"), None, "Unsupported algorithm: RS256", id="3-RS256"),
        pytest.param(lambda: pyjwt_proof("ES512"), None, "Unsupported algorithm: ES512", id="3-ES512"),
        pytest.param(lambda: raw_proof(ec_header(alg=...)), None, "Unsupported algorithm: None", id="3-absent"),
        pytest.param(lambda: raw_proof(ec_header(alg=5)), None, "Unsupported algorithm: 5", id="3-number"),
        pytest.param(lambda: raw_proof(ec_header(alg=["ES256", True])), None, "Unsupported algorithm: ['ES256', True]", id="3-list"),
        pytest.param(lambda: raw_proof(ec_header(jwk=...)), None, "Missing jwk in header", id="4-absent"),
        pytest.param(lambda: raw_proof(ec_header(jwk=None)), None, "Missing jwk in header", id="4-null"),
        pytest.param(lambda: raw_proof(ec_header(jwk={"kty": "oct", "k": "AA"})), None, "Only asymmetric keys (EC, RSA) allowed", id="5-oct"),
        pytest.param(lambda: raw_proof(ec_header(jwk={**public_jwk(key_for("ES256")), "kty": "ec"})), None, "Only asymmetric keys (EC, RSA) allowed", id="5-case"),
        pytest.param(lambda: raw_proof(ec_header(jwk={})), None, "Only asymmetric keys (EC, RSA) allowed", id="5-absent"),
        pytest.param(lambda: raw_proof(ec_header(jwk={**public_jwk(key_for("ES256")), "d": None})), None, "jwk must not contain private key", id="6-ec"),
        pytest.param(lambda: raw_proof({**RSA_UNDER_ES, "jwk": {**RSA_UNDER_ES["jwk"], "d": "AA"}}), None, "jwk must not contain private key", id="6-before-family"),
        pytest.param(lambda: raw_proof(RSA_UNDER_ES), None, "Algorithm/key type mismatch: EC algorithm requires EC key", id="7"),
        pytest.param(lambda: raw_proof(ec_header(alg="PS256")), RSA_CONFIG, "Algorithm/key type mismatch: RSA algorithm requires RSA key", id="8"),
        pytest.param(lambda: raw_proof(ec_header(jwk={**public_jwk(key_for("ES256")), "x": "AAAA"})), None, "Invalid JWK: ", id="9-size"),
        pytest.param(lambda: raw_proof(ec_header(jwk={**public_jwk(key_for("ES256")), "y": b64(b"\x01" * 32)})), None, "Invalid JWK: ", id="9-off-curve"),
        pytest.param(lambda: raw_proof(ec_header(jwk={"kty": "EC", "crv": "P-256"})), None, "Invalid JWK: ", id="9-members"),
        pytest.param(lambda: raw_proof(ec_header(jwk={"kty": "RSA", "n": "AQAB", "e": "AQAB"}, alg="RS256"), alg="RS256"), RSA_CONFIG, "Invalid JWK: ", id="9-rsa"),
        pytest.param(lambda: raw_proof(ec_header(jwk={**public_jwk(key_for("ES384")), "crv": "P-256"})), None, "Invalid JWK: ", id="9-size-for-curve"),
        pytest.param(lambda: raw_proof(ec_header(jwk={**public_jwk(key_for("ES256")), "crv": "P-999"})), None, "Invalid JWK: ", id="9-curve"),
        pytest.param(lambda: raw_proof(ec_header(), key=key_for("ES256"), alg="ES256").rsplit(".", 1)[0] + "." + b64(b"\0" * 64), None, "Signature verification failed", id="10-zero"),
        pytest.param(lambda: raw_proof(ec_header()).rsplit(".", 1)[0] + "." + b64(b"\1" * 10), None, "Signature verification failed", id="10-short"),
        pytest.param(lambda: raw_proof(payload=claims(jti=...)), None, 'Missing required claim: Token is missing the "jti" claim', id="11-jti"),
        pytest.param(lambda: raw_proof(payload=claims(htu=None)), None, 'Missing required claim: Token is missing the "htu" claim', id="11-null"),
        pytest.param(lambda: raw_proof(payload="not json"), None, "Failed to decode DPoP proof: ", id="12-json"),
        pytest.param(lambda: raw_proof(payload="[1, 2]"), None, "Failed to decode DPoP proof: ", id="12-array"),
        pytest.param(lambda: raw_proof(payload=claims(nbf="soon")), None, "Failed to decode DPoP proof: Not Before claim (nbf) must be an integer.", id="12-nbf"),
    ],
)  # fmt: skip
def test_refusals_before_the_claims(clock, build: Callable[[], str], config, message: str) -> None:
    error = refusal(build(), config=config)
    assert error.message.startswith(message)
    assert str(error) == error.message
    assert error.error_code == "invalid_dpop_proof"


@pytest.mark.parametrize(
    ("jti", "accepted"),
    [("j" * 256, True), ("é" * 256, True), ("j" * 257, False), ("j" * 150_000, False)],
)
def test_the_identifier_is_at_most_256_characters(clock, jti: str, accepted: bool) -> None:
    proof = raw_proof(payload=claims(jti=jti))
    if accepted:
        assert validate_dpop_proof(proof, "GET", URL).jti == jti
    else:
        error = refusal(proof)
        assert (error.message, error.error_code) == (
            "Invalid jti: longer than 256 characters",
            "invalid_dpop_proof",
        )


def test_signature_by_another_key_is_refused(clock) -> None:
    stranger = ec.generate_private_key(ec.SECP256R1())
    assert validate_dpop_proof(raw_proof(ec_header()), "GET", URL)
    assert refusal(raw_proof(ec_header(), key=stranger)).message == "Signature verification failed"


def test_rsa_algorithms_when_configured(clock) -> None:
    for alg in ("RS256", "PS256"):
        result = validate_dpop_proof(pyjwt_proof(alg), "GET", URL, config=RSA_CONFIG)
        assert result.jwk_thumbprint == compute_jwk_thumbprint(public_jwk(key_for("RS256")))


@pytest.mark.parametrize(
    ("offset", "accepted"), [(-330, True), (-331, False), (330, True), (331, False), (1, True)]
)
def test_iat_window_is_symmetric_and_inclusive(clock, offset: int, accepted: bool) -> None:
    proof = pyjwt_proof(iat=int(clock.wall) + offset)
    if accepted:
        assert validate_dpop_proof(proof, "GET", URL).iat == int(clock.wall) + offset
    else:
        assert refusal(proof).message == "Proof expired or too far in the future"


def test_window_uses_configuration(clock) -> None:
    config = DPoPConfig(max_proof_age=10, iat_leeway=5, jti_cache_ttl=30)
    assert validate_dpop_proof(pyjwt_proof(iat=int(clock.wall) - 15), "GET", URL, config=config)
    error = refusal(pyjwt_proof(iat=int(clock.wall) + 16), config=config)
    assert error.message == "Proof expired or too far in the future"


def test_float_iat_inside_window(clock) -> None:
    result = validate_dpop_proof(raw_proof(payload=claims(iat=clock.wall - 2.0)), "GET", URL)
    assert result.iat == int(clock.wall) - 2
    assert refusal(raw_proof(payload=claims(iat=clock.wall - 331.5))).message == (
        "Proof expired or too far in the future"
    )


@pytest.mark.parametrize(
    ("htm", "method", "ok"),
    [("get", "GET", True), ("GET", "get", True), ("POST", "GET", False),
     ("pöst", "POST", False), ("GET", "gét", False),
     # Only ASCII letters fold: a long s or a dotless i is no S or I.
     ("poſt", "POST", False), ("POST", "poſt", False), ("lıst", "LIST", False),
     ("pöst", "PÖST", False), ("pöst", "pöst", True)],
)  # fmt: skip
def test_method_comparison_ignores_case(clock, htm: str, method: str, ok: bool) -> None:
    proof = pyjwt_proof(htm=htm)
    if ok:
        assert validate_dpop_proof(proof, method, URL).htm == htm
    else:
        assert (
            refusal(proof, method=method).message == f"htm mismatch: expected {method}, got {htm}"
        )


@pytest.mark.parametrize(
    ("htu", "ok"),
    [
        (URL + "?a=1&b=2", True),
        (URL + "#frag", True),
        (URL + ";params", True),
        ("HTTPS://api.example.com/v1/orders", True),
        ("https://API.example.com/v1/orders", False),
        ("https://api.example.com:443/v1/orders", False),
        (URL + "/", False),
        ("http://api.example.com/v1/orders", False),
        ("https://api.example.com/v1/%6Frders", False),
    ],
)
def test_url_comparison(clock, htu: str, ok: bool) -> None:
    proof = pyjwt_proof(htu=htu)
    if ok:
        assert validate_dpop_proof(proof, "GET", URL + "?x=y").htu == htu
    else:
        assert refusal(proof, url=URL + "?x=y").message == f"htu mismatch: expected {URL}"


def test_access_token_binding(clock) -> None:
    token = "access-token-1"
    assert validate_dpop_proof(pyjwt_proof(ath=ath_of(token)), "GET", URL, access_token=token)
    assert refusal(pyjwt_proof(), access_token=token).message == (
        "ath required when access token is present"
    )
    assert refusal(pyjwt_proof(ath=None), access_token=token).message == (
        "ath required when access token is present"
    )
    assert refusal(pyjwt_proof(ath=ath_of("other")), access_token=token).message == "ath mismatch"
    # The empty string is a token too.
    assert validate_dpop_proof(pyjwt_proof(ath=ath_of("")), "GET", URL, access_token="")
    assert refusal(pyjwt_proof(), access_token="").message == (
        "ath required when access token is present"
    )


def test_expected_nonce(clock) -> None:
    assert validate_dpop_proof(pyjwt_proof(nonce="n1"), "GET", URL, expected_nonce="n1")
    for proof in (pyjwt_proof(), pyjwt_proof(nonce="n2"), pyjwt_proof(nonce=None)):
        error = refusal(proof, expected_nonce="n1")
        assert (error.message, error.error_code) == ("Nonce mismatch", "use_dpop_nonce")
    assert validate_dpop_proof(pyjwt_proof(nonce="n2"), "GET", URL).nonce == "n2"


def test_checks_run_in_order(clock) -> None:
    late = int(clock.wall) - 1000
    # Window before method before URL before ath before nonce.
    proof = pyjwt_proof(iat=late, htm="POST", htu="https://other/", nonce="x")
    assert refusal(proof, access_token="t", expected_nonce="y").message.startswith("Proof expired")
    proof = pyjwt_proof(htm="POST", htu="https://other/", nonce="x")
    assert refusal(proof, access_token="t", expected_nonce="y").message.startswith("htm mismatch")
    proof = pyjwt_proof(htu="https://other/", nonce="x")
    assert refusal(proof, access_token="t", expected_nonce="y").message.startswith("htu mismatch")
    proof = pyjwt_proof(nonce="x")
    assert refusal(proof, access_token="t", expected_nonce="y").message.startswith("ath required")


def test_unverified_claims_are_ignored(clock) -> None:
    proof = raw_proof(payload=claims(exp=int(clock.wall) - 3600, aud="someone-else", iss=7))
    assert validate_dpop_proof(proof, "GET", URL)


def test_default_configuration_is_fresh_per_call(clock) -> None:
    assert validate_dpop_proof(pyjwt_proof(), "GET", URL, config=None)


# -- malformed client input: always a DPoPValidationError -------------------------------------


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda: raw_proof(ec_header(jwk="not-an-object")), id="jwk-string"),
        pytest.param(lambda: raw_proof(ec_header(jwk=[1, 2])), id="jwk-list"),
        pytest.param(lambda: raw_proof(ec_header(kid=7)), id="kid-number"),
        pytest.param(lambda: raw_proof(ec_header(crit=["exp"])), id="crit-unknown"),
        pytest.param(lambda: raw_proof(ec_header(crit=["b64"], b64=True)), id="crit-b64"),
        pytest.param(lambda: raw_proof(ec_header(b64=False)), id="b64-false"),
        pytest.param(lambda: raw_proof(payload=claims(htm=123)), id="htm-number"),
        pytest.param(lambda: raw_proof(payload=claims(jti=123)), id="jti-number"),
        pytest.param(lambda: raw_proof(payload=claims(iat="1700000000")), id="iat-string"),
        pytest.param(lambda: raw_proof(payload=claims(iat=True)), id="iat-bool"),
        pytest.param(lambda: raw_proof(payload=claims(iat=[1])), id="iat-list"),
        pytest.param(lambda: raw_proof(payload=claims(htu=["https://x/"])), id="htu-list"),
        pytest.param(lambda: raw_proof(payload=claims(htu="https://[::1/v1/orders")), id="htu-unparsable"),
        pytest.param(lambda: raw_proof(payload=claims(sub=5)), id="sub-number"),
        pytest.param(lambda: raw_proof(payload=claims(nonce=5)), id="nonce-number"),
        pytest.param(lambda: raw_proof(payload=claims(ath=5)), id="ath-number"),
        pytest.param(lambda: raw_proof(payload=claims(nbf=10**10)), id="nbf-future"),
        pytest.param(lambda: raw_proof(payload=claims(iat=int(time.time()) + 0.5)), id="iat-fraction"),
    ],
)  # fmt: skip
def test_malformed_input_is_refused_cleanly(clock, build: Callable[[], str]) -> None:
    error = refusal(build())
    assert (error.message, error.error_code) == (MALFORMED, "invalid_dpop_proof")


def test_curve_must_fit_algorithm(clock) -> None:
    # A P-384 key under ES256, signed with that key: well-formed, but the curve does not fit.
    p384 = key_for("ES384")
    header = {"alg": "ES256", "typ": "dpop+jwt", "jwk": public_jwk(p384)}
    signing_input = f"{b64(json.dumps(header))}.{b64(json.dumps(claims()))}"
    proof = f"{signing_input}.{b64(b'x' * 96)}"
    assert refusal(proof).message == MALFORMED


@pytest.mark.parametrize(
    ("proof_claims", "kwargs"),
    [
        ({"ath": "ä" * 43}, {"access_token": "t"}),
        ({"ath": ath_of("t")}, {"access_token": "tökén"}),
        ({}, {"url": "https://[::1/v1/orders"}),
    ],
)
def test_malformed_request_side_input(clock, proof_claims: dict, kwargs: dict) -> None:
    error = refusal(pyjwt_proof(**proof_claims), **kwargs)
    assert (error.message, error.error_code) == (MALFORMED, "invalid_dpop_proof")


def test_only_asymmetric_algorithms_whatever_the_configuration(clock) -> None:
    config = DPoPConfig.model_construct(allowed_algorithms=["HS256", "none", "ES256"])
    header = {"typ": "dpop+jwt", "jwk": public_jwk(key_for("ES256"))}
    hs = jwt.encode(claims(), "s" * 32, algorithm="HS256", headers=header)
    assert refusal(hs, config=config).message == "Unsupported algorithm: HS256"
    unsigned = f"{b64(json.dumps({**header, 'alg': 'none'}))}.{b64(json.dumps(claims()))}."
    assert refusal(unsigned, config=config).message == "Unsupported algorithm: none"


def test_clock_a_second_behind_the_client(clock) -> None:
    proof = pyjwt_proof(iat=int(clock.wall) + 1)
    assert validate_dpop_proof(proof, "GET", URL).iat == int(clock.wall) + 1


@pytest.mark.parametrize("proof", [None, 42, 1.5, ["a", "b", "c"], object()])
def test_proof_that_is_not_text_is_malformed(clock, proof) -> None:
    error = refusal(proof)
    assert error.message == "Malformed DPoP proof JWT: Invalid token type: expected str or bytes"
    assert error.error_code == "invalid_dpop_proof"


def test_proof_as_bytes(clock) -> None:
    # Read like the text it encodes, as JWT readers take tokens; bytes beyond ASCII are no JWS.
    proof = pyjwt_proof()
    assert validate_dpop_proof(proof.encode("ascii"), "GET", URL) == validate_dpop_proof(
        proof, "GET", URL
    )
    error = refusal(b"\xff" + proof.encode("ascii"))
    assert error.message.startswith("Malformed DPoP proof JWT: ")


def test_oversized_proof_is_malformed(clock) -> None:
    proof = raw_proof(payload=claims(pad="x" * 300_000))
    assert refusal(proof).message.startswith("Malformed DPoP proof JWT: ")


# -- the steps on their own ----------------------------------------------------------------------


def test_steps(clock) -> None:
    token = "tok"
    proof = pyjwt_proof(ath=ath_of(token), htm="get")
    config = DPoPConfig()
    alg, jwk = validator._extract_header_and_jwk(proof, config)
    assert (alg, jwk) == ("ES256", public_jwk(key_for("ES256")))
    raw = validator._verify_signature(proof, alg, jwk)
    assert raw == jwt.decode(proof, options={"verify_signature": False})
    assert validator._validate_claims(raw, "GET", URL, config, token, None) == raw["iat"]
    validator._validate_access_token_hash(raw, token)
    validator._validate_access_token_hash(raw, None)

    with pytest.raises(DPoPValidationError, match="^typ must be 'dpop\\+jwt'$"):
        validator._extract_header_and_jwk(raw_proof(ec_header(typ="JWT")), config)
    with pytest.raises(DPoPValidationError, match="^Signature verification failed$"):
        validator._verify_signature(proof, alg, public_jwk(ec.generate_private_key(ec.SECP256R1())))
    with pytest.raises(DPoPValidationError) as info:
        validator._validate_claims(raw, "GET", URL, config, None, "n")
    assert info.value.error_code == "use_dpop_nonce"
    with pytest.raises(DPoPValidationError, match="^ath mismatch$"):
        validator._validate_access_token_hash(raw, "other")
    for bad in ({**raw, "htm": object()}, {**raw, "iat": float("nan")}, {**raw, "htm": "\udc80"}):
        with pytest.raises(DPoPValidationError, match=f"^{MALFORMED}$"):
            validator._validate_claims(bad, "GET", URL, config, None, None)
