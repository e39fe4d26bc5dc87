"""The Admin REST calls about the realm's clients (the agents are clients)."""

from __future__ import annotations

from typing import Any, cast
from urllib.parse import unquote, urlsplit

import httpx

from korva.providers._answers import UNDECODABLE
from korva.providers.keycloak._admin import AdminRequestsMixin
from korva.providers.keycloak._http import (
    LOG_API_ERROR,
    NO_BODY,
    error_code_of,
    failed,
    list_of_objects,
    log_request_failed,
    logger,
    origin,
    path_segment,
)
from korva.providers.keycloak.types import (
    KeycloakClientCreateRequest,
    KeycloakClientUpdateRequest,
)

_CLIENT_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the client"
_CLIENT_UPDATE_FAILED = "Keycloak's Admin interface could not be asked to update the client"
_CLIENTS_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the clients"
_CLIENT_CREATE_FAILED = "Keycloak's Admin interface could not be asked to create the client"


class ClientAdminMixin(AdminRequestsMixin):
    """The realm's clients: look-ups, listings, creation and updates."""

    # --- clients ---------------------------------------------------------------------------

    def _is_own_client_location(self, location: str) -> bool:
        """Whether a creation's Location names one client of this realm's Admin REST base.

        The admin token follows the Location; anything else (another host, port or scheme,
        another path, a query) is not trusted with it."""
        if origin(location) != origin(self.config.admin_api_url):
            return False
        parts = urlsplit(location)
        if parts.query or parts.fragment:
            return False
        prefix = urlsplit(self.config.admin_api_url).path + "/clients/"
        if not parts.path.startswith(prefix):
            return False
        rest = parts.path[len(prefix) :]
        return bool(rest) and "/" not in rest and unquote(rest) not in (".", "..")

    async def create_client(
        self, client_data: KeycloakClientCreateRequest | dict[str, Any]
    ) -> dict[str, Any] | None:
        return await self._create_client(client_data, None)

    async def add_client(
        self, client_data: KeycloakClientCreateRequest | dict[str, Any]
    ) -> dict[str, Any] | None:
        """`create_client` for a caller that must tell an outage from a taken client id: None
        only when the realm has that client already (a 409); ProviderUnavailableError when the
        Admin interface could not be asked to create it or to read it back (any other failed
        status, a failed admin token request, no connection, a timeout, an answer that is no
        client). Without admin credentials the realm is not asked: None.
        """
        return await self._create_client(client_data, _CLIENT_CREATE_FAILED)

    async def _create_client(
        self,
        client_data: KeycloakClientCreateRequest | dict[str, Any],
        unavailable: str | None,
    ) -> dict[str, Any] | None:
        url = f"{self.config.admin_api_url}/clients"
        try:
            response = await self._admin_request("POST", url, unavailable, body=client_data)
            if response is None:
                return None
            if response.status_code in (200, 201):
                location = response.headers.get("Location", "")
                if location and self._is_own_client_location(location):
                    created = await self._admin_request("GET", location, unavailable)
                    if created is not None and created.status_code == 200:
                        return self._created_client(created, unavailable)
                return await self._client_by_client_id(client_data.get("clientId", ""), unavailable)
            if response.status_code == 409:
                logger.warning("Client already exists: %s", client_data.get("clientId"))
                return None
            logger.error(LOG_API_ERROR, response.status_code, error_code_of(response))
            return failed(None, unavailable)
        except httpx.RequestError as exc:
            log_request_failed(exc)
            return failed(None, unavailable)

    @staticmethod
    def _created_client(response: httpx.Response, unavailable: str | None) -> dict[str, Any]:
        try:
            client = response.json()
        except UNDECODABLE:
            if unavailable is None:
                raise
            client = None
        if unavailable is not None and not isinstance(client, dict):
            logger.error("Keycloak answered a created client's read with no client")
            return cast("dict[str, Any]", failed(None, unavailable))
        return cast("dict[str, Any]", client)

    async def get_client_by_client_id(self, client_id: str) -> dict[str, Any] | None:
        return await self._client_by_client_id(client_id, None)

    async def find_client_by_client_id(self, client_id: str) -> dict[str, Any] | None:
        """The client of `client_id`, None when the realm has none (an empty search or a 404);
        ProviderUnavailableError when the Admin interface could not be asked (a 5xx or any
        other failed status, a failed admin token request, no connection, a timeout, an
        unreadable answer). Without admin credentials the realm is not asked: None.
        """
        return await self._client_by_client_id(client_id, _CLIENT_LOOKUP_FAILED)

    async def _client_by_client_id(
        self, client_id: str, unavailable: str | None
    ) -> dict[str, Any] | None:
        clients = await self._admin_get(
            f"{self.config.admin_api_url}/clients",
            NO_BODY,
            params={"clientId": client_id},
            unavailable=unavailable,
        )
        if clients is NO_BODY:
            return None
        if not isinstance(clients, list):
            logger.error("Keycloak answered a client search with no list")
            return failed(None, unavailable)
        for client in clients:
            if isinstance(client, dict) and client.get("clientId") == client_id:
                return client
        return None

    async def update_client(
        self, internal_id: str, client_data: KeycloakClientUpdateRequest | dict[str, Any]
    ) -> bool:
        return await self._update_client(internal_id, client_data, None)

    async def change_client(
        self, internal_id: str, client_data: KeycloakClientUpdateRequest | dict[str, Any]
    ) -> bool:
        """`update_client` for a caller that must tell an outage from a client the realm lacks:
        False only when the realm has no such client (a 404); ProviderUnavailableError when the
        Admin interface could not be asked (a 5xx or any other failed status, a failed admin
        token request, no connection, a timeout). Without admin credentials: False.
        """
        return await self._update_client(internal_id, client_data, _CLIENT_UPDATE_FAILED)

    async def _update_client(
        self,
        internal_id: str,
        client_data: KeycloakClientUpdateRequest | dict[str, Any],
        unavailable: str | None,
    ) -> bool:
        segment = path_segment(internal_id)
        if segment is None:
            return False
        url = f"{self.config.admin_api_url}/clients/{segment}"
        return await self._admin_send("PUT", url, client_data, unavailable=unavailable)

    async def list_clients(self, search: str | None = None) -> list[dict[str, Any]]:
        return await self._clients(search, None)

    async def find_clients(self, search: str | None = None) -> list[dict[str, Any]]:
        """The realm's clients (those whose id holds `search` when given), none when the realm
        has none (or answers 404); ProviderUnavailableError when the Admin interface could not
        be asked (any other failed status, a failed admin token request, no connection, a
        timeout, an answer that is no list of clients). Without admin credentials the realm is
        not asked: none.
        """
        return await self._clients(search, _CLIENTS_LOOKUP_FAILED)

    async def _clients(self, search: str | None, unavailable: str | None) -> list[dict[str, Any]]:
        params: dict[str, Any] = {"max": 1000}
        if search:
            params["search"] = search
        clients = await self._admin_get(
            f"{self.config.admin_api_url}/clients", [], params=params, unavailable=unavailable
        )
        if unavailable is not None and not list_of_objects(clients):
            logger.error("Keycloak answered a client listing with no list of clients")
            return cast("list[dict[str, Any]]", failed([], unavailable))
        return cast("list[dict[str, Any]]", clients)
