"""The engine boundary: one set of exception types, refusals that name the failed rule, and one
wording for arguments of the wrong type."""

from __future__ import annotations

import time

import pytest
from unit.dpop._proofs import URL, pyjwt_proof

from korva import _engine


def _validate(proof: str, method: str = "GET", access_token: str | None = None):
    return _engine.dpop_validate_proof(
        proof, method, URL, access_token, ["ES256"], 330, int(time.time()), None
    )


def test_valid_proof_returns_its_claims():
    jti, htm, htu, iat, ath, nonce, thumbprint = _validate(pyjwt_proof())
    assert (htm, htu, ath, nonce) == ("GET", URL, None, None)
    assert isinstance(jti, str) and isinstance(iat, int) and len(thumbprint) == 43


@pytest.mark.parametrize(
    ("build", "method", "token", "check", "code"),
    [
        (lambda: "not-a-jwt", "GET", None, "malformed_jwt", "invalid_dpop_proof"),
        (lambda: pyjwt_proof(htm="POST"), "GET", None, "htm", "invalid_dpop_proof"),
        (
            lambda: pyjwt_proof(htu="https://elsewhere.example/x"),
            "GET",
            None,
            "htu",
            "invalid_dpop_proof",
        ),
        (lambda: pyjwt_proof(iat=1), "GET", None, "window", "invalid_dpop_proof"),
        (lambda: pyjwt_proof(), "GET", "token", "ath_required", "invalid_dpop_proof"),
        (lambda: pyjwt_proof(jti=""), "GET", None, "missing_claim", "invalid_dpop_proof"),
    ],
)
def test_refusals_raise_and_name_the_failed_check(build, method, token, check, code):
    with pytest.raises(_engine.DPoPRefusal) as info:
        _validate(build(), method, token)
    assert info.value.check == check
    assert info.value.args[0] == code
    assert isinstance(info.value.args[1], str)


def test_nonce_refusal_keeps_its_error_code():
    with pytest.raises(_engine.DPoPRefusal) as info:
        _engine.dpop_validate_proof(
            pyjwt_proof(), "GET", URL, None, ["ES256"], 330, int(time.time()), "n-1"
        )
    assert (info.value.check, info.value.args) == ("nonce", ("use_dpop_nonce", "Nonce mismatch"))


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: _engine.hmac_sha256_hex(1, "m"), "key must be str or bytes, not 'int'"),
        (lambda: _engine.bcrypt_hash("pw", 4), "password must be bytes-like, not 'str'"),
        (lambda: _engine.AesGcm(b"k" * 32).seal(b"x"), "plaintext must be str, not 'bytes'"),
        (lambda: _engine.argon2_verify(5, b"pw"), "hash must be str or bytes-like, not 'int'"),
        (lambda: _engine.dpop_normalize_url(b"https://h/"), "url must be str, not 'bytes'"),
        (lambda: _validate(pyjwt_proof(), method=5), "http_method must be str, not 'int'"),
        (
            lambda: _engine.DPoPReplayCache().check_and_store("j", 0.0, 1.0, "9"),
            "max_size must be int, not 'str'",
        ),
        (lambda: _engine.jwk_thumbprint([]), "jwk must be a dict, not 'list'"),
        (lambda: _engine.access_token_hash(5), "access_token must be str or bytes, not 'int'"),
    ],
)
def test_argument_type_errors_share_one_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_exception_types_are_registered_once():
    assert issubclass(_engine.JoseError, ValueError)
    assert _engine.JoseError.__module__ == "korva._engine"
    for name in ("InvalidTag", "InvalidToken", "JoseError", "DPoPRefusal"):
        assert getattr(_engine, name).__qualname__ == name
    with pytest.raises(_engine.JoseError) as info:
        _engine.jwt_decode("a.b.c", "k" * 32, ["HS256"])
    assert info.value.kind == "invalid_input"
