"""The admin token the client's Admin REST calls carry: a password grant of the master realm's
`admin-cli` client, kept until shortly before it expires.

Keycloak hashes the administrator's password at every grant, so a token per call would double
the requests of every admin call and spend Keycloak's CPU; as Keycloak's own admin clients do,
the token is kept while it lasts and renewed once, however many calls are waiting for it."""

from __future__ import annotations

import asyncio
import time
from collections.abc import Callable
from dataclasses import dataclass, field

import httpx

from korva.providers._answers import UNDECODABLE
from korva.providers.keycloak._http import (
    LOG_REQUEST_FAILED,
    KeycloakHttp,
    PerLoop,
    error_code_of,
    failed,
    logger,
)
from korva.providers.keycloak.config import KeycloakConfig

# Renewed when this much of its life is left (half of it for a shorter-lived token), so that
# no call sends a token that expires on the way.
RENEWAL_MARGIN_SECONDS = 30.0


@dataclass(frozen=True)
class _Kept:
    token: str = field(repr=False)
    renew_at: float = 0.0  # on the client's clock


def _granted(response: httpx.Response) -> tuple[str, float | None] | None:
    """The access token of a grant's answer and its lifetime in seconds (None when the answer
    gives none korva can read), or None when it holds no token."""
    try:
        body = response.json()
    except UNDECODABLE:
        return None
    if not isinstance(body, dict):
        return None
    token = body.get("access_token")
    if not isinstance(token, str) or not token:
        return None
    lifetime = body.get("expires_in")
    if isinstance(lifetime, bool) or not isinstance(lifetime, int | float) or lifetime <= 0:
        return token, None
    return token, float(lifetime)


class AdminTokenMixin(KeycloakHttp):
    """The admin token of the settings' administrator."""

    # Monotonic: the token's lifetime is measured on this process's clock alone.
    _clock: Callable[[], float] = staticmethod(time.monotonic)

    def __init__(self, config: KeycloakConfig) -> None:
        super().__init__(config)
        self._kept_admin_token: _Kept | None = None
        # A renewal waits on the lock of its own loop: an asyncio lock cannot be shared
        # between loops.
        self._admin_token_locks: PerLoop[asyncio.Lock] = PerLoop(asyncio.Lock)

    def _still_kept(self) -> str | None:
        kept = self._kept_admin_token
        if kept is not None and self._clock() < kept.renew_at:
            return kept.token
        return None

    async def _get_admin_token(self, unavailable: str | None = None) -> str | None:
        """The kept admin token, or a fresh one; None without admin credentials or when the
        token endpoint failed, which raises ProviderUnavailableError(unavailable) instead when
        given."""
        token, _ = await self._admin_token(unavailable)
        return token

    async def _admin_token(self, unavailable: str | None) -> tuple[str | None, bool]:
        """The admin token and whether it was kept from an earlier call."""
        if not self.has_admin_credentials():
            logger.warning("Admin credentials not configured")
            return None, False
        token = self._still_kept()
        if token is not None:
            return token, True
        async with self._admin_token_locks.get():
            # Another call may have renewed it while this one waited.
            token = self._still_kept()
            if token is not None:
                return token, True
            return await self._grant_admin_token(unavailable), False

    def _drop_admin_token(self, token: str) -> None:
        """Forget `token` after Keycloak refused it (revoked, or Keycloak restarted); a token
        renewed meanwhile stays."""
        kept = self._kept_admin_token
        if kept is not None and kept.token == token:
            self._kept_admin_token = None

    async def _grant_admin_token(self, unavailable: str | None) -> str | None:
        url = f"{self.config.server_url}/realms/master/protocol/openid-connect/token"
        data = {
            "grant_type": "password",
            "client_id": "admin-cli",
            "username": self.config.admin_username,
            "password": self.config.admin_password,
        }
        # Its life is counted from before the request: the token may be issued at any point of it.
        asked_at = self._clock()
        try:
            async with self._http() as http:
                response = await http.post(url, data=data)
                if response.status_code == 200:
                    granted = _granted(response)
                    if granted is not None:
                        token, lifetime = granted
                        self._keep(token, asked_at, lifetime)
                        return token
                    # A proxy's page or a body without the token: no token, as a failed request.
                    logger.error("Failed to get admin token: the answer holds no access token")
                    return failed(None, unavailable)
                logger.error(
                    "Failed to get admin token: %d - %s",
                    response.status_code,
                    error_code_of(response),
                )
                return failed(None, unavailable)
        except httpx.RequestError as exc:
            logger.error(LOG_REQUEST_FAILED, exc)
            return failed(None, unavailable)

    def _keep(self, token: str, asked_at: float, lifetime: float | None) -> None:
        # A token of no stated lifetime serves the call that asked for it only.
        if lifetime is None:
            self._kept_admin_token = None
            return
        margin = min(RENEWAL_MARGIN_SECONDS, lifetime / 2)
        self._kept_admin_token = _Kept(token, asked_at + lifetime - margin)
