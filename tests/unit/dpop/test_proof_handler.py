"""validate_proof_with_replay_and_nonce: proof, then nonce, then replay, as Results."""

from __future__ import annotations

import jwt
import pytest
from unit.dpop._proofs import URL, ath_of, pyjwt_proof

import korva.dpop as dpop
from korva.core.types.dpop import DPoPConfig
from korva.core.types.result import ErrorCode
from korva.dpop import NonceManager, ReplayCache, validate_proof_with_replay_and_nonce

NO_NONCE = DPoPConfig(nonce_enabled=False)


@pytest.fixture
def stores() -> tuple[ReplayCache, NonceManager]:
    return ReplayCache(), NonceManager()


def run(proof: str, stores, config: DPoPConfig | None = None, token: str | None = None):
    cache, manager = stores
    return validate_proof_with_replay_and_nonce(
        dpop_proof=proof,
        http_method="GET",
        http_uri=URL,
        access_token=token,
        config=config or DPoPConfig(),
        replay_cache=cache,
        nonce_manager=manager,
    )


def failure(result) -> tuple[ErrorCode, str]:
    assert result.is_err
    return result.error.code, result.error.message


def test_package_root_exports() -> None:
    assert dpop.__all__ == [
        "DPoPValidationError",
        "NonceManager",
        "ReplayCache",
        "compute_access_token_hash",
        "compute_jwk_thumbprint",
        "validate_dpop_proof",
        "validate_proof_with_replay_and_nonce",
    ]


def test_nonce_is_consumed_and_jti_remembered(clock, stores) -> None:
    cache, manager = stores
    nonce = manager.generate()
    proof = pyjwt_proof(nonce=nonce, ath=ath_of("tok"))
    result = run(proof, stores, token="tok")
    assert result.is_ok and result.value.nonce == nonce
    assert nonce not in manager._nonces and result.value.jti in cache._seen
    assert failure(run(proof, stores, token="tok")) == (
        ErrorCode.DPOP_NONCE_REQUIRED,
        "Invalid or expired server nonce",
    )


def test_replay_without_nonces(clock, stores) -> None:
    proof = pyjwt_proof()
    assert run(proof, stores, NO_NONCE).is_ok
    assert failure(run(proof, stores, NO_NONCE)) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "DPoP proof jti has already been used (replay detected)",
    )


@pytest.mark.parametrize(
    ("nonce", "message"),
    [(None, "Server nonce required in DPoP proof"), ("", "Invalid or expired server nonce"),
     ("made-up", "Invalid or expired server nonce")],
)  # fmt: skip
def test_nonce_failures_leave_no_jti(clock, stores, nonce, message: str) -> None:
    cache, manager = stores
    proof = pyjwt_proof(nonce=nonce) if nonce is not None else pyjwt_proof()
    assert failure(run(proof, stores)) == (ErrorCode.DPOP_NONCE_REQUIRED, message)
    assert cache._seen == {}
    # The same jti with a valid nonce is accepted afterwards.
    jti = jwt.decode(proof, options={"verify_signature": False})["jti"]
    assert run(pyjwt_proof(nonce=manager.generate(), jti=jti), stores).is_ok


def test_nonces_disabled_ignore_the_nonce_claim(clock, stores) -> None:
    cache, manager = stores
    issued = manager.generate()
    assert run(pyjwt_proof(nonce=issued), stores, NO_NONCE).is_ok
    assert run(pyjwt_proof(nonce="anything"), stores, NO_NONCE).is_ok
    assert issued in manager._nonces


def test_invalid_proof_changes_nothing(clock, stores) -> None:
    cache, manager = stores
    nonce = manager.generate()
    result = run(pyjwt_proof(nonce=nonce, htm="POST"), stores)
    assert failure(result) == (ErrorCode.INVALID_DPOP_PROOF, "htm mismatch: expected GET, got POST")
    assert nonce in manager._nonces and cache._seen == {}
    malformed = run(pyjwt_proof(nonce=nonce, htu="https://[::1/x"), stores)
    assert failure(malformed) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "Malformed DPoP proof or access token",
    )


def test_full_replay_cache_after_nonce_consumed(clock) -> None:
    cache, manager = ReplayCache(max_size=0), NonceManager()
    nonce = manager.generate()
    assert failure(run(pyjwt_proof(nonce=nonce), (cache, manager))) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "DPoP proof jti has already been used (replay detected)",
    )
    assert nonce not in manager._nonces


def test_replay_refused_while_the_proof_is_acceptable(clock) -> None:
    # A cache whose ttl is shorter than the proof window still refuses the replay for as long
    # as the proof itself would pass: a proof issued in the future stays valid well past ttl.
    stores = (ReplayCache(ttl=5), NonceManager())
    proof = pyjwt_proof(iat=int(clock.wall) + 300)
    assert run(proof, stores, NO_NONCE).is_ok
    for _ in range(12):  # 600 s later the proof is still inside its window (iat + 330)
        clock.advance(50)
        assert failure(run(proof, stores, NO_NONCE))[1].endswith("(replay detected)")
    clock.advance(31)
    assert failure(run(proof, stores, NO_NONCE))[1] == "Proof expired or too far in the future"


def test_nonce_code_from_validator_is_kept(clock, stores, monkeypatch) -> None:
    def refuse(**kwargs):
        raise dpop.DPoPValidationError("Nonce mismatch", error_code="use_dpop_nonce")

    monkeypatch.setattr("korva.dpop.proof_handler.validate_dpop_proof", refuse)
    assert failure(run("x", stores)) == (ErrorCode.DPOP_NONCE_REQUIRED, "Nonce mismatch")


@pytest.mark.parametrize("proof", [None, 42, ["a.b.c"], {"typ": "dpop+jwt"}])
def test_proof_that_is_not_text_is_a_result(clock, stores, proof) -> None:
    cache, manager = stores
    nonce = manager.generate()
    code, message = failure(run(proof, stores))
    assert code is ErrorCode.INVALID_DPOP_PROOF
    assert message.startswith("Malformed DPoP proof JWT: ")
    assert nonce in manager._nonces and cache._seen == {}
