"""Asynchronous HTTP client of one Keycloak server: token introspection, userinfo, the master
realm's admin token and the realm's Admin REST interface.

Every call opens its own HTTP client and every admin call fetches a fresh admin token; nothing is
cached or retried. HTTP statuses and transport failures are logged and answered with None, False
or an empty list; any other exception (a body that is not JSON) reaches the caller. The
exceptions are the reads a request is judged by, the listings, and the writes of agents, roles
and sessions (`find_active_token`, `find_user_by_id`, `find_user_by_email`, `find_user_roles`,
`find_users`, `find_realm_role`, `grant_realm_role`, `revoke_realm_role`,
`find_client_by_client_id`, `find_clients`, `add_client`, `change_client`, `find_user_sessions`,
`end_session`, `end_user_sessions`): there a failure is `ProviderUnavailableError`, so that it
never reads as an inactive token, a user, role, client or session the realm lacks, an empty
realm, a taken name or a change refused. An error answer is logged by its status and its error
code, never its body.
"""

from __future__ import annotations

import logging
import re
from typing import Any, cast
from urllib.parse import quote, unquote, urlsplit

import httpx

from korva.core.exceptions import ProviderUnavailableError
from korva.providers._answers import UNDECODABLE, error_code
from korva.providers.keycloak._answers import read_introspection
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.types import (
    KeycloakClientCreateRequest,
    KeycloakClientUpdateRequest,
)

logger = logging.getLogger(__name__)

_LOG_REQUEST_FAILED = "Keycloak request failed: %s"
_LOG_API_ERROR = "Keycloak API error: %d - %s"
_CONTENT_TYPE_JSON = "application/json"

_HEALTH_CHECK_TIMEOUT = 5.0
_DEFAULT_PORTS = {"http": 80, "https": 443}

# What an admin read answers when it has no body to read (any JSON, null too, is a body).
_NO_BODY: Any = object()

_CLIENT_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the client"
_CLIENT_UPDATE_FAILED = "Keycloak's Admin interface could not be asked to update the client"
_USER_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the user"
_ROLES_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the user's roles"
_INTROSPECTION_FAILED = "Keycloak could not be asked to introspect the token"
_USERS_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the users"
_ROLE_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the role"
_ROLES_CHANGE_FAILED = "Keycloak's Admin interface could not be asked to change the user's roles"
_CLIENTS_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the clients"
_CLIENT_CREATE_FAILED = "Keycloak's Admin interface could not be asked to create the client"
_SESSIONS_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the user's sessions"
_SESSION_END_FAILED = "Keycloak's Admin interface could not be asked to end the session"
_SESSIONS_END_FAILED = "Keycloak's Admin interface could not be asked to end the user's sessions"


def _access_token(response: httpx.Response) -> str | None:
    try:
        body = response.json()
    except UNDECODABLE:
        return None
    token = body.get("access_token") if isinstance(body, dict) else None
    return token if isinstance(token, str) and token else None


def _failed(miss: Any, unavailable: str | None) -> Any:
    """The answer of an admin read that failed: `miss`, or ProviderUnavailableError(unavailable)
    for a read whose caller must tell a failure from a miss."""
    if unavailable is not None:
        raise ProviderUnavailableError(unavailable)
    return miss


def _list_of_objects(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(item, dict) for item in value)


def _segment(value: str) -> str | None:
    """`value` as one encoded path segment, or None for a value that cannot name one.

    Caller-supplied identifiers go into admin paths; unescaped, "../clients" or "x/y" would steer
    the admin token to another endpoint (httpx folds dot segments)."""
    text = str(value)
    if text in ("", ".", ".."):
        return None
    return quote(text, safe="")


def _origin(url: str) -> tuple[str, str, int | None]:
    parts = urlsplit(url)
    scheme = parts.scheme.lower()
    try:
        port = parts.port
    except ValueError:
        port = -1
    return scheme, (parts.hostname or "").lower(), port or _DEFAULT_PORTS.get(scheme)


def introspection_form(
    config: KeycloakConfig, access_token: str
) -> tuple[dict[str, str], httpx.Auth | httpx._client.UseClientDefault]:
    """The form and client authentication of a token introspection request.

    A confidential client authenticates with HTTP Basic; a public one names itself in the form.
    """
    data = {"token": access_token, "token_type_hint": "access_token"}
    # No client-wide auth is set, so the client default sends none.
    auth: httpx.Auth | httpx._client.UseClientDefault = httpx.USE_CLIENT_DEFAULT
    if config.client_secret:
        auth = httpx.BasicAuth(config.client_id, config.client_secret)
    else:
        data["client_id"] = config.client_id
    return data, auth


