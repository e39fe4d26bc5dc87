"""Standalone DPoP provider: the package's own proof engine with server nonces and replay
protection on a replay store, and token binding read from the access token's `cnf.jkt` claim."""

import asyncio
import hmac
import logging

from korva.core._token_claims import read_unverified_claims
from korva.core.types.dpop import DPoPConfig, DPoPProofClaims
from korva.core.types.result import ErrorCode, Result
from korva.dpop.state import DPoPProofState
from korva.dpop.store import DPoPReplayStore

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

    Accepted proofs and used nonces go to `store`: by default an in-process store of this
    instance (one worker); a `PostgreSQLDPoPStore` or `RedisDPoPStore` shared by every worker
    makes each proof and nonce good once across all of them. Nonces are checked with
    `nonce_secret`, which every worker sharing a store must share (by default a secret of this
    instance, so a nonce then passes only here).
    """

    def __init__(
        self,
        config: DPoPConfig | None = None,
        *,
        store: DPoPReplayStore | None = None,
        nonce_secret: str | bytes | None = None,
    ) -> None:
        self.config = config or DPoPConfig()
        self._state = DPoPProofState(self.config, store, nonce_secret)

    @property
    def store(self) -> DPoPReplayStore:
        return self._state.store

    async def validate_dpop_proof(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> Result[DPoPProofClaims]:
        """Validate a proof (signature, claims, nonce when enabled) and record it (replay)."""
        return await self._state.validate(dpop_proof, http_method, http_uri, access_token)

    async def check_dpop_proof(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> Result[DPoPProofClaims]:
        """Validate a proof and its nonce without recording anything (see `record_dpop_proof`)."""
        return self._state.check(dpop_proof, http_method, http_uri, access_token)

    async def record_dpop_proof(self, claims: DPoPProofClaims) -> Result[DPoPProofClaims]:
        """Spend the nonce and remember the proof of claims from `check_dpop_proof`; a replay or
        a nonce already spent fails. Call it once the credential the proof accompanies holds."""
        return await self._state.record(claims)

    def _validate_token_binding_sync(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        # The token's signature was checked by the caller (the gateway validates the session
        # first); only its cnf.jkt claim is read here.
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
        return self._state.issue_nonce()

    async def validate_nonce(self, nonce: str) -> bool:
        """True once for an unexpired nonce made with this provider's nonce secret."""
        return await self._state.use_nonce(nonce)

    async def close(self) -> None:
        """Close the replay store."""
        await self._state.close()
