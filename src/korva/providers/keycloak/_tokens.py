"""The realm's token endpoints the client asks: token introspection and userinfo."""

from __future__ import annotations

from typing import Any

import httpx

from korva.providers._answers import UNDECODABLE
from korva.providers.keycloak._answers import read_introspection
from korva.providers.keycloak._http import (
    KeycloakHttp,
    error_code_of,
    failed,
    introspection_form,
    log_request_failed,
    logger,
)

_INTROSPECTION_FAILED = "Keycloak could not be asked to introspect the token"


class TokenEndpointsMixin(KeycloakHttp):
    """Introspection and userinfo of a user's access token."""

    async def introspect_token(self, access_token: str) -> dict[str, Any] | None:
        return await self._introspect(access_token, None)

    async def find_active_token(
        self, access_token: str, *, hoping_inactive: bool = False
    ) -> dict[str, Any] | None:
        """The introspection of an active token, None when Keycloak answers that it is not
        active (logged as a warning, unless `hoping_inactive`: a sign-out checking its work);
        ProviderUnavailableError when Keycloak could not be asked (any status but 200, no
        connection, a timeout, an answer that is not a JSON object) or answered one korva
        cannot read (an `active` that is no boolean, a claim korva reads of another type): the
        token was not judged.
        """
        return await self._introspect(access_token, _INTROSPECTION_FAILED, hoping_inactive)

    async def _introspect(
        self, access_token: str, unavailable: str | None, hoping_inactive: bool = False
    ) -> dict[str, Any] | None:
        data, auth = introspection_form(self.config, access_token)
        try:
            async with self._http() as http:
                response = await http.post(
                    self.config.token_introspection_url, data=data, auth=auth
                )
                if response.status_code == 200:
                    try:
                        payload = response.json()
                    except UNDECODABLE:
                        if unavailable is None:
                            raise
                        payload = None
                    if unavailable is not None:
                        if not isinstance(payload, dict):
                            logger.error("Keycloak answered an introspection with no JSON object")
                            return failed(None, unavailable)
                        payload = read_introspection(payload)
                    if payload.get("active"):
                        return payload
                    if hoping_inactive:
                        logger.debug("Token is not active")
                    else:
                        logger.warning("Token is not active")
                    return None
                logger.error(
                    "Token introspection failed: %d - %s",
                    response.status_code,
                    error_code_of(response),
                )
                return failed(None, unavailable)
        except httpx.RequestError as exc:
            log_request_failed(exc)
            return failed(None, unavailable)

    async def get_userinfo(self, access_token: str) -> dict[str, Any] | None:
        try:
            async with self._http() as http:
                response = await http.get(
                    self.config.userinfo_url, headers=self._bearer(access_token)
                )
                if response.status_code == 200:
                    return response.json()
                if response.status_code in (401, 403):
                    logger.warning("Token validation failed: %d", response.status_code)
                    return None
                logger.error(
                    "Keycloak userinfo error: %d - %s",
                    response.status_code,
                    error_code_of(response),
                )
                return None
        except httpx.RequestError as exc:
            log_request_failed(exc)
            return None
