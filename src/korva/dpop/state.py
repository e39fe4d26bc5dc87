"""The proof check of the DPoP providers, in two stages around the credential's own check.

`check` validates a proof (signature, claims, `ath`) and, when server nonces are on, that its
nonce is one of ours and fresh; it changes nothing. `record` then spends the nonce and remembers
the proof in the replay store, each as one atomic add: a caller records only once the credential
that the proof accompanies has been verified and found bound to the proof's key, so a request
with a garbage credential leaves no trace, whatever proofs a stranger signs with their own key.

Nonces carry their issue time under an HMAC with the nonce secret, so every worker that holds
the secret can check a nonce that another one issued; the shared store makes each one single
use. Without a configured secret each instance makes its own: right for one process only.
"""

from __future__ import annotations

import logging
import secrets
import time
from typing import Any, cast

from korva._engine import DPoPNonceKey, dpop_nonce_state_key, dpop_proof_state_key
from korva.core.exceptions import ConfigurationError
from korva.core.types.dpop import DPoPConfig, DPoPProofClaims
from korva.core.types.result import Error, ErrorCode, Result
from korva.dpop.errors import DPoPValidationError
from korva.dpop.store import DPoPReplayStore, InProcessDPoPStore, unix_seconds
from korva.dpop.validator import validate_dpop_proof

__all__ = [
    "MIN_NONCE_SECRET_BYTES",
    "MULTIPLE_PROOFS",
    "NONCE_HEADER",
    "DPoPProofState",
    "ProofStateProviderMixin",
    "next_nonce",
    "nonce_challenge",
    "retry_nonce",
]

logger = logging.getLogger(__name__)

MIN_NONCE_SECRET_BYTES = 32

_NONCE_REQUIRED = "Server nonce required in DPoP proof"
_NONCE_INVALID = "Invalid or expired server nonce"
_REPLAYED = "DPoP proof jti has already been used (replay detected)"


# RFC 9449 section 4.3: a request carries at most one DPoP header.
MULTIPLE_PROOFS = "More than one DPoP header"

NONCE_HEADER = "DPoP-Nonce"


async def retry_nonce(provider: Any, error: Error) -> str | None:
    """A fresh nonce for the client's retry when `error` refused a proof for its server nonce
    (missing, expired or spent); None for any other refusal or without a provider."""
    if provider is None or error.code != ErrorCode.DPOP_NONCE_REQUIRED:
        return None
    return cast(str, await provider.generate_nonce())


async def next_nonce(provider: Any) -> str | None:
    """The nonce for the client's next proof, sent on the answer to a request whose proof was
    accepted (RFC 9449 sections 8.2 and 9), so that a client keeping the latest nonce it saw needs no
    challenge next time. None when the provider's server nonces are off, when it has no
    `config` to say they are on, or when it could not issue one.

    With korva's providers issuing is an HMAC over the time under the nonce secret and writes
    no store; the nonce is spent, as any other, by the proof that carries it.
    """
    config = getattr(provider, "config", None)
    if provider is None or not getattr(config, "nonce_enabled", False):
        return None
    try:
        nonce = await provider.generate_nonce()
    except Exception:
        # The request itself has passed; without a nonce its client is challenged next time.
        logger.warning("Could not issue the next DPoP server nonce", exc_info=True)
        return None
    return nonce if isinstance(nonce, str) and nonce else None


def nonce_challenge(nonce: object) -> dict[str, str] | None:
    """The headers of a 401 that asks the client to retry with `nonce` (RFC 9449 section 8);
    None without a usable nonce."""
    if not isinstance(nonce, str) or not nonce:
        return None
    return {"WWW-Authenticate": 'DPoP error="use_dpop_nonce"', NONCE_HEADER: nonce}


def _secret_bytes(secret: str | bytes) -> bytes:
    if isinstance(secret, str):
        secret = secret.encode("utf-8")
    if not isinstance(secret, bytes) or len(secret) < MIN_NONCE_SECRET_BYTES:
        raise ConfigurationError(
            f"nonce_secret must be text or bytes of at least {MIN_NONCE_SECRET_BYTES} bytes"
        )
    return secret


