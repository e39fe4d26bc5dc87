"""The admin token the client's Admin REST calls carry: a password grant of the master realm's
`admin-cli` client, kept until shortly before it expires.

Keycloak hashes the administrator's password at every grant, so a token per call would double
the requests of every admin call and spend Keycloak's CPU; as Keycloak's own admin clients do,
the token is kept while it lasts and renewed once, however many calls are waiting for it. The
renewal's outcome answers them all: a grant that failed (Keycloak's token endpoint out, hung or
refusing) fails every call that waited for it at once, so no call waits for more than one grant,
and none queues behind the grants of others."""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass, field

import httpx

from korva.providers._answers import UNDECODABLE
from korva.providers._transport import SharedAttempts
from korva.providers.keycloak._http import (
    KeycloakHttp,
    error_code_of,
    failed,
    log_request_failed,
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
        # One grant in flight per event loop (a task cannot be awaited from another loop).
        self._admin_grants: SharedAttempts[str, str | None] = SharedAttempts()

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
        # The grant in flight, or a new one: a failed grant answers all its waiters at once.
        token = await self._admin_grants.run("admin", self._grant_admin_token)
        if token is None:
            return failed(None, unavailable), False
        return token, False

    def _drop_admin_token(self, token: str) -> None:
        """Forget `token` after Keycloak refused it (revoked, or Keycloak restarted); a token
        renewed meanwhile stays."""
        kept = self._kept_admin_token
        if kept is not None and kept.token == token:
            self._kept_admin_token = None

    async def _grant_admin_token(self) -> str | None:
        """A fresh admin token, kept while it lasts; None, logged, when the grant failed."""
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
                    return None
                logger.error(
                    "Failed to get admin token: %d - %s",
                    response.status_code,
                    error_code_of(response),
                )
                return None
        except httpx.RequestError as exc:
            log_request_failed(exc)
            return None

    def _keep(self, token: str, asked_at: float, lifetime: float | None) -> None:
        # A token of no stated lifetime serves only the calls that waited for its grant.
        if lifetime is None:
            self._kept_admin_token = None
            return
        margin = min(RENEWAL_MARGIN_SECONDS, lifetime / 2)
        self._kept_admin_token = _Kept(token, asked_at + lifetime - margin)
