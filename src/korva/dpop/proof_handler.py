"""The validation flow every DPoP provider shares: the proof itself, the server nonce, replay."""

import math
import time

from korva.core.types.dpop import DPoPConfig, DPoPProofClaims
from korva.core.types.result import ErrorCode, Result
from korva.dpop.errors import DPoPValidationError
from korva.dpop.nonce import NonceManager
from korva.dpop.replay import ReplayCache
from korva.dpop.validator import validate_dpop_proof


def _replay_hold(claims: DPoPProofClaims, config: DPoPConfig) -> float:
    # A proof is accepted until |now - iat| exceeds the window, in whole seconds: its jti must be
    # remembered until then, whatever the cache's own ttl says.
    try:
        return claims.iat + config.max_proof_age + config.iat_leeway + 1 - time.time()
    except OverflowError:
        return math.inf


def validate_proof_with_replay_and_nonce(
    dpop_proof: str,
    http_method: str,
    http_uri: str,
    access_token: str | None,
    config: DPoPConfig,
    replay_cache: ReplayCache,
    nonce_manager: NonceManager,
) -> Result[DPoPProofClaims]:
    """Validate a proof, enforce the server nonce when enabled, and refuse replayed proofs.

    `http_uri` is the URL of the request the proof is for. Expected failures come back as a failed
    `Result` (INVALID_DPOP_PROOF or DPOP_NONCE_REQUIRED).
    """
    try:
        claims = validate_dpop_proof(
            dpop_proof=dpop_proof,
            http_method=http_method,
            # The same request URL: the providers' protocol calls it `http_uri`, the validator
            # `http_url`, and both names are public.
            http_url=http_uri,
            access_token=access_token,
            config=config,
        )
    except DPoPValidationError as e:
        if e.error_code == "use_dpop_nonce":
            return Result.err_from_code(ErrorCode.DPOP_NONCE_REQUIRED, e.message)
        return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, e.message)

    if config.nonce_enabled:
        proof_nonce = claims.nonce
        if proof_nonce is None:
            return Result.err_from_code(
                ErrorCode.DPOP_NONCE_REQUIRED, "Server nonce required in DPoP proof"
            )
        if not nonce_manager.validate(proof_nonce):
            return Result.err_from_code(
                ErrorCode.DPOP_NONCE_REQUIRED, "Invalid or expired server nonce"
            )

    if not replay_cache.check_and_store(claims.jti, min_ttl=_replay_hold(claims, config)):
        return Result.err_from_code(
            ErrorCode.INVALID_DPOP_PROOF, "DPoP proof jti has already been used (replay detected)"
        )
    return Result.ok(claims)
