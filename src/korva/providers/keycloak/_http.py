"""The HTTP side of the Keycloak client: the requests' settings, and the helpers every call
shares to name a path, read an error answer and tell a failure from a miss."""

from __future__ import annotations

import logging
import re
from typing import Any
from urllib.parse import quote, urlsplit

import httpx

from korva.core.exceptions import ProviderUnavailableError
from korva.providers._answers import UNDECODABLE, error_code
from korva.providers.keycloak.config import KeycloakConfig

# Every part of the client logs under the name operators filter its lines on.
logger = logging.getLogger("korva.providers.keycloak.client")

LOG_REQUEST_FAILED = "Keycloak request failed: %s"
LOG_API_ERROR = "Keycloak API error: %d - %s"
CONTENT_TYPE_JSON = "application/json"

_DEFAULT_PORTS = {"http": 80, "https": 443}

# What an admin read answers when it has no body to read (any JSON, null too, is a body).
NO_BODY: Any = object()


def access_token_of(response: httpx.Response) -> str | None:
    try:
        body = response.json()
    except UNDECODABLE:
        return None
    token = body.get("access_token") if isinstance(body, dict) else None
    return token if isinstance(token, str) and token else None


def failed(miss: Any, unavailable: str | None) -> Any:
    """The answer of an admin read that failed: `miss`, or ProviderUnavailableError(unavailable)
    for a read whose caller must tell a failure from a miss."""
    if unavailable is not None:
        raise ProviderUnavailableError(unavailable)
    return miss


def list_of_objects(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(item, dict) for item in value)


def path_segment(value: str) -> str | None:
    """`value` as one encoded path segment, or None for a value that cannot name one.

    Caller-supplied identifiers go into admin paths; unescaped, "../clients" or "x/y" would steer
    the admin token to another endpoint (httpx folds dot segments)."""
    text = str(value)
    if text in ("", ".", ".."):
        return None
    return quote(text, safe="")


def origin(url: str) -> tuple[str, str, int | None]:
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


def error_code_of(response: httpx.Response) -> str:
    """Keycloak's code of an error answer, from its JSON body's `error`."""
    return error_code(None, response.json, "error", _ERROR_CODE)


class KeycloakHttp:
    """The settings of one realm and the HTTP requests made to it."""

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
            headers["Content-Type"] = CONTENT_TYPE_JSON
        return headers

    def has_admin_credentials(self) -> bool:
        """Whether the settings name an administrator: without one no admin call is made."""
        return bool(self.config.admin_username and self.config.admin_password)