class DPoPProofState:
    """Nonces and replay protection of one DPoP provider, on a replay store."""

    def __init__(
        self,
        config: DPoPConfig,
        store: DPoPReplayStore | None = None,
        nonce_secret: str | bytes | None = None,
    ) -> None:
        self.config = config
        self.store: DPoPReplayStore = store if store is not None else InProcessDPoPStore()
        if nonce_secret is None:
            if config.nonce_enabled and self.store.shared:
                # Each worker would refuse the others' nonces: every client would see a
                # nonce challenge on every other request.
                raise ConfigurationError(
                    "A shared DPoP store needs a nonce_secret that every worker shares"
                )
            secret = secrets.token_bytes(MIN_NONCE_SECRET_BYTES)
        else:
            secret = _secret_bytes(nonce_secret)
        self._nonce_key = DPoPNonceKey(secret)

    # -- nonces ---------------------------------------------------------------------------------

    def issue_nonce(self) -> str:
        """A fresh nonce (43 URL-safe characters), valid for `nonce_lifetime` seconds."""
        return self._nonce_key.issue(unix_seconds(time.time()))

    def _nonce_issued_at(self, nonce: object) -> int | None:
        return self._nonce_key.check(nonce, unix_seconds(time.time()), self.config.nonce_lifetime)

    async def _spend_nonce(self, nonce: object) -> bool:
        issued = self._nonce_issued_at(nonce)
        if issued is None or not isinstance(nonce, str):
            return False
        # Remembered for as long as the nonce itself could pass.
        return await self.store.add(
            dpop_nonce_state_key(nonce), issued + self.config.nonce_lifetime + 1
        )

    async def use_nonce(self, nonce: str) -> bool:
        """True once for a nonce of ours that has not expired; it is spent."""
        return await self._spend_nonce(nonce)

    # -- proofs ---------------------------------------------------------------------------------

    def check(
        self, dpop_proof: str, http_method: str, http_uri: str, access_token: str | None
    ) -> Result[DPoPProofClaims]:
        """Validate the proof and, when nonces are on, its nonce; nothing is recorded."""
        try:
            claims = validate_dpop_proof(
                dpop_proof=dpop_proof,
                http_method=http_method,
                http_url=http_uri,
                access_token=access_token,
                config=self.config,
            )
        except DPoPValidationError as e:
            if e.error_code == "use_dpop_nonce":
                return Result.err_from_code(ErrorCode.DPOP_NONCE_REQUIRED, e.message)
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, e.message)
        if self.config.nonce_enabled:
            if claims.nonce is None:
                return Result.err_from_code(ErrorCode.DPOP_NONCE_REQUIRED, _NONCE_REQUIRED)
            if self._nonce_issued_at(claims.nonce) is None:
                return Result.err_from_code(ErrorCode.DPOP_NONCE_REQUIRED, _NONCE_INVALID)
        return Result.ok(claims)

    async def record(self, claims: DPoPProofClaims) -> Result[DPoPProofClaims]:
        """Spend the proof's nonce (when nonces are on), then remember the proof.

        A proof refused as a replay has still spent its nonce; a nonce refusal records nothing.
        """
        if self.config.nonce_enabled and not await self._spend_nonce(claims.nonce):
            return Result.err_from_code(ErrorCode.DPOP_NONCE_REQUIRED, _NONCE_INVALID)
        window = self.config.max_proof_age + self.config.iat_leeway
        # The validator accepts the proof while |now - iat| <= window in whole seconds.
        key = dpop_proof_state_key(claims.jwk_thumbprint, claims.jti)
        if not await self.store.add(key, claims.iat + window + 1):
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, _REPLAYED)
        return Result.ok(claims)

    async def validate(
        self, dpop_proof: str, http_method: str, http_uri: str, access_token: str | None
    ) -> Result[DPoPProofClaims]:
        """`check`, then `record`: the whole proof check for a caller that checks nothing else."""
        # On the event loop, not in a worker thread: a proof check is one signature verification
        # and a few comparisons (some 80 us of engine time on a proof of at most 256 KiB), less
        # than a thread hop costs.
        checked = self.check(dpop_proof, http_method, http_uri, access_token)
        if checked.is_err:
            return checked
        return await self.record(checked.value)

    async def close(self) -> None:
        await self.store.close()


class ProofStateProviderMixin:
    """The proof, nonce and replay operations of a DPoP provider that keeps its state in a
    `DPoPProofState` (`_state`); the provider adds the token binding check of its own."""

    _state: DPoPProofState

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

    async def generate_nonce(self) -> str:
        """A fresh server nonce (issued whatever `config.nonce_enabled` says)."""
        return self._state.issue_nonce()

    async def validate_nonce(self, nonce: str) -> bool:
        """True once for an unexpired nonce made with this provider's nonce secret."""
        return await self._state.use_nonce(nonce)

    async def close(self) -> None:
        """Close the replay store."""
        await self._state.close()
