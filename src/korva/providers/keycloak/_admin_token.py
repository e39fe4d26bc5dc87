"""The admin token the client's Admin REST calls carry: a password grant of the master realm's
`admin-cli` client."""

from __future__ import annotations

import httpx

from korva.providers.keycloak._http import (
    LOG_REQUEST_FAILED,
    KeycloakHttp,
    access_token_of,
    error_code_of,
    failed,
    logger,
)


class AdminTokenMixin(KeycloakHttp):
    """The admin token of the settings' administrator."""

    async def _get_admin_token(self, unavailable: str | None = None) -> str | None:
        """A fresh admin token; None without admin credentials or when the token endpoint
        failed, which raises ProviderUnavailableError(unavailable) instead when given."""
        if not self.has_admin_credentials():
            logger.warning("Admin credentials not configured")
            return None
        url = f"{self.config.server_url}/realms/master/protocol/openid-connect/token"
        data = {
            "grant_type": "password",
            "client_id": "admin-cli",
            "username": self.config.admin_username,
            "password": self.config.admin_password,
        }
        try:
            async with self._http() as http:
                response = await http.post(url, data=data)
                if response.status_code == 200:
                    token = access_token_of(response)
                    if token is not None:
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
