"""RFC 7638 JWK thumbprints and the access-token hash of a proof's `ath` claim (RFC 9449)."""

from korva._engine import access_token_hash, dpop_jwk_thumbprint
from korva.core.types.dpop import JWKDict
from korva.dpop.errors import DPoPValidationError


def compute_jwk_thumbprint(jwk: JWKDict) -> str:
    """Base64url SHA-256 thumbprint over the required members of an EC or RSA public key."""
    thumbprint = dpop_jwk_thumbprint(jwk)
    if thumbprint is None:
        raise DPoPValidationError(f"Unsupported key type: {jwk.get('kty')}")
    return thumbprint


def compute_access_token_hash(access_token: str) -> str:
    """Base64url SHA-256 of the token's ASCII bytes: the value a proof's `ath` must carry."""
    return access_token_hash(access_token)
