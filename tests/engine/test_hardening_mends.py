"""Second hardening pass: stored hashes that name ruinous costs, Fernet token text read as the
reference reads it, RSA exponents, the method comparison, empty proof identifiers, and inputs
that must come back as results or plain refusals rather than exceptions."""

from __future__ import annotations

import base64
import logging
import time

import bcrypt
import jwt
import pytest
from cryptography.fernet import Fernet as ReferenceFernet
from cryptography.fernet import InvalidToken as ReferenceInvalidToken
from unit.dpop._proofs import URL, key_for, public_jwk, pyjwt_proof

from korva import _engine
from korva.core.delegation_utils import decode_principal_token
from korva.core.types.dpop import DPoPConfig
from korva.core.types.result import ErrorCode
from korva.dpop import DPoPValidationError, validate_dpop_proof
from korva.providers.dpop import StandaloneDPoPProvider
from korva.providers.native.crypto import Argon2Hasher, BcryptHasher
from korva.providers.native.crypto.password_context import PasswordContext
from korva.providers.native.utils import verify_password

SECRET = "principal-signing-secret-0123456789"
SALT_AND_DIGEST = "$c2FsdHNhbHRzYWx0c2FsdA$isyRkk5eIVdfxOeUsXq5R66iK+oKR1nVW+usQbyihkA"
COSTS_LOGGER = "korva.providers.native.crypto._hash_costs"


@pytest.fixture(scope="module")
def cheap_bcrypt() -> str:
    return bcrypt.hashpw(b"secret", bcrypt.gensalt(4)).decode()


def with_cost(hashed: str, cost: int) -> str:
    return f"{hashed[:4]}{cost:02d}{hashed[6:]}"


# ---- the cost of one verification is bounded --------------------------------------------------


@pytest.mark.parametrize(
    ("cost", "over"),
    [(4, None), (12, None), (16, None), (17, ("bcrypt", "cost 17")), (31, ("bcrypt", "cost 31"))],
)
def test_bcrypt_cost_bound(cheap_bcrypt, cost, over):
    assert _engine.hash_cost_over_bound(with_cost(cheap_bcrypt, cost)) == over


@pytest.mark.parametrize(
    ("costs", "over"),
    [
        ("m=65536,t=3,p=4", False),  # korva's default
        ("m=2097152,t=1,p=4", False),  # RFC 9106's first profile
        ("m=65536,t=100,p=4", False),  # the default memory at the hashers' most passes
        ("m=2097152,t=4,p=4", False),  # exactly 8 GiB-passes
        ("m=2097152,t=5,p=4", True),
        ("m=2097152,t=100,p=4", True),  # minutes of CPU and 2 GiB
        ("m=1048576,t=9,p=1", True),
        ("m=8192,t=1,p=65", True),
    ],
)
def test_argon2_cost_bound(costs, over):
    hashed = f"$argon2id$v=19${costs}{SALT_AND_DIGEST}"
    expected = ("argon2id", costs) if over else None
    assert _engine.hash_cost_over_bound(hashed) == expected
    assert _engine.hash_cost_over_bound(hashed.encode()) == expected


@pytest.mark.parametrize("hashed", ["", "plain", "$2b$99$" + "a" * 53, "$argon2id$v=19$m=1"])
def test_cost_bound_ignores_what_is_not_a_well_formed_hash(hashed):
    assert _engine.hash_cost_over_bound(hashed) is None


def _over_bound_hashes(cheap: str) -> list[str]:
    return [with_cost(cheap, 20), f"$argon2id$v=19$m=2097152,t=100,p=4{SALT_AND_DIGEST}"]


