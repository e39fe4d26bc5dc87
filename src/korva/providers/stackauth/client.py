"""Asynchronous HTTP client of the Stack Auth REST interface.

One pooled httpx client per event loop (kept alive between calls, closed with the provider or on
its loop as that loop ends),
retries with exponential back-off on 502/503/504 and transport errors (a POST only while it never
reached the server) within one deadline of the configured timeout per request (a timed-out
attempt is not retried), and the access-type headers.

The provider uses the endpoints that tell an answer from an outage: the `find_*` reads and the
writes `create_user_or_raise`, `change_user`, `remove_user`, `grant_team_member_permission` and
`revoke_team_member_permission`. An answer in which Stack Auth judged what it was asked (an access
token it refuses, 401 or 403; nothing of that id, 404; a value it refuses, 400; a conflict, 409) is
their "no": None, an empty list or page, False. Anything else (no connection, a timeout, an answer
lost, a 5xx, a 429, a 401 or 403 to korva's own key, any other status, a success whose body is not
the JSON expected) raises `ProviderUnavailableError`: nothing was judged. The older endpoints
(`get_*`, `list_*`, `create_user`, `update_user`, `delete_user`, `add_team_member_permission`,
`remove_team_member_permission`) answer that "no" for every failure, logged.

An error answer is logged by its status and Stack Auth's error code, never its body, which may
echo the request's access token or key.
"""

from __future__ import annotations

import asyncio
import logging
import re
import time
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
from korva.providers._answers import UNDECODABLE, error_code
from korva.providers._transport import LoopCloser, transport_failure
from korva.providers.stackauth._pages import Deadline, answered, listing_ends, next_cursor, walk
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

# Statuses in which Stack Auth judged what it was asked: a value it refuses, nothing of that id, a
# conflict. To a request made with the caller's access token, 401 and 403 refuse that token; to
# one made with korva's own key they refuse the key, and nothing was asked.
_JUDGED = frozenset({400, 404, 409})
_TOKEN_JUDGED = _JUDGED | {401, 403}

# What Stack Auth names its errors with ("USER_NOT_FOUND"): the one part of an error answer that
# goes to the log.
_ERROR_CODE = re.compile(r"[A-Z][A-Z0-9_]{0,63}")
# An access token travels in a header: visible ASCII, as every Stack Auth token is.
_TOKEN_TEXT = re.compile(r"[\x21-\x7e]+")

_TOKEN_CHECK_FAILED = "Stack Auth could not be asked to check the access token"
_TEAM_PERMISSIONS_FAILED = "Stack Auth could not be asked for the user's team permissions"
_USER_LOOKUP_FAILED = "Stack Auth could not be asked for the user"
_USERS_LOOKUP_FAILED = "Stack Auth could not be asked for the users"
_USER_UPDATE_FAILED = "Stack Auth could not be asked to update the user"
_USER_DELETE_FAILED = "Stack Auth could not be asked to delete the user"
_TEAMS_LOOKUP_FAILED = "Stack Auth could not be asked for the teams"
_TEAM_LOOKUP_FAILED = "Stack Auth could not be asked for the team"
_MEMBERS_LOOKUP_FAILED = "Stack Auth could not be asked for the team's members"
_GRANT_FAILED = "Stack Auth could not be asked to grant the team permission"
_REVOKE_FAILED = "Stack Auth could not be asked to revoke the team permission"
_CREATE_UNREACHABLE = "Stack Auth could not be reached to create the user"
_CREATE_UNREADABLE = "Stack Auth answered the creation of the user with no user"

# Back-off waits and the clock of a request's deadline go through these names so that tests can
# shorten the waits and drive the clock.
_sleep = asyncio.sleep
_now = time.monotonic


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


def _sendable_token(token: str) -> bool:
    """Whether `token` can be sent as it is. No other text can be a Stack Auth access token, and
    the HTTP client refuses a header holding it (an exception, not an answer)."""
    return isinstance(token, str) and _TOKEN_TEXT.fullmatch(token) is not None


