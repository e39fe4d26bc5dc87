"""StandaloneDPoPProvider: proof checks, token binding and nonces, run in worker threads."""

from __future__ import annotations

import asyncio
import json

import pytest
from unit.dpop._proofs import URL, ath_of, b64, pyjwt_proof

import korva.providers.dpop as providers_dpop
from korva.core.protocols.dpop import DPoPProvider
from korva.core.types.dpop import DPoPConfig
from korva.core.types.result import ErrorCode
from korva.dpop.store import InProcessDPoPStore
from korva.providers.dpop import StandaloneDPoPProvider

JKT = "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"
UNREADABLE = "Cannot decode access token for binding validation"


def token(payload, pad: bool = False) -> str:
    body = payload if isinstance(payload, str) else b64(json.dumps(payload))
    if pad:
        body += "=" * (-len(body) % 4)
    return f"eyJhbGciOiJFUzI1NiJ9.{body}.garbage-signature"


def test_construction() -> None:
    assert providers_dpop.__all__ == ["StandaloneDPoPProvider"]
    default = StandaloneDPoPProvider()
    assert default.config == DPoPConfig() and StandaloneDPoPProvider(None).config == DPoPConfig()
    config = DPoPConfig(nonce_lifetime=30, jti_cache_ttl=700)
    provider = StandaloneDPoPProvider(config)
    assert provider.config is config
    assert isinstance(provider.store, InProcessDPoPStore) and not provider.store.shared
    assert provider.store is not StandaloneDPoPProvider(config).store
    assert isinstance(provider, DPoPProvider)


async def test_default_config_requires_a_nonce_from_this_instance(clock) -> None:
    provider, other = StandaloneDPoPProvider(), StandaloneDPoPProvider()
    result = await provider.validate_dpop_proof(pyjwt_proof(), "GET", URL)
    assert (result.error.code, result.error.message) == (
        ErrorCode.DPOP_NONCE_REQUIRED,
        "Server nonce required in DPoP proof",
    )
    foreign = await other.generate_nonce()
    result = await provider.validate_dpop_proof(pyjwt_proof(nonce=foreign), "GET", URL)
    assert result.error.message == "Invalid or expired server nonce"

    nonce = await provider.generate_nonce()
    proof = pyjwt_proof(nonce=nonce, ath=ath_of("tok"))
    result = await provider.validate_dpop_proof(
        dpop_proof=proof, http_method="GET", http_uri=URL, access_token="tok"
    )
    assert result.is_ok and result.value.nonce == nonce
    again = await provider.validate_dpop_proof(pyjwt_proof(nonce=nonce), "GET", URL)
    assert again.error.message == "Invalid or expired server nonce"


async def test_replay_with_nonces_disabled(clock) -> None:
    provider = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
    proof = pyjwt_proof()
    assert (await provider.validate_dpop_proof(proof, "GET", URL)).is_ok
    replay = await provider.validate_dpop_proof(proof, "GET", URL)
    assert (replay.error.code, replay.error.message) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "DPoP proof jti has already been used (replay detected)",
    )


async def test_concurrent_validations_of_one_proof_accept_once(clock) -> None:
    provider = StandaloneDPoPProvider()
    proof = pyjwt_proof(nonce=await provider.generate_nonce())
    results = await asyncio.gather(
        *(provider.validate_dpop_proof(proof, "GET", URL) for _ in range(16))
    )
    assert sum(r.is_ok for r in results) == 1


@pytest.mark.parametrize(
    ("access_token", "code", "message"),
    [
        ("only.two", ErrorCode.INVALID_DPOP_PROOF, UNREADABLE),
        (token("not base64!"), ErrorCode.INVALID_DPOP_PROOF, UNREADABLE),
        (token(b64("not json")), ErrorCode.INVALID_DPOP_PROOF, UNREADABLE),
        (token("a"), ErrorCode.INVALID_DPOP_PROOF, UNREADABLE),
        (token([1, 2]), ErrorCode.INVALID_DPOP_PROOF, UNREADABLE),
        (token(b64("[" * 100000)), ErrorCode.INVALID_DPOP_PROOF, UNREADABLE),
        (token({"sub": "u"}), ErrorCode.DPOP_KEY_MISMATCH, "Access token has no cnf claim (not DPoP-bound)"),
        (token({"cnf": None}), ErrorCode.DPOP_KEY_MISMATCH, "Access token has no cnf claim (not DPoP-bound)"),
        (token({"cnf": {}}), ErrorCode.DPOP_KEY_MISMATCH, "Access token cnf claim has no jkt field"),
        (token({"cnf": "x"}), ErrorCode.DPOP_KEY_MISMATCH, "Access token cnf claim has no jkt field"),
        (token({"cnf": {"jkt": None}}), ErrorCode.DPOP_KEY_MISMATCH, "Access token cnf claim has no jkt field"),
        (token({"cnf": {"jkt": JKT.lower()}}), ErrorCode.DPOP_KEY_MISMATCH, "DPoP key thumbprint does not match token binding"),
        (token({"cnf": {"jkt": 42}}), ErrorCode.DPOP_KEY_MISMATCH, "DPoP key thumbprint does not match token binding"),
        (token({"cnf": {"jkt": "é" * 43}}), ErrorCode.DPOP_KEY_MISMATCH, "DPoP key thumbprint does not match token binding"),
    ],
)  # fmt: skip
async def test_token_binding_failures(access_token: str, code: ErrorCode, message: str) -> None:
    result = await StandaloneDPoPProvider().validate_token_binding(
        access_token=access_token, jwk_thumbprint=JKT
    )
    assert (result.error.code, result.error.message) == (code, message)
    assert result.error.details == {}


@pytest.mark.parametrize(
    "access_token",
    [
        token({"cnf": {"jkt": JKT}}),
        token({"cnf": {"jkt": JKT}}, pad=True),
        token({"cnf": {"jkt": JKT}}) + ".extra.segments",
    ],
)
async def test_token_binding_success(access_token: str) -> None:
    result = await StandaloneDPoPProvider().validate_token_binding(access_token, JKT)
    assert result.is_ok and result.value is True


async def test_nonce_operations() -> None:
    provider = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
    nonce = await provider.generate_nonce()
    assert await provider.validate_nonce(nonce) is True
    assert await provider.validate_nonce(nonce) is False
    assert await provider.validate_nonce(await StandaloneDPoPProvider().generate_nonce()) is False
