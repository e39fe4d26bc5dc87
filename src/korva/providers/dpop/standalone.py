"""Standalone DPoP provider: the package's own proof engine with in-memory nonces and replay
cache, and token binding read from the access token's `cnf.jkt` claim."""

import asyncio
import hmac
import logging

from korva.core._token_claims import read_unverified_claims
from korva.core.types.dpop import DPoPConfig, DPoPProofClaims
from korva.core.types.result import ErrorCode, Result
from korva.dpop.nonce import NonceManager
from korva.dpop.proof_handler import validate_proof_with_replay_and_nonce
from korva.dpop.replay import ReplayCache

_UNREADABLE_TOKEN = "Cannot decode access token for binding validation"

logger = logging.getLogger(__name__)


def _same_thumbprint(token_jkt: object, jwk_thumbprint: str) -> bool:
    # Compared as bytes: text outside ASCII is a mismatch, not an error.
    if not isinstance(token_jkt, str):
        return False
    return hmac.compare_digest(
        token_jkt.encode("utf-8", "surrogatepass"), jwk_thumbprint.encode("utf-8", "surrogatepass")
    )


class StandaloneDPoPProvider:
    """DPoP provider that needs no outside authorization server.

    Nonces and seen proof identifiers belong to this instance: a nonce passes only at the
    instance that issued it. Synchronous work runs in worker threads.
    """

    def __init__(self, config: DPoPConfig | None = None) -> None:
        self.config = config or DPoPConfig()
        self._nonce_manager = NonceManager(lifetime=self.config.nonce_lifetime)
        self._replay_cache = ReplayCache(ttl=self.config.jti_cache_ttl)

    def _validate_dpop_proof_sync(
        self, dpop_proof: str, http_method: str, http_uri: str, access_token: str | None
    ) -> Result[DPoPProofClaims]:
        return validate_proof_with_replay_and_nonce(
            dpop_proof=dpop_proof,
            http_method=http_method,
            http_uri=http_uri,
            access_token=access_token,
            config=self.config,
            replay_cache=self._replay_cache,
            nonce_manager=self._nonce_manager,
        )

    async def validate_dpop_proof(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> Result[DPoPProofClaims]:
        """Validate a proof (signature, claims, nonce when enabled, replay)."""
        return await asyncio.to_thread(
            self._validate_dpop_proof_sync, dpop_proof, http_method, http_uri, access_token
        )

    def _validate_token_binding_sync(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        # The token's signature was checked by the caller (the gateway validates the session
        # first); only its cnf.jkt claim is read here.
        if not isinstance(access_token, str):
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, _UNREADABLE_TOKEN)
        payload = read_unverified_claims(access_token)
        if payload is None:
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, _UNREADABLE_TOKEN)

        cnf = payload.get("cnf")
        if cnf is None:
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "Access token has no cnf claim (not DPoP-bound)"
            )
        token_jkt = cnf.get("jkt") if isinstance(cnf, dict) else None
        if token_jkt is None:
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "Access token cnf claim has no jkt field"
            )
        if not _same_thumbprint(token_jkt, jwk_thumbprint):
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "DPoP key thumbprint does not match token binding"
            )
        return Result.ok(True)

    async def validate_token_binding(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        """Whether the access token's `cnf.jkt` equals the proof key's thumbprint."""
        return await asyncio.to_thread(
            self._validate_token_binding_sync, access_token, jwk_thumbprint
        )

    async def generate_nonce(self) -> str:
        """A fresh server nonce (issued whatever `config.nonce_enabled` says)."""
        return await asyncio.to_thread(self._nonce_manager.generate)

    async def validate_nonce(self, nonce: str) -> bool:
        """True once for a nonce this instance issued and that has not expired."""
        return await asyncio.to_thread(self._nonce_manager.validate, nonce)
