"""DPoP proof validation (RFC 9449 section 4.3) against the HTTP request that carried the proof.

The engine runs every check in one call, with the GIL released: header and key, signature,
registered claims, the `iat` window, method, URL, access-token hash and nonce. The four private
steps below run the same engine rules one stage at a time, for callers that need a stage alone.
"""

import json
import time
from typing import NoReturn, cast

from korva import _engine
from korva.core.types.dpop import DPoPConfig, DPoPProofClaims, DPoPRawClaims, JWKDict
from korva.dpop.errors import DPoPValidationError

# Shared by every refusal of input that none of the specific rules describes (wrong member
# types, unknown critical headers, a URL the parser refuses, a curve that does not fit `alg`).
_MALFORMED_MESSAGE = "Malformed DPoP proof or access token"
_NONCE_CODE = "use_dpop_nonce"
_MALFORMED_JWT_PREFIX = "Malformed DPoP proof JWT: "


def _refusal(code: str, message: str) -> DPoPValidationError:
    if code == _NONCE_CODE:
        return DPoPValidationError(message, error_code=_NONCE_CODE)
    return DPoPValidationError(message)


def _raise_refusal(refusal: Exception) -> NoReturn:
    raise _refusal(*refusal.args) from None


def _window(config: DPoPConfig) -> int:
    return config.max_proof_age + config.iat_leeway


def validate_dpop_proof(
    dpop_proof: str,
    http_method: str,
    http_url: str,
    access_token: str | None = None,
    config: DPoPConfig | None = None,
    expected_nonce: str | None = None,
) -> DPoPProofClaims:
    """Validate a proof for the request `http_method` `http_url` and return its claims.

    `access_token`, when given, must be bound through the proof's `ath`; `expected_nonce`, when
    given, must equal its `nonce`. Raises `DPoPValidationError`.
    """
    if config is None:
        config = DPoPConfig()
    if isinstance(dpop_proof, bytes):
        # A compact JWS is ASCII; any other byte then fails its Base64 like any other text.
        dpop_proof = dpop_proof.decode("latin-1")
    elif not isinstance(dpop_proof, str):
        raise DPoPValidationError(
            f"{_MALFORMED_JWT_PREFIX}Invalid token type: expected str or bytes"
        )
    try:
        jti, htm, htu, iat, ath, nonce, thumbprint = _engine.dpop_validate_proof(
            dpop_proof,
            http_method,
            http_url,
            access_token,
            config.allowed_algorithms,
            _window(config),
            int(time.time()),
            expected_nonce,
        )
    except _engine.DPoPRefusal as refusal:
        _raise_refusal(refusal)
    return DPoPProofClaims(
        jti=jti, htm=htm, htu=htu, iat=iat, ath=ath, nonce=nonce, jwk_thumbprint=thumbprint
    )


def _extract_header_and_jwk(dpop_proof: str, config: DPoPConfig) -> tuple[str, JWKDict]:
    """The header's algorithm and public key, after the header rules."""
    try:
        alg, jwk = _engine.dpop_extract_header(dpop_proof, config.allowed_algorithms)
        return alg, cast(JWKDict, jwk)
    except _engine.DPoPRefusal as refusal:
        _raise_refusal(refusal)


def _verify_signature(dpop_proof: str, alg: str, jwk_dict: JWKDict) -> DPoPRawClaims:
    """The proof's claims, once its key, signature and registered claims are checked."""
    try:
        claims = _engine.dpop_verify_signature(dpop_proof, alg, jwk_dict, int(time.time()))
        return cast(DPoPRawClaims, claims)
    except _engine.DPoPRefusal as refusal:
        _raise_refusal(refusal)


def _claims_json(claims: DPoPRawClaims) -> str:
    try:
        return json.dumps(claims)
    except (TypeError, ValueError, RecursionError):
        raise DPoPValidationError(_MALFORMED_MESSAGE) from None


def _validate_claims(
    claims: DPoPRawClaims,
    http_method: str,
    http_url: str,
    config: DPoPConfig,
    access_token: str | None,
    expected_nonce: str | None,
) -> int:
    """Check freshness, method, URL, access-token hash and nonce; return the `iat` claim."""
    try:
        _engine.dpop_check_claims(
            _claims_json(claims),
            http_method,
            http_url,
            _window(config),
            access_token,
            expected_nonce,
            int(time.time()),
        )
    except _engine.DPoPRefusal as refusal:
        _raise_refusal(refusal)
    return claims["iat"]


def _validate_access_token_hash(claims: DPoPRawClaims, access_token: str | None) -> None:
    """Check that `ath` is the hash of `access_token` (nothing to do without a token)."""
    if access_token is None:
        return
    try:
        _engine.dpop_check_access_token_hash(_claims_json(claims), access_token)
    except _engine.DPoPRefusal as refusal:
        _raise_refusal(refusal)