def _error_code(response: httpx.Response) -> str:
    """Stack Auth's code of an error answer, from its header or its JSON body."""
    return error_code(
        response.headers.get("x-stack-known-error"), response.json, "code", _ERROR_CODE
    )


def _failed(miss: Any, unavailable: str | None) -> Any:
    """`miss`, or ProviderUnavailableError(unavailable) for a caller that must tell a failure
    from a "no"."""
    if unavailable is not None:
        raise ProviderUnavailableError(unavailable)
    return miss


def _unjudged(
    response: httpx.Response, miss: Any, unavailable: str | None, template: str = _LOG_API_ERROR
) -> Any:
    """The answer to an unexpected status, logged: `miss` when Stack Auth judged the request
    (or for a caller that takes every failure for a "no"), else ProviderUnavailableError."""
    logger.error(template, response.status_code, _error_code(response))
    if response.status_code in _JUDGED:
        return miss
    return _failed(miss, unavailable)


def _json_object(response: httpx.Response, unavailable: str | None, what: str) -> Any:
    """The body of a success answer. For a caller that must tell a failure from a "no", a body
    that is no JSON object is an outage; for the others it is decoded as it is (one that is not
    JSON raises its decoding error)."""
    if unavailable is None:
        return response.json()
    try:
        body = response.json()
    except UNDECODABLE:
        body = None
    if not isinstance(body, dict):
        logger.error("Stack Auth answered %s with no JSON object", what)
        raise ProviderUnavailableError(unavailable)
    return body


def _items(response: httpx.Response, unavailable: str | None, what: str) -> Any:
    """The `items` of a listing's success answer (none when absent), as `_json_object` reads
    the body; for a caller that must tell a failure from a "no", items that are no list of
    objects are an outage."""
    return _items_of(_json_object(response, unavailable, what), unavailable, what)


