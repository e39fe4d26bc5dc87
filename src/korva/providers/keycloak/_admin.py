"""Requests to the realm's Admin REST interface, each carrying the admin token."""

from __future__ import annotations

import logging
from typing import Any

import httpx

from korva.providers._answers import UNDECODABLE
from korva.providers.keycloak._admin_token import AdminTokenMixin
from korva.providers.keycloak._http import (
    LOG_API_ERROR,
    error_code_of,
    failed,
    log_request_failed,
    logger,
)


class AdminRequestsMixin(AdminTokenMixin):
    """GET and send of admin resources."""

    async def _admin_request(
        self,
        method: str,
        url: str,
        unavailable: str | None,
        *,
        params: dict[str, Any] | None = None,
        body: Any = None,
    ) -> httpx.Response | None:
        """Keycloak's answer to an admin request (a JSON body unless None), None without an
        admin token (see `_get_admin_token`); a transport failure raises httpx.RequestError.

        A kept token that Keycloak refuses (401: revoked, or Keycloak restarted) is dropped and
        the request sent once more with a fresh one; Keycloak acted on neither of the two."""
        token, kept = await self._admin_token(unavailable)
        if not token:
            return None
        async with self._http() as http:
            while True:
                # The generic request carries the JSON body on a DELETE too.
                response = await http.request(
                    method,
                    url,
                    headers=self._bearer(token, body is not None),
                    params=params,
                    json=body,
                )
                if response.status_code != 401 or not kept:
                    return response
                self._drop_admin_token(token)
                token, kept = await self._admin_token(unavailable)
                if not token:
                    return None
                # A fresh token that is refused too is the answer.
                kept = False

    async def _admin_get(
        self,
        url: str,
        miss: Any,
        params: dict[str, Any] | None = None,
        not_found: str | None = None,
        subject: str = "",
        unavailable: str | None = None,
    ) -> Any:
        """GET an admin resource: its JSON on 200, else `miss`.

        A 404 is logged as a warning with `not_found` % `subject` when `not_found` is given;
        other statuses and transport failures are logged as errors. Given `unavailable`, a
        failure (of the admin token too, and a 200 whose body is not JSON) raises
        ProviderUnavailableError with that message instead, and only a 404 is a miss.
        """
        try:
            response = await self._admin_request("GET", url, unavailable, params=params)
            if response is None:
                return miss
            if response.status_code == 200:
                try:
                    return response.json()
                except UNDECODABLE:
                    if unavailable is None:
                        raise
                    logger.error("Keycloak answered a body that is not JSON: %s", url)
                    return failed(miss, unavailable)
            if response.status_code == 404 and (not_found is not None or unavailable):
                if not_found is not None:
                    logger.warning(not_found, subject)
                return miss
            logger.error(LOG_API_ERROR, response.status_code, error_code_of(response))
            return failed(miss, unavailable)
        except httpx.RequestError as exc:
            log_request_failed(exc)
            return failed(miss, unavailable)

    async def _admin_send(
        self,
        method: str,
        url: str,
        body: Any,
        failure_message: str = LOG_API_ERROR,
        unavailable: str | None = None,
        params: dict[str, Any] | None = None,
        missing_level: int = logging.ERROR,
    ) -> bool:
        """Send a JSON body (none for None) to an admin resource: True on 200 or 204, else False
        (logged; a 404 at `missing_level`).

        Given `unavailable`, only a 404 is False: any other failure (of the admin token too)
        raises ProviderUnavailableError with that message."""
        try:
            response = await self._admin_request(method, url, unavailable, params=params, body=body)
            if response is None:
                return False
            if response.status_code in (200, 204):
                return True
            status = response.status_code
            level = missing_level if status == 404 else logging.ERROR
            logger.log(level, failure_message, status, error_code_of(response))
            if status == 404:
                return False
            return failed(False, unavailable)
        except httpx.RequestError as exc:
            log_request_failed(exc)
            return failed(False, unavailable)