# An OAuth error code ("invalid_client") or Keycloak's admin error key; any other text is left out.
_ERROR_CODE = re.compile(r"[a-z][a-z0-9_]{0,63}")


def _error_code(response: httpx.Response) -> str:
    """Keycloak's code of an error answer, from its JSON body's `error`."""
    return error_code(None, response.json, "error", _ERROR_CODE)


class KeycloakClient:
    """Thin request wrapper over one realm; holds nothing but its settings."""

    def __init__(self, config: KeycloakConfig) -> None:
        self.config = config

    def _http(self, timeout: float | None = None) -> httpx.AsyncClient:
        return httpx.AsyncClient(
            timeout=self.config.timeout if timeout is None else timeout,
            verify=self.config.verify_ssl,
        )

    @staticmethod
    def _bearer(token: str, json_body: bool = False) -> dict[str, str]:
        headers = {"Authorization": f"Bearer {token}"}
        if json_body:
            headers["Content-Type"] = _CONTENT_TYPE_JSON
        return headers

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
        token = await self._get_admin_token(unavailable)
        if not token:
            return miss
        try:
            async with self._http() as http:
                response = await http.get(url, headers=self._bearer(token), params=params)
                if response.status_code == 200:
                    try:
                        return response.json()
                    except UNDECODABLE:
                        if unavailable is None:
                            raise
                        logger.error("Keycloak answered a body that is not JSON: %s", url)
                        return _failed(miss, unavailable)
                if response.status_code == 404 and (not_found is not None or unavailable):
                    if not_found is not None:
                        logger.warning(not_found, subject)
                    return miss
                logger.error(_LOG_API_ERROR, response.status_code, _error_code(response))
                return _failed(miss, unavailable)
        except httpx.RequestError as exc:
            logger.error(_LOG_REQUEST_FAILED, exc)
            return _failed(miss, unavailable)

    async def _admin_send(
        self,
        method: str,
        url: str,
        body: Any,
        failure_message: str = _LOG_API_ERROR,
        unavailable: str | None = None,
    ) -> bool:
        """Send a JSON body (none for None) to an admin resource: True on 200 or 204, else False
        (logged).

        Given `unavailable`, only a 404 is False: any other failure (of the admin token too)
        raises ProviderUnavailableError with that message."""
        token = await self._get_admin_token(unavailable)
        if not token:
            return False
        try:
            async with self._http() as http:
                # The generic request carries the JSON body on a DELETE too.
                response = await http.request(
                    method, url, headers=self._bearer(token, body is not None), json=body
                )
                if response.status_code in (200, 204):
                    return True
                logger.error(failure_message, response.status_code, _error_code(response))
                if response.status_code == 404:
                    return False
                return _failed(False, unavailable)
        except httpx.RequestError as exc:
            logger.error(_LOG_REQUEST_FAILED, exc)
            return _failed(False, unavailable)

    # --- token endpoints -------------------------------------------------------------------

    async def introspect_token(self, access_token: str) -> dict[str, Any] | None:
        return await self._introspect(access_token, None)

    async def find_active_token(self, access_token: str) -> dict[str, Any] | None:
        """The introspection of an active token, None when Keycloak answers that it is not
        active; ProviderUnavailableError when Keycloak could not be asked (any status but 200,
        no connection, a timeout, an answer that is not a JSON object) or answered one korva
        cannot read (an `active` that is no boolean, a claim korva reads of another type): the
        token was not judged.
        """
        return await self._introspect(access_token, _INTROSPECTION_FAILED)

    async def _introspect(
        self, access_token: str, unavailable: str | None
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
                            return _failed(None, unavailable)
                        payload = read_introspection(payload)
                    if payload.get("active"):
                        return payload
                    logger.warning("Token is not active")
                    return None
                logger.error(
                    "Token introspection failed: %d - %s",
                    response.status_code,
                    _error_code(response),
                )
                return _failed(None, unavailable)
        except httpx.RequestError as exc:
            logger.error(_LOG_REQUEST_FAILED, exc)
            return _failed(None, unavailable)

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
                    "Keycloak userinfo error: %d - %s", response.status_code, _error_code(response)
                )
                return None
        except httpx.RequestError as exc:
            logger.error(_LOG_REQUEST_FAILED, exc)
            return None

    def has_admin_credentials(self) -> bool:
        """Whether the settings name an administrator: without one no admin call is made."""
        return bool(self.config.admin_username and self.config.admin_password)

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
                    token = _access_token(response)
                    if token is not None:
                        return token
                    # A proxy's page or a body without the token: no token, as a failed request.
                    logger.error("Failed to get admin token: the answer holds no access token")
                    return _failed(None, unavailable)
                logger.error(
                    "Failed to get admin token: %d - %s",
                    response.status_code,
                    _error_code(response),
                )
                return _failed(None, unavailable)
        except httpx.RequestError as exc:
            logger.error(_LOG_REQUEST_FAILED, exc)
            return _failed(None, unavailable)

    # --- users -----------------------------------------------------------------------------

    async def get_user_by_id(self, user_id: str) -> dict[str, Any] | None:
        return await self._user_by_id(user_id, None)

    async def find_user_by_id(self, user_id: str) -> dict[str, Any] | None:
        """The user of `user_id`, None when the realm has none (a 404); ProviderUnavailableError
        when the Admin interface could not be asked (any other failed status, a failed admin
        token request, no connection, a timeout, an answer that is no user). Without admin
        credentials the realm is not asked: None.
        """
        return await self._user_by_id(user_id, _USER_LOOKUP_FAILED)

    async def _user_by_id(self, user_id: str, unavailable: str | None) -> dict[str, Any] | None:
        segment = _segment(user_id)
        if segment is None:
            return None
        user = await self._admin_get(
            f"{self.config.admin_api_url}/users/{segment}",
            _NO_BODY,
            not_found="User not found: %s",
            subject=user_id,
            unavailable=unavailable,
        )
        if user is _NO_BODY:
            return None
        if unavailable is not None and not isinstance(user, dict):
            logger.error("Keycloak answered a user read with no user")
            return _failed(None, unavailable)
        return cast("dict[str, Any] | None", user)

    async def get_user_by_email(self, email: str) -> dict[str, Any] | None:
        return await self._user_by_email(email, None)

    async def find_user_by_email(self, email: str) -> dict[str, Any] | None:
        """The first user of an exact search by `email`, None when the search finds none (or
        answers 404); ProviderUnavailableError when the Admin interface could not be asked, as
        for `find_user_by_id`.
        """
        return await self._user_by_email(email, _USER_LOOKUP_FAILED)

    async def _user_by_email(self, email: str, unavailable: str | None) -> dict[str, Any] | None:
        users = await self._admin_get(
            f"{self.config.admin_api_url}/users",
            _NO_BODY,
            params={"email": email, "exact": "true"},
            unavailable=unavailable,
        )
        if users is _NO_BODY:
            return None
        if unavailable is not None and not (
            isinstance(users, list) and (not users or isinstance(users[0], dict))
        ):
            logger.error("Keycloak answered a user search with no list of users")
            return _failed(None, unavailable)
        return cast("dict[str, Any] | None", users[0] if users else None)

    async def list_users(self, offset: int = 0, limit: int = 100) -> list[dict[str, Any]]:
        return await self._users(offset, limit, None)

    async def find_users(self, offset: int = 0, limit: int = 100) -> list[dict[str, Any]]:
        """A page of the realm's users, none when the realm has none (or answers 404);
        ProviderUnavailableError when the Admin interface could not be asked (any other failed
        status, a failed admin token request, no connection, a timeout, an answer that is no
        list of users). Without admin credentials the realm is not asked: none.
        """
        return await self._users(offset, limit, _USERS_LOOKUP_FAILED)

    async def _users(
        self, offset: int, limit: int, unavailable: str | None
    ) -> list[dict[str, Any]]:
        users = await self._admin_get(
            f"{self.config.admin_api_url}/users",
            [],
            params={"first": offset, "max": limit},
            unavailable=unavailable,
        )
        if unavailable is not None and not _list_of_objects(users):
            logger.error("Keycloak answered a user listing with no list of users")
            return cast("list[dict[str, Any]]", _failed([], unavailable))
        return cast("list[dict[str, Any]]", users)

    # --- user sessions ---------------------------------------------------------------------

    async def find_user_sessions(self, user_id: str) -> list[dict[str, Any]]:
        """The user's sessions as Keycloak lists them, none for a user the realm lacks (a 404);
        ProviderUnavailableError when the Admin interface could not be asked (any other failed
        status, a failed admin token request, no connection, a timeout, an answer that is no
        list of sessions). Without admin credentials the realm is not asked: none.
        """
        segment = _segment(user_id)
        if segment is None:
            return []
        sessions = await self._admin_get(
            f"{self.config.admin_api_url}/users/{segment}/sessions",
            [],
            unavailable=_SESSIONS_LOOKUP_FAILED,
        )
        if not _list_of_objects(sessions):
            logger.error("Keycloak answered a session listing with no list of sessions")
            return cast("list[dict[str, Any]]", _failed([], _SESSIONS_LOOKUP_FAILED))
        return cast("list[dict[str, Any]]", sessions)

    async def end_session(self, session_id: str) -> bool:
        """End one session of the realm, and so every token issued in it: True once Keycloak
        answered that it removed it, False when the realm has no such session (a 404, an ended
        one too); ProviderUnavailableError when the Admin interface could not be asked (any other
        failed status, a failed admin token request, no connection, a timeout: the session may
        have ended or not). Without admin credentials: False.
        """
        segment = _segment(session_id)
        if segment is None:
            return False
        return await self._admin_send(
            "DELETE",
            f"{self.config.admin_api_url}/sessions/{segment}",
            None,
            "Keycloak session removal failed: %d - %s",
            unavailable=_SESSION_END_FAILED,
        )

    async def end_user_sessions(self, user_id: str) -> bool:
        """Sign the user out of every session (Keycloak's admin logout of the user): True once
        Keycloak answered that it did, False for a user the realm lacks (a 404);
        ProviderUnavailableError otherwise, as for `end_session`. Without admin credentials:
        False.
        """
        segment = _segment(user_id)
        if segment is None:
            return False
        return await self._admin_send(
            "POST",
            f"{self.config.admin_api_url}/users/{segment}/logout",
            None,
            "Keycloak user logout failed: %d - %s",
            unavailable=_SESSIONS_END_FAILED,
        )

    # --- realm roles -----------------------------------------------------------------------

    async def get_user_roles(self, user_id: str) -> list[dict[str, Any]]:
        return await self._user_roles(user_id, None)

    async def find_user_roles(self, user_id: str) -> list[dict[str, Any]]:
        """The user's effective realm roles (mapped to the user, through groups and composite
        roles: those Keycloak puts in its tokens), none for a user the realm lacks (a 404);
        ProviderUnavailableError when the Admin interface could not be asked (any other failed
        status, a failed admin token request, no connection, a timeout, an answer that is no
        list of roles). Without admin credentials the realm is not asked: none.
        """
        return await self._user_roles(user_id, _ROLES_LOOKUP_FAILED, "/composite")

    async def _user_roles(
        self, user_id: str, unavailable: str | None, which: str = ""
    ) -> list[dict[str, Any]]:
        segment = _segment(user_id)
        if segment is None:
            return []
        url = f"{self.config.admin_api_url}/users/{segment}/role-mappings/realm{which}"
        roles = await self._admin_get(url, [], unavailable=unavailable)
        if unavailable is not None and not _list_of_objects(roles):
            logger.error("Keycloak answered a role mapping read with no list of roles")
            return cast("list[dict[str, Any]]", _failed([], unavailable))
        return cast("list[dict[str, Any]]", roles)

    async def get_realm_role(self, role_name: str) -> dict[str, Any] | None:
        return await self._realm_role(role_name, None)

    async def find_realm_role(self, role_name: str) -> dict[str, Any] | None:
        """The realm role of `role_name`, None when the realm has none (a 404);
        ProviderUnavailableError when the Admin interface could not be asked (any other failed
        status, a failed admin token request, no connection, a timeout, an answer that is no
        role). Without admin credentials the realm is not asked: None.
        """
        return await self._realm_role(role_name, _ROLE_LOOKUP_FAILED)

    async def _realm_role(self, role_name: str, unavailable: str | None) -> dict[str, Any] | None:
        segment = _segment(role_name)
        if segment is None:
            return None
        role = await self._admin_get(
            f"{self.config.admin_api_url}/roles/{segment}",
            _NO_BODY,
            not_found="Role not found: %s",
            subject=role_name,
            unavailable=unavailable,
        )
        if role is _NO_BODY:
            return None
        if unavailable is not None and not isinstance(role, dict):
            logger.error("Keycloak answered a role read with no role")
            return _failed(None, unavailable)
        return cast("dict[str, Any] | None", role)

    async def assign_realm_role(
        self, user_id: str, role_representations: list[dict[str, Any]]
    ) -> bool:
        return await self._change_realm_roles(
            "POST", user_id, role_representations, "Keycloak role assignment failed: %d - %s"
        )

    async def remove_realm_role(
        self, user_id: str, role_representations: list[dict[str, Any]]
    ) -> bool:
        return await self._change_realm_roles(
            "DELETE", user_id, role_representations, "Keycloak role removal failed: %d - %s"
        )

    async def grant_realm_role(
        self, user_id: str, role_representations: list[dict[str, Any]]
    ) -> bool:
        """`assign_realm_role` for a caller that must tell an outage from a refusal: False only
        when the realm has no such user or role (a 404); ProviderUnavailableError when the Admin
        interface could not be asked (any other failed status, a failed admin token request, no
        connection, a timeout). Without admin credentials: False.
        """
        return await self._change_realm_roles(
            "POST",
            user_id,
            role_representations,
            "Keycloak role assignment failed: %d - %s",
            _ROLES_CHANGE_FAILED,
        )

    async def revoke_realm_role(
        self, user_id: str, role_representations: list[dict[str, Any]]
    ) -> bool:
        """`remove_realm_role` for a caller that must tell an outage from a refusal, as for
        `grant_realm_role`."""
        return await self._change_realm_roles(
            "DELETE",
            user_id,
            role_representations,
            "Keycloak role removal failed: %d - %s",
            _ROLES_CHANGE_FAILED,
        )

    async def _change_realm_roles(
        self,
        method: str,
        user_id: str,
        role_representations: list[dict[str, Any]],
        failure_message: str,
        unavailable: str | None = None,
    ) -> bool:
        segment = _segment(user_id)
        if segment is None:
            return False
        url = f"{self.config.admin_api_url}/users/{segment}/role-mappings/realm"
        return await self._admin_send(
            method, url, role_representations, failure_message, unavailable=unavailable
        )

    # --- clients ---------------------------------------------------------------------------

    def _is_own_client_location(self, location: str) -> bool:
        """Whether a creation's Location names one client of this realm's Admin REST base.

        The admin token follows the Location; anything else (another host, port or scheme,
        another path, a query) is not trusted with it."""
        if _origin(location) != _origin(self.config.admin_api_url):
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
        token = await self._get_admin_token(unavailable)
        if not token:
            return None
        headers = self._bearer(token, True)
        try:
            async with self._http() as http:
                response = await http.post(
                    f"{self.config.admin_api_url}/clients", headers=headers, json=client_data
                )
                if response.status_code in (200, 201):
                    location = response.headers.get("Location", "")
                    if location and self._is_own_client_location(location):
                        created = await http.get(location, headers=headers)
                        if created.status_code == 200:
                            return self._created_client(created, unavailable)
                    return await self._client_by_client_id(
                        client_data.get("clientId", ""), unavailable
                    )
                if response.status_code == 409:
                    logger.warning("Client already exists: %s", client_data.get("clientId"))
                    return None
                logger.error(_LOG_API_ERROR, response.status_code, _error_code(response))
                return _failed(None, unavailable)
        except httpx.RequestError as exc:
            logger.error(_LOG_REQUEST_FAILED, exc)
            return _failed(None, unavailable)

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
            return cast("dict[str, Any]", _failed(None, unavailable))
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
            _NO_BODY,
            params={"clientId": client_id},
            unavailable=unavailable,
        )
        if clients is _NO_BODY:
            return None
        if not isinstance(clients, list):
            logger.error("Keycloak answered a client search with no list")
            return _failed(None, unavailable)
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
        segment = _segment(internal_id)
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
        if unavailable is not None and not _list_of_objects(clients):
            logger.error("Keycloak answered a client listing with no list of clients")
            return cast("list[dict[str, Any]]", _failed([], unavailable))
        return cast("list[dict[str, Any]]", clients)

    async def health_check(self) -> bool:
        """Whether the realm's discovery document answers 200 (within a fixed 5 seconds)."""
        try:
            async with self._http(timeout=_HEALTH_CHECK_TIMEOUT) as http:
                response = await http.get(self.config.openid_configuration_url)
                return response.status_code == 200
        except httpx.RequestError:
            return False