def _items_of(page: Any, unavailable: str | None, what: str) -> Any:
    items = page.get("items", [])
    if unavailable is not None and not (
        isinstance(items, list) and all(isinstance(item, dict) for item in items)
    ):
        logger.error("Stack Auth answered %s with no list of items", what)
        raise ProviderUnavailableError(unavailable)
    return items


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
        # Closes the pooled client on its loop as that loop ends.
        self._closer: LoopCloser | None = None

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
        await self._end_closer(loop)
        client = httpx.AsyncClient(
            timeout=self.config.timeout,
            limits=httpx.Limits(
                max_keepalive_connections=20, max_connections=100, keepalive_expiry=30.0
            ),
        )
        self._client = client
        self._client_loop = weakref.ref(loop) if loop is not None else None
        self._closer = LoopCloser(client) if loop is not None else None
        return client

    async def _end_closer(self, loop: asyncio.AbstractEventLoop | None) -> None:
        # Ended here on its own loop; another loop's is dropped, and that loop finalizes it.
        closer, self._closer = self._closer, None
        if closer is not None and self._bound_to(loop):
            await closer.close()

    async def close(self) -> None:
        if self._client is not None and not self._client.is_closed:
            await self._client.aclose()
            self._client = None
        await self._end_closer(_current_loop())

    async def _request_with_retry(
        self, method: str, url: str, headers: dict[str, str], **kwargs: Any
    ) -> httpx.Response:
        """The answer to a request, tried again after a 502-504 or a transport failure with
        back-off, all within one deadline of the configured timeout: each attempt waits at most
        what remains of it, a timed-out attempt is not made again (the server took the request
        and kept it), and no retry starts whose back-off would end past it. A hung server thus
        costs one timeout, not one per attempt."""
        client = await self._get_client()
        # A page of a listing ends by the listing's deadline too.
        deadline = min(_now() + self.config.timeout, listing_ends())
        # A POST creates; it is resent only when it never reached the server.
        resend_after_answer = method.upper() != "POST"
        for attempt in range(self._max_retries + 1):
            wait = DEFAULT_RETRY_BACKOFF_FACTOR * (2**attempt)
            try:
                response = await client.request(
                    method, url, headers=headers, timeout=max(deadline - _now(), 0.0), **kwargs
                )
            except httpx.RequestError as exc:
                can_retry = attempt < self._max_retries and _now() + wait < deadline
                if (
                    isinstance(exc, httpx.TimeoutException)
                    or not can_retry
                    or (not resend_after_answer and not isinstance(exc, _NOT_SENT_ERRORS))
                ):
                    raise
                logger.warning(
                    "Retrying request due to error: %s (attempt %d/%d)",
                    transport_failure(exc),
                    attempt + 1,
                    self._max_retries,
                )
                await _sleep(wait)
                continue
            can_retry = attempt < self._max_retries and _now() + wait < deadline
            if response.status_code in RETRYABLE_STATUS_CODES and can_retry and resend_after_answer:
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
        when it could not be had (no connection, a timeout, an answer lost)."""
        try:
            return await self._request_with_retry(method, url, headers=headers, **kwargs)
        except httpx.RequestError as exc:
            logger.error(_LOG_REQUEST_FAILED, transport_failure(exc))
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
        return await self._current_user(access_token, None)

    async def find_current_user(self, access_token: str) -> dict[str, Any] | None:
        """The user that owns `access_token`; None when Stack Auth refuses the token (401, 403,
        or 400, 404, 409) or the text cannot be a token (empty, or not visible ASCII: nothing is
        sent). ProviderUnavailableError when Stack Auth could not be asked: no connection, a
        timeout, a 5xx, a 429 or any other status, an answer that is no JSON object."""
        return await self._current_user(access_token, _TOKEN_CHECK_FAILED)

    async def _current_user(
        self, access_token: str, unavailable: str | None
    ) -> dict[str, Any] | None:
        if not _sendable_token(access_token):
            return None
        url = f"{self._base_url}/api/v1/users/me"
        headers = self._get_headers(
            access_token=access_token, access_type=StackAuthAccessType.CLIENT
        )
        response = await self._send("GET", url, headers=headers)
        if response is None:
            return _failed(None, unavailable)
        if response.status_code == 200:
            return _json_object(response, unavailable, "a token check")
        if response.status_code in _TOKEN_JUDGED:
            logger.warning("Token validation failed: %d", response.status_code)
            return None
        return _unjudged(response, None, unavailable)

    async def get_user_team_permissions(self, access_token: str) -> list[dict[str, Any]]:
        return await self._user_team_permissions(access_token, None)

    async def find_user_team_permissions(self, access_token: str) -> list[dict[str, Any]]:
        """The team permissions of the user that owns `access_token`; none when Stack Auth
        refuses the token (as `find_current_user`). ProviderUnavailableError when Stack Auth
        could not be asked, as for `find_current_user`."""
        return await self._user_team_permissions(access_token, _TEAM_PERMISSIONS_FAILED)

    async def _user_team_permissions(
        self, access_token: str, unavailable: str | None
    ) -> list[dict[str, Any]]:
        if not _sendable_token(access_token):
            return []
        url = f"{self._base_url}/api/v1/team-permissions?user_id=me"
        headers = self._get_headers(
            access_token=access_token, access_type=StackAuthAccessType.CLIENT
        )
        response = await self._send("GET", url, headers=headers)
        if response is None:
            return _failed([], unavailable)
        if response.status_code == 200:
            return _items(response, unavailable, "a team permission listing")
        if unavailable is not None and response.status_code not in _TOKEN_JUDGED:
            return _unjudged(response, [], unavailable)
        logger.warning("Failed to get team permissions: %d", response.status_code)
        return []

    async def get_user_by_id(self, user_id: str) -> dict[str, Any] | None:
        return await self._user_by_id(user_id, None)

    async def find_user_by_id(self, user_id: str) -> dict[str, Any] | None:
        """The user of `user_id`; None when Stack Auth has none (404, or 400, 409) or the id
        names no resource (nothing is sent). ProviderUnavailableError when Stack Auth could not
        be asked: no connection, a timeout, a 5xx, a 429, a 401 or 403 to korva's key, any other
        status, an answer that is no JSON object."""
        return await self._user_by_id(user_id, _USER_LOOKUP_FAILED)

    async def _user_by_id(self, user_id: str, unavailable: str | None) -> dict[str, Any] | None:
        segment = _path_segment(user_id)
        if segment is None:
            return None
        url = f"{self._base_url}/api/v1/users/{segment}"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("GET", url, headers=headers)
        if response is None:
            return _failed(None, unavailable)
        if response.status_code == 200:
            return _json_object(response, unavailable, "a user read")
        if response.status_code == 404:
            logger.warning("User not found: %s", user_id)
            return None
        return _unjudged(response, None, unavailable)

    async def list_users(
        self,
        team_id: str | None = None,
        limit: int = 100,
        cursor: str | None = None,
        email: str | None = None,
    ) -> dict[str, Any]:
        return await self._users(team_id, limit, cursor, email, None)

    async def find_users(
        self,
        team_id: str | None = None,
        limit: int = 100,
        cursor: str | None = None,
        email: str | None = None,
    ) -> dict[str, Any]:
        """One page of users, as `list_users`; the empty page when Stack Auth judged the
        request (404: no such team, 400, 409). ProviderUnavailableError when Stack Auth could
        not be asked, as for `find_user_by_id`, or answered no list of users."""
        return await self._users(team_id, limit, cursor, email, _USERS_LOOKUP_FAILED)

    async def _users(
        self,
        team_id: str | None,
        limit: int,
        cursor: str | None,
        email: str | None,
        unavailable: str | None,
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
            return _failed({"items": [], "pagination": {}}, unavailable)
        if response.status_code == 200:
            page = _json_object(response, unavailable, "a user listing")
            if unavailable is not None:
                _items_of(page, unavailable, "a user listing")
            return page
        return _unjudged(response, {"items": [], "pagination": {}}, unavailable)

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
        `ProviderError` for the values refused (400, 404), `ProviderUnavailableError` for any
        other failure (a 5xx, a 429, a 401 or 403 to korva's key, a server that could not be
        reached, an answer lost or that is no user): the user may have been created then."""
        url = f"{self._base_url}/api/v1/users"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("POST", url, headers=headers, json=user_data)
        if response is None:
            raise ProviderUnavailableError(_CREATE_UNREACHABLE)
        status = response.status_code
        if status in (200, 201):
            return _json_object(response, _CREATE_UNREADABLE, "the creation of a user")
        logger.error(_LOG_API_ERROR, status, _error_code(response))
        if status == 409:
            email = user_data.get("primaryEmail")
            raise UserAlreadyExistsError(
                f"User with email {email} already exists" if email else "User already exists"
            )
        if status in _JUDGED:
            raise ProviderError(f"Stack Auth refused to create the user: HTTP {status}")
        raise ProviderUnavailableError(f"Stack Auth failed to create the user: HTTP {status}")

    async def update_user(
        self, user_id: str, user_data: StackAuthUserUpdateRequest | dict[str, Any]
    ) -> dict[str, Any] | None:
        return await self._update_user(user_id, user_data, None)

    async def change_user(
        self, user_id: str, user_data: StackAuthUserUpdateRequest | dict[str, Any]
    ) -> dict[str, Any] | None:
        """The updated user; None when Stack Auth has no such user (404) or refuses the values
        (400, 409). ProviderUnavailableError when Stack Auth could not be asked, as for
        `find_user_by_id`: the update may have been made or not."""
        return await self._update_user(user_id, user_data, _USER_UPDATE_FAILED)

    async def _update_user(
        self,
        user_id: str,
        user_data: StackAuthUserUpdateRequest | dict[str, Any],
        unavailable: str | None,
    ) -> dict[str, Any] | None:
        segment = _path_segment(user_id)
        if segment is None:
            return None
        url = f"{self._base_url}/api/v1/users/{segment}"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("PATCH", url, headers=headers, json=user_data)
        if response is None:
            return _failed(None, unavailable)
        if response.status_code == 200:
            return _json_object(response, unavailable, "a user update")
        return _unjudged(response, None, unavailable)

    async def delete_user(self, user_id: str) -> bool:
        return await self._delete_user(user_id, None)

    async def remove_user(self, user_id: str) -> bool:
        """True once Stack Auth deleted the user; False when it has no such user (404) or
        refuses (400, 409). ProviderUnavailableError when Stack Auth could not be asked, as for
        `find_user_by_id`: the user may have been deleted or not."""
        return await self._delete_user(user_id, _USER_DELETE_FAILED)

    async def _delete_user(self, user_id: str, unavailable: str | None) -> bool:
        segment = _path_segment(user_id)
        if segment is None:
            return False
        url = f"{self._base_url}/api/v1/users/{segment}"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("DELETE", url, headers=headers)
        if response is None:
            return bool(_failed(False, unavailable))
        if response.status_code in (200, 204):
            return True
        return bool(_unjudged(response, False, unavailable))

    # -- teams, team permissions, health -------------------------------------------------------

    async def list_teams(self) -> list[dict[str, Any]]:
        return await answered([], self._teams(None, None))

    async def find_teams(self, user_id: str | None = None) -> list[dict[str, Any]]:
        """The project's teams, asked with korva's admin key; with `user_id`, the teams that
        user is a member of (`user_id=`), asked with its server key. Every page of the listing;
        none when Stack Auth judged the request (404, 400, 409). ProviderUnavailableError when
        Stack Auth could not be asked, as for `find_user_by_id` (a 401 or 403 to korva's key,
        or to none configured, too), or answered no list of teams."""
        return await self._teams(user_id, _TEAMS_LOOKUP_FAILED)

    async def _teams(self, user_id: str | None, unavailable: str | None) -> list[dict[str, Any]]:
        url = f"{self._base_url}/api/v1/teams"
        access = StackAuthAccessType.ADMIN if user_id is None else StackAuthAccessType.SERVER
        query = {} if user_id is None else {"user_id": user_id}
        what = "a team listing"
        return await self._listing(url, access, query, what, unavailable, _TEAMS_LOOKUP_FAILED)

    async def _listing(
        self,
        url: str,
        access: StackAuthAccessType,
        query: dict[str, str],
        what: str,
        unavailable: str | None,
        unfollowable: str,
    ) -> list[dict[str, Any]]:
        """Every item of a listing that takes no page size: its first answer, and the pages
        after it when the answer hands out a cursor (one korva cannot follow raises
        ProviderUnavailableError with `unfollowable`)."""
        headers = self._get_headers(access_type=access)

        async def fetch(cursor: str | None, _size: int) -> tuple[list[dict[str, Any]], Any]:
            params = query if cursor is None else {**query, "cursor": cursor}
            response = await self._send("GET", url, headers=headers, params=params or None)
            if response is None:
                return _failed([], unavailable), None
            if response.status_code != 200:
                return _unjudged(response, [], unavailable), None
            page = _json_object(response, unavailable, what)
            items = _items_of(page, unavailable, what)
            return items, next_cursor(page, unfollowable, what)

        return await walk(fetch, None, unfollowable, what, self.deadline())

    def deadline(self) -> Deadline:
        """The deadline of a call that reads a listing: one timeout from now."""
        return Deadline(_now, _now() + self.config.timeout)

    async def get_team(self, team_id: str) -> dict[str, Any] | None:
        return await self._team(team_id, None)

    async def find_team(self, team_id: str) -> dict[str, Any] | None:
        """The team of `team_id`; None when Stack Auth has none (404, or 400, 409) or the id
        names no resource. ProviderUnavailableError when Stack Auth could not be asked, as for
        `find_user_by_id`."""
        return await self._team(team_id, _TEAM_LOOKUP_FAILED)

    async def _team(self, team_id: str, unavailable: str | None) -> dict[str, Any] | None:
        segment = _path_segment(team_id)
        if segment is None:
            return None
        url = f"{self._base_url}/api/v1/teams/{segment}"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        response = await self._send("GET", url, headers=headers)
        if response is None:
            return _failed(None, unavailable)
        if response.status_code == 200:
            return _json_object(response, unavailable, "a team read")
        if response.status_code == 404:
            logger.warning("Team not found: %s", team_id)
            return None
        return _unjudged(response, None, unavailable)

    async def get_team_members(self, team_id: str) -> list[dict[str, Any]]:
        return await answered([], self._team_members(team_id, None))

    async def find_team_members(self, team_id: str) -> list[dict[str, Any]]:
        """The members of the team of `team_id`, every page of the listing; none when Stack
        Auth has no such team (404, or 400, 409) or the id names no resource.
        ProviderUnavailableError when Stack Auth could not be asked, as for `find_user_by_id`,
        or answered no list of users."""
        return await self._team_members(team_id, _MEMBERS_LOOKUP_FAILED)

    async def _team_members(self, team_id: str, unavailable: str | None) -> list[dict[str, Any]]:
        segment = _path_segment(team_id)
        if segment is None:
            return []
        url = f"{self._base_url}/api/v1/teams/{segment}/users"
        access = StackAuthAccessType.SERVER
        what = "a team member listing"
        return await self._listing(url, access, {}, what, unavailable, _MEMBERS_LOOKUP_FAILED)

    async def add_team_member_permission(
        self, team_id: str, user_id: str, permission_id: str
    ) -> bool:
        return await self._grant(team_id, user_id, permission_id, None)

    async def grant_team_member_permission(
        self, team_id: str, user_id: str, permission_id: str
    ) -> bool:
        """True once Stack Auth granted the permission (200, 201); False when it refused (404:
        no such team or member, 400, 409). ProviderUnavailableError for any other failure, as
        for `find_user_by_id`: once the request may have arrived (an answer lost, a 5xx), the
        permission may have been granted or not; it is not sent again."""
        return await self._grant(team_id, user_id, permission_id, _GRANT_FAILED)

    async def _grant(
        self, team_id: str, user_id: str, permission_id: str, unavailable: str | None
    ) -> bool:
        url = f"{self._base_url}/api/v1/team-member-permissions"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        body = {"team_id": team_id, "user_id": user_id, "permission_id": permission_id}
        response = await self._send("POST", url, headers=headers, json=body)
        if response is None:
            return bool(_failed(False, unavailable))
        if response.status_code in (200, 201):
            return True
        return bool(
            _unjudged(
                response, False, unavailable, template="Stack Auth add permission failed: %d - %s"
            )
        )

    async def remove_team_member_permission(
        self, team_id: str, user_id: str, permission_id: str
    ) -> bool:
        return await self._revoke(team_id, user_id, permission_id, None)

    async def revoke_team_member_permission(
        self, team_id: str, user_id: str, permission_id: str
    ) -> bool:
        """True once Stack Auth revoked the permission (200, 204); False when it refused (404,
        400, 409). ProviderUnavailableError for any other failure, as for `find_user_by_id`:
        the permission may have been revoked or not."""
        return await self._revoke(team_id, user_id, permission_id, _REVOKE_FAILED)

    async def _revoke(
        self, team_id: str, user_id: str, permission_id: str, unavailable: str | None
    ) -> bool:
        url = f"{self._base_url}/api/v1/team-member-permissions"
        headers = self._get_headers(access_type=StackAuthAccessType.SERVER)
        params = {"team_id": team_id, "user_id": user_id, "permission_id": permission_id}
        response = await self._send("DELETE", url, headers=headers, params=params)
        if response is None:
            return bool(_failed(False, unavailable))
        if response.status_code in (200, 204):
            return True
        return bool(
            _unjudged(
                response,
                False,
                unavailable,
                template="Stack Auth remove permission failed: %d - %s",
            )
        )

    async def health_check(self) -> bool:
        try:
            client = await self._get_client()
            response = await client.get(f"{self._base_url}/api/v1", timeout=_HEALTH_CHECK_TIMEOUT)
            return response.status_code < 500
        except httpx.RequestError:
            return False
