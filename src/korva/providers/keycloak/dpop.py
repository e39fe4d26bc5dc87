"""DPoP for deployments whose Keycloak (26.4 or later) issues DPoP-bound access tokens.

Proofs are checked locally, with server nonces and replay protection on a replay store (by
default one of this instance); the binding of a token to the proof key is read from Keycloak's
introspection (``cnf.jkt``).
"""

from __future__ import annotations

import hmac
import logging
from typing import Any

import httpx

from korva.core.types.dpop import DPoPConfig
from korva.core.types.result import ErrorCode, Result
from korva.dpop.state import DPoPProofState, ProofStateProviderMixin
from korva.dpop.store import DPoPReplayStore
from korva.providers._transport import transport_failure
from korva.providers.keycloak.client import KeycloakClient, introspection_form
from korva.providers.keycloak.config import KeycloakConfig

logger = logging.getLogger(__name__)


class KeycloakDPoPProvider(ProofStateProviderMixin):
    """`DPoPProvider` backed by Keycloak's native DPoP support.

    `store` and `nonce_secret` work as for `StandaloneDPoPProvider`: share both between workers.
    """

    def __init__(
        self,
        keycloak_config: KeycloakConfig,
        dpop_config: DPoPConfig | None = None,
        *,
        store: DPoPReplayStore | None = None,
        nonce_secret: str | bytes | None = None,
    ) -> None:
        self.config = dpop_config or DPoPConfig()
        self.keycloak_config = keycloak_config
        self._client = KeycloakClient(keycloak_config)
        self._state = DPoPProofState(self.config, store, nonce_secret)

    async def validate_token_binding(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        """Whether Keycloak's introspection binds the token to the thumbprint.

        An introspection Keycloak could not answer raises ProviderUnavailableError, as a replay
        store out of reach does: the binding was not judged, so the proof is not refused.
        """
        introspection = await self._client.find_active_token(access_token)
        if introspection is None:
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, "Token introspection failed")
        cnf = introspection.get("cnf")
        if cnf is None:
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH,
                "Introspection response has no cnf claim (not DPoP-bound)",
            )
        jkt = cnf.get("jkt") if isinstance(cnf, dict) else None
        if jkt is None:
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "Token cnf claim has no jkt field"
            )
        # A thumbprint is ASCII text; anything else cannot match (and must not raise).
        if not (
            isinstance(jkt, str)
            and jkt.isascii()
            and isinstance(jwk_thumbprint, str)
            and jwk_thumbprint.isascii()
            and hmac.compare_digest(jkt, jwk_thumbprint)
        ):
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "DPoP key thumbprint does not match token binding"
            )
        return Result.ok(True)

    async def close(self) -> None:
        """Close the replay store and the HTTP clients of the calls to Keycloak."""
        try:
            await self._state.close()
        finally:
            await self._client.aclose()

    async def introspect_token_with_dpop(
        self, access_token: str, dpop_proof: str
    ) -> dict[str, Any] | None:
        """Introspect with the client's proof forwarded, so that Keycloak checks the binding."""
        config = self.keycloak_config
        data, auth = introspection_form(config, access_token)
        try:
            async with self._client._http() as http:
                response = await http.post(
                    config.token_introspection_url,
                    data=data,
                    auth=auth,
                    headers={"DPoP": dpop_proof},
                )
                if response.status_code == 200:
                    payload = response.json()
                    return payload if payload.get("active") else None
                if response.status_code == 400 and response.json().get("error") == "use_dpop_nonce":
                    nonce = response.headers.get("DPoP-Nonce")
                    if nonce:
                        logger.info(
                            "Keycloak requires DPoP nonce, client should retry",
                            extra={"nonce": nonce[:8] + "..."},
                        )
                    return None
                logger.error(
                    "Keycloak introspection with DPoP failed: status=%d", response.status_code
                )
                return None
        except httpx.RequestError as exc:
            logger.error("Keycloak DPoP introspection request failed: %s", transport_failure(exc))
            return None
