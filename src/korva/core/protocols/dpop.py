"""Contract of DPoP (RFC 9449) proof validation."""

from __future__ import annotations

from typing import Protocol, runtime_checkable

from korva.core.types.dpop import DPoPProofClaims
from korva.core.types.result import Result

__all__ = ["DPoPProvider"]


@runtime_checkable
class DPoPProvider(Protocol):
    """Validates proofs, checks token binding and issues server nonces."""

    async def validate_dpop_proof(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> Result[DPoPProofClaims]:
        """Validate the proof (signature, claims, replay, `ath` when a token is given).

        INVALID_DPOP_PROOF, or DPOP_NONCE_REQUIRED when a required nonce is missing or bad.
        """
        ...

    async def validate_token_binding(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        """Whether the token's `cnf.jkt` equals the thumbprint (constant time).

        DPOP_KEY_MISMATCH, or INVALID_DPOP_PROOF when the token cannot be read. A provider
        that must ask a service to read the token (Keycloak's introspection) and cannot reach
        it raises `ProviderUnavailableError`: the binding was not judged.
        """
        ...

    async def generate_nonce(self) -> str:
        """A fresh server nonce for the "DPoP-Nonce" header."""
        ...

    async def validate_nonce(self, nonce: str) -> bool:
        """True for an issued, unexpired nonce, accepted once."""
        ...