@pytest.mark.parametrize("which", [0, 1])
@pytest.mark.parametrize(
    "verify",
    [
        lambda h: PasswordContext(time_cost=1, memory_cost=8192, parallelism=1).verify("secret", h),
        lambda h: verify_password("secret", h),
        lambda h: BcryptHasher(rounds=4).verify("secret", h),
        lambda h: Argon2Hasher(time_cost=1, memory_cost=8192, parallelism=1).verify("secret", h),
    ],
)
def test_over_bound_hash_is_not_verified_at_once_with_a_warning(
    cheap_bcrypt, caplog, which, verify
):
    hashed = _over_bound_hashes(cheap_bcrypt)[which]
    caplog.set_level(logging.WARNING, logger=COSTS_LOGGER)
    started = time.perf_counter()
    assert verify(hashed) is False
    assert time.perf_counter() - started < 1.0  # nothing ran: cost 20 alone takes a minute
    [record] = [r for r in caplog.records if r.name == COSTS_LOGGER]
    assert record.levelno == logging.WARNING
    shown = record.getMessage()
    assert ("bcrypt" in shown and "cost 20" in shown) or "m=2097152,t=100,p=4" in shown
    assert hashed[7:] not in shown and SALT_AND_DIGEST[1:20] not in shown


def test_engine_refuses_over_bound_hashes_without_the_python_layer(cheap_bcrypt):
    assert _engine.bcrypt_verify(b"secret", with_cost(cheap_bcrypt, 31)) is False
    assert _engine.bcrypt_verify(b"secret", cheap_bcrypt) is True


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: _engine.bcrypt_hash(b"pw", 17), "bcrypt cost must be 4-16"),
        (lambda: BcryptHasher(rounds=31).hash("pw"), "bcrypt cost must be 4-16"),
        (lambda: _engine.argon2id_hash(b"pw", 5, 2097152, 1), "exceed"),
        # One KiB-pass past 8 GiB-passes.
        (lambda: _engine.argon2id_hash(b"pw", 1, 8 * 1024 * 1024 + 1, 1), "exceed"),
        (lambda: _engine.argon2id_hash(b"pw", 100, 83887, 1), "exceed"),
    ],
)
def test_new_hashes_stay_within_the_bound(make, message):
    with pytest.raises(ValueError, match=message):
        make()


# ---- password input never raises on verify ----------------------------------------------------


@pytest.fixture(scope="module")
def context() -> PasswordContext:
    return PasswordContext(time_cost=1, memory_cost=8192, parallelism=1)


@pytest.mark.parametrize("password", ["pass\x00word", b"pass\x00word", "pass\ud800word", "\udfff"])
def test_unusable_passwords_do_not_verify(context, cheap_bcrypt, password):
    argon = context.hash("password")
    assert context.verify(password, cheap_bcrypt) is False
    assert context.verify(password, argon) is False
    assert context.verify(password, None) is False
    if isinstance(password, str):
        assert verify_password(password, cheap_bcrypt) is False


def test_a_nul_after_the_72nd_byte_still_verifies_like_bcrypt(context):
    stored = bcrypt.hashpw(b"p" * 72, bcrypt.gensalt(4)).decode()
    assert context.verify("p" * 72 + "\x00tail", stored) is True


@pytest.mark.parametrize(
    "make",
    [
        lambda: PasswordContext(time_cost=1, memory_cost=8192, parallelism=1).hash("pw\ud800"),
        lambda: BcryptHasher(rounds=4).hash("key\ud800"),
        lambda: Argon2Hasher(time_cost=1, memory_cost=8192, parallelism=1).hash("key\ud800"),
    ],
)
def test_lone_surrogate_errors_keep_no_reference_to_the_value(make):
    with pytest.raises(ValueError, match="lone surrogate") as info:
        make()
    assert info.value.__context__ is None and info.value.__cause__ is None


# ---- Fernet token text -------------------------------------------------------------------------


@pytest.fixture(scope="module")
def fernet_pair():
    key = ReferenceFernet.generate_key()
    return _engine.Fernet(key), ReferenceFernet(key)


def _token_variants(token: str) -> list[str | bytes]:
    core = token.rstrip("=")
    return [
        token,
        core,
        core + "=",
        token + "=",
        token + "==",
        token + "x",
        token + "\n",
        " " + token,
        core[:10] + "\t" + core[10:],
        core[:10] + "\v" + core[10:],
        core[:10] + "\x00" + core[10:],
        core[:10] + "=" + core[10:],
        token.replace("-", "+").replace("_", "/"),
        core[:10] + "é" + core[10:],
        token.encode(),
        (" " + token).encode(),
        token.encode() + b"\xff",
        core[:-1],
    ]


