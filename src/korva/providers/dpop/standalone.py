"""Standalone DPoP provider: the package's own proof engine with server nonces and replay
protection on a replay store, and token binding read from the access token's `cnf.jkt` claim."""

import hmac
import logging

from korva.core._token_claims import read_unverified_claims
from korva.core.types.dpop import DPoPConfig
from korva.core.types.result import ErrorCode, Result
from korva.dpop.state import DPoPProofState, ProofStateProviderMixin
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


class StandaloneDPoPProvider(ProofStateProviderMixin):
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
        # Inline: reading a claim of an already verified token costs microseconds, far less
        # than a hop to a worker thread.
        return self._validate_token_binding_sync(access_token, jwk_thumbprint)
