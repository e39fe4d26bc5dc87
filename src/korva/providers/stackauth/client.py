"""Asynchronous HTTP client of the Stack Auth REST interface.

One pooled httpx client per event loop, retries with exponential back-off on 502/503/504 and
transport errors, and the access-type headers. The endpoint methods never raise for a refused
request or a transport failure: they log it and return their failure value (`create_user_or_raise`
alone raises, for callers that must tell the failures apart).
"""

from __future__ import annotations

import asyncio
import logging
import weakref
from typing import Any
from urllib.parse import quote

import httpx

from korva.core.exceptions import (
    KORVAError,
    ProviderError,
    ProviderUnavailableError,
    UserAlreadyExistsError,
)
from korva.providers.stackauth.config import StackAuthAccessType, StackAuthConfig
from korva.providers.stackauth.types import StackAuthUserCreateRequest, StackAuthUserUpdateRequest

logger = logging.getLogger(__name__)

DEFAULT_MAX_RETRIES = 3
DEFAULT_RETRY_BACKOFF_FACTOR = 0.5
RETRYABLE_STATUS_CODES = {502, 503, 504}

_LOG_API_ERROR = "Stack Auth API error: %d - %s"
_LOG_REQUEST_FAILED = "Stack Auth request failed: %s"

# The reachability probe must answer quickly even when the server hangs.
_HEALTH_CHECK_TIMEOUT = 5.0

# Transport failures that happen before any byte of the request left: only these are safe to
# retry for a POST (a resent create_user would create a second user).
_NOT_SENT_ERRORS = (httpx.ConnectError, httpx.ConnectTimeout, httpx.PoolTimeout)

# Back-off waits go through this name so that tests can shorten them.
_sleep = asyncio.sleep


def _path_segment(value: str) -> str | None:
    """`value` percent-encoded as exactly one path segment, or None when it cannot name a
    resource ("", "." and ".." would address the collection or its parent instead)."""
    text = str(value)
    if text in ("", ".", ".."):
        return None
    return quote(text, safe="")


def _current_loop() -> asyncio.AbstractEventLoop | None:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