@pytest.mark.parametrize("size", [12, 16, 32])  # last groups of two, three and four characters
def test_fernet_token_text_is_read_like_the_reference(fernet_pair, size):
    ours, reference = fernet_pair
    token = reference.encrypt(b"x" * size).decode()
    token = token if "-" in token or "_" in token else reference.encrypt(b"y" * size).decode()
    for variant in _token_variants(token):
        try:
            expected = reference.decrypt(variant).decode()
        except ReferenceInvalidToken:
            expected = None
        try:
            got = ours.decrypt(variant)
        except _engine.InvalidToken:
            got = None
        assert got == expected, repr(variant)


# ---- RSA exponents ---------------------------------------------------------------------------


def _b64_int(value: int) -> str:
    raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


@pytest.mark.parametrize(
    ("e", "ok"),
    [(65537, True), (3, True), (2**32 - 1, True), (65536, False), (1, False), (2, False),
     (2**32 + 1, False), (2**64 + 1, False), (2**1024 + 1, False)],
)  # fmt: skip
def test_rsa_exponent_bounds(e, ok):
    jwk = {**public_jwk(key_for("RS256")), "e": _b64_int(e)}
    if ok:
        assert _engine.JwkPublicKey.from_jwk(jwk).kty == "RSA"
        return
    with pytest.raises(_engine.JoseError):
        _engine.JwkPublicKey.from_jwk(jwk)
    proof = pyjwt_proof("RS256", header={"jwk": jwk})
    with pytest.raises(DPoPValidationError):
        validate_dpop_proof(proof, "GET", URL, config=DPoPConfig(allowed_algorithms=["RS256"]))


# ---- DPoP claims ---------------------------------------------------------------------------------


def test_empty_jti_is_refused_like_a_missing_one():
    with pytest.raises(DPoPValidationError) as info:
        validate_dpop_proof(pyjwt_proof(jti=""), "GET", URL)
    assert str(info.value) == 'Missing required claim: Token is missing the "jti" claim'


@pytest.mark.parametrize("access_token", [None, 42, b"a.b.c", ["a", "b", "c"]])
async def test_token_binding_answers_a_non_text_token_with_its_refusal(access_token):
    result = await StandaloneDPoPProvider().validate_token_binding(access_token, "jkt")
    assert result.error.code is ErrorCode.INVALID_DPOP_PROOF
    assert result.error.message == "Cannot decode access token for binding validation"


# ---- principal tokens with malformed delegation claims ------------------------------------------


def _delegation_token(**claims: object) -> str:
    base = {"sub": "agent:x", "iss": "korva", "exp": int(time.time()) + 60}
    return jwt.encode({**base, **claims}, SECRET, algorithm="HS256")


@pytest.mark.parametrize(
    "claims",
    [
        {"delegation_chain": 5},
        {"delegation_chain": [5]},
        {"delegation_chain": [{"principal_type": "user"}]},
        {"delegation_chain": [{"principal_id": "u", "principal_type": "nobody",
                               "delegated_at": "2026-01-01T00:00:00+00:00"}]},
        {"delegation_chain": [{"principal_id": "u", "principal_type": "user",
                               "delegated_at": "not a date"}]},
        {"delegation_chain": [{"principal_id": "u", "principal_type": "user",
                               "delegated_at": 17}]},
        {"delegation_chain": [], "scope": "calendar:read"},
        {"delegation_chain": [], "scope": [1, 2]},
        {"delegation_chain": [], "resource_constraints": []},
        {"delegation_chain": [], "max_actions": "many"},
    ],
)  # fmt: skip
def test_malformed_delegation_claims_are_a_result(claims):
    result = decode_principal_token(_delegation_token(**claims), SECRET)
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert result.error.message == "Invalid token: malformed delegation_chain or scope claim"
