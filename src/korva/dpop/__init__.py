"""Proof-of-possession engine: DPoP proof validation (RFC 9449), JWK thumbprints (RFC 7638),
server nonces and replay detection."""

from korva.dpop.errors import DPoPValidationError
from korva.dpop.nonce import NonceManager
from korva.dpop.proof_handler import validate_proof_with_replay_and_nonce
from korva.dpop.replay import ReplayCache
from korva.dpop.thumbprint import compute_access_token_hash, compute_jwk_thumbprint
from korva.dpop.validator import validate_dpop_proof

__all__ = [
    "DPoPValidationError",
    "NonceManager",
    "ReplayCache",
    "compute_access_token_hash",
    "compute_jwk_thumbprint",
    "validate_dpop_proof",
    "validate_proof_with_replay_and_nonce",
]