class StackAuthClient:
    """The one road to the Stack Auth server."""

    def __init__(self, config: StackAuthConfig, max_retries: int = DEFAULT_MAX_RETRIES) -> None:
        self.config = config
        self._base_url = config.base_url.rstrip("/")
        self._max_retries = max_retries
        self._client: httpx.AsyncClient | None = None
        # The loop the pooled client belongs to, held weakly: an id() could be reused by a
        # later loop once this one is gone, and the client would then be used on the wrong loop.
        self._client_loop: weakref.ReferenceType[asyncio.AbstractEventLoop] | None = None

    # -- transport ---------------------------------------------------------------------------

    def _bound_to(self, loop: asyncio.AbstractEventLoop | None) -> bool:
        if self._client_loop is None:
            return loop is None
        return loop is not None and self._client_loop() is loop

    async def _get_client(self) -> httpx.AsyncClient:
        loop = _current_loop()
        client = self._client
        if client is not None and not client.is_closed and self._bound_to(loop):
            return client
        if client is not None and not client.is_closed:
            try:
                await client.aclose()
            except Exception:
                pass
        client = httpx.AsyncClient(
            timeout=self.config.timeout,
            limits=httpx.Limits(
                max_keepalive_connections=20, max_connections=100, keepalive_expiry=30.0
            ),
        )
        self._client = client
        self._client_loop = weakref.ref(loop) if loop is not None else None
        return client

    async def close(self) -> None:
        if self._client is not None and not self._client.is_closed:
            await self._client.aclose()
            self._client = None

    async def _request_with_retry(
        self, method: str, url: str, headers: dict[str, str], **kwargs: Any
    ) -> httpx.Response:
        client = await self._get_client()
        # A POST creates; it is resent only when it never reached the server.
        resend_after_answer = method.upper() != "POST"
        for attempt in range(self._max_retries + 1):
            can_retry = attempt < self._max_retries
            try:
                response = await client.request(method, url, headers=headers, **kwargs)
            except httpx.RequestError as exc:
                if not can_retry or (
                    not resend_after_answer and not isinstance(exc, _NOT_SENT_ERRORS)
                ):
                    raise
                wait = DEFAULT_RETRY_BACKOFF_FACTOR * (2**attempt)
                logger.warning(
                    "Retrying request due to error: %s (attempt %d/%d)",
                    exc,
                    attempt + 1,
                    self._max_retries,
                )
                await _sleep(wait)
                continue
            if response.status_code in RETRYABLE_STATUS_CODES and can_retry and resend_after_answer:
                wait = DEFAULT_RETRY_BACKOFF_FACTOR * (2**attempt)
                logger.warning(
                    "Retrying request due to %d status (attempt %d/%d)",
                    response.status_code,
                    attempt + 1,
                    self._max_retries,
                )
                await _sleep(wait)
                continue
            return response
        raise httpx.RequestError("Request failed after all retries")

    async def _send(
        self, method: str, url: str, headers: dict[str, str], **kwargs: Any
    ) -> httpx.Response | None:
        """The answer to a request (retried as `_request_with_retry` does), or None, logged,
        when it could not be had: every endpoint answers its neutral value then."""
        try:
            return await self._request_with_retry(method, url, headers=headers, **kwargs)
        except httpx.RequestError as exc:
            logger.error(_LOG_REQUEST_FAILED, exc)
            return None

    def _get_headers(
        self,
        access_token: str | None = None,
        access_type: StackAuthAccessType = StackAuthAccessType.CLIENT,
    ) -> dict[str, str]:
        cfg = self.config
        headers = {
            "Content-Type": "application/json",
            "X-Stack-Access-Type": access_type.value,
            "X-Stack-Project-Id": cfg.project_id,
        }
        if access_type == StackAuthAccessType.CLIENT:
            headers["X-Stack-Publishable-Client-Key"] = cfg.publishable_client_key
            if access_token:
                headers["X-Stack-Access-Token"] = access_token
        elif access_type == StackAuthAccessType.SERVER:
            if cfg.secret_server_key:
                headers["X-Stack-Secret-Server-Key"] = cfg.secret_server_key
        elif access_type == StackAuthAccessType.ADMIN and cfg.super_secret_admin_key:
            headers["X-Stack-Super-Secret-Admin-Key"] = cfg.super_secret_admin_key
            if cfg.secret_server_key:
                headers["X-Stack-Secret-Server-Key"] = cfg.secret_server_key
        return headers

    # -- users -------------------------------------------------------------------------------

    async def get_current_user(self, access_token: str) -> dict[str, Any] | None:
        url = f"{self._base_url}/api/v1/users/me"
        headers = self._get_headers(
            access_token=access_token, access_type=StackAuthAccessType.CLIENT
        )
        response = await self._send("GET", url, headers=headers)
        if response is None:
            return None
        if response.status_code == 200:
            return response.json()
        if response.status_code in (401, 403):
            logger.warning("Token validation failed: %d", response.status_code)
            return None
        logger.error(_LOG_API_ERROR, response.status_code, response.text)
        return None

    async def get_user_team_permissions(self, access_token: str) -> list[dict[str, Any]]:
        url = f"{self._base_url}/api/v1/team-permissions?user_id=me"
        headers = self._get_headers(
            access_token=access_token, access_type=StackAuthAccessType.CLIENT
        )
        response = await self._send("GET", url, headers=headers)
        if response is None:
            return []
        if response.status_code == 200:
            return response.json().get("items", [])
        logger.warning("Failed to get team permissions: %d", response.status_code)
        return []

    async def get_user_by_id(self, user_id: str) -> dict[str, Any] | None:
        segment = _path_segment(user_id)
        if segment is None:
            return None
        url = f"{self._base_url}/api/v1/users/{segment}"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("GET", url, headers=headers)
        if response is None:
            return None
        if response.status_code == 200:
            return response.json()
        if response.status_code == 404:
            logger.warning("User not found: %s", user_id)
            return None
        logger.error(_LOG_API_ERROR, response.status_code, response.text)
        return None

    async def list_users(
        self,
        team_id: str | None = None,
        limit: int = 100,
        cursor: str | None = None,
        email: str | None = None,
    ) -> dict[str, Any]:
        url = f"{self._base_url}/api/v1/users"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        params: dict[str, Any] = {"limit": limit}
        if team_id:
            params["team_id"] = team_id
        if cursor:
            params["cursor"] = cursor
        if email:
            params["email"] = email
        response = await self._send("GET", url, headers=headers, params=params)
        if response is None:
            return {"items": [], "pagination": {}}
        if response.status_code == 200:
            return response.json()
        logger.error(_LOG_API_ERROR, response.status_code, response.text)
        return {"items": [], "pagination": {}}

    async def create_user(
        self, user_data: StackAuthUserCreateRequest | dict[str, Any]
    ) -> dict[str, Any] | None:
        try:
            return await self.create_user_or_raise(user_data)
        except KORVAError:
            return None

    async def create_user_or_raise(
        self, user_data: StackAuthUserCreateRequest | dict[str, Any]
    ) -> dict[str, Any]:
        """The created user, as `create_user` answers it; a failure is raised and says which
        it was: `UserAlreadyExistsError` only for Stack Auth's conflict answer (409),
        `ProviderUnavailableError` for a server failure (5xx) or a server that could not be
        reached, `ProviderError` for any other refusal."""
        url = f"{self._base_url}/api/v1/users"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("POST", url, headers=headers, json=user_data)
        if response is None:
            raise ProviderUnavailableError("Stack Auth could not be reached to create the user")
        status = response.status_code
        if status in (200, 201):
            return response.json()
        logger.error(_LOG_API_ERROR, status, response.text)
        if status == 409:
            email = user_data.get("primaryEmail")
            raise UserAlreadyExistsError(
                f"User with email {email} already exists" if email else "User already exists"
            )
        if status >= 500:
            raise ProviderUnavailableError(f"Stack Auth failed to create the user: HTTP {status}")
        raise ProviderError(f"Stack Auth refused to create the user: HTTP {status}")

    async def update_user(
        self, user_id: str, user_data: StackAuthUserUpdateRequest | dict[str, Any]
    ) -> dict[str, Any] | None:
        segment = _path_segment(user_id)
        if segment is None:
            return None
        url = f"{self._base_url}/api/v1/users/{segment}"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("PATCH", url, headers=headers, json=user_data)
        if response is None:
            return None
        if response.status_code == 200:
            return response.json()
        logger.error(_LOG_API_ERROR, response.status_code, response.text)
        return None

    async def delete_user(self, user_id: str) -> bool:
        segment = _path_segment(user_id)
        if segment is None:
            return False
        url = f"{self._base_url}/api/v1/users/{segment}"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("DELETE", url, headers=headers)
        if response is None:
            return False
        if response.status_code in (200, 204):
            return True
        logger.error(_LOG_API_ERROR, response.status_code, response.text)
        return False

    # -- teams, team permissions, health -------------------------------------------------------

    async def list_teams(self) -> list[dict[str, Any]]:
        url = f"{self._base_url}/api/v1/teams"
        headers = self._get_headers(access_type=StackAuthAccessType.ADMIN)
        response = await self._send("GET", url, headers=headers)
        if response is None:
            return []
        if response.status_code == 200:
            return response.json().get("items", [])
        logger.error(_LOG_API_ERROR, response.status_code, response.text)
        return []

    async def get_team(self, team_id: str) -> dict[str, Any] | None:
        segment = _path_segment(team_id)
        if segment is None:
            return None
        url = f"{self._base_url}/api/v1/teams/{segment}"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("GET", url, headers=headers)
        if response is None:
            return None
        if response.status_code == 200:
            return response.json()
        if response.status_code == 404:
            logger.warning("Team not found: %s", team_id)
            return None
        logger.error(_LOG_API_ERROR, response.status_code, response.text)
        return None

    async def get_team_members(self, team_id: str) -> list[dict[str, Any]]:
        segment = _path_segment(team_id)
        if segment is None:
            return []
        url = f"{self._base_url}/api/v1/teams/{segment}/users"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("GET", url, headers=headers)
        if response is None:
            return []
        if response.status_code == 200:
            return response.json().get("items", [])
        logger.error(_LOG_API_ERROR, response.status_code, response.text)
        return []

    async def add_team_member_permission(
        self, team_id: str, user_id: str, permission_id: str
    ) -> bool:
        url = f"{self._base_url}/api/v1/team-member-permissions"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        body = {"team_id": team_id, "user_id": user_id, "permission_id": permission_id}
        response = await self._send("POST", url, headers=headers, json=body)
        if response is None:
            return False
        if response.status_code in (200, 201):
            return True
        logger.error(
            "Stack Auth add permission failed: %d - %s", response.status_code, response.text
        )
        return False

    async def remove_team_member_permission(
        self, team_id: str, user_id: str, permission_id: str
    ) -> bool:
        url = f"{self._base_url}/api/v1/team-member-permissions"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        params = {"team_id": team_id, "user_id": user_id, "permission_id": permission_id}
        response = await self._send("DELETE", url, headers=headers, params=params)
        if response is None:
            return False
        if response.status_code in (200, 204):
            return True
        logger.error(
            "Stack Auth remove permission failed: %d - %s", response.status_code, response.text
        )
        return False

    async def health_check(self) -> bool:
        try:
            client = await self._get_client()
            response = await client.get(f"{self._base_url}/api/v1", timeout=_HEALTH_CHECK_TIMEOUT)
            return response.status_code < 500
        except httpx.RequestError:
            return False
