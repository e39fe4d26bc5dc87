"""The HTTP side of the Keycloak client: its pooled HTTP clients, and the helpers every call
shares to name a path, read an error answer and tell a failure from a miss.

One client keeps its connections alive and its TLS context (the CA bundle, loaded once) for all
the calls of one event loop: an HTTP client's connections belong to the loop that opened them,
and korva's synchronous callers run on a loop of their own beside the server's. A client is closed
on its loop as that loop ends, or by `aclose`."""

from __future__ import annotations

import asyncio
import logging
import re
import ssl
import threading
import weakref
from collections.abc import Callable
from typing import Any
from urllib.parse import quote, urlsplit

import httpx

from korva.core.exceptions import ProviderUnavailableError
from korva.providers._answers import error_code
from korva.providers._transport import LoopCloser, transport_failure
from korva.providers.keycloak.config import KeycloakConfig

# Every part of the client logs under the name operators filter its lines on.
logger = logging.getLogger("korva.providers.keycloak.client")

LOG_REQUEST_FAILED = "Keycloak request failed: %s"
LOG_API_ERROR = "Keycloak API error: %d - %s"
CONTENT_TYPE_JSON = "application/json"

_DEFAULT_PORTS = {"http": 80, "https": 443}

# What an admin read answers when it has no body to read (any JSON, null too, is a body).
NO_BODY: Any = object()


def failed(miss: Any, unavailable: str | None) -> Any:
    """The answer of an admin read that failed: `miss`, or ProviderUnavailableError(unavailable)
    for a read whose caller must tell a failure from a miss."""
    if unavailable is not None:
        # Raised without its context: a transport error's text may quote what the server echoed.
        raise ProviderUnavailableError(unavailable) from None
    return miss


def log_request_failed(exc: httpx.RequestError) -> None:
    """Log a request that got no answer by the failure's kind and host, never its text."""
    logger.error(LOG_REQUEST_FAILED, transport_failure(exc))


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


class PerLoop[T]:
    """One value per event loop, made on first use there. A loop that closed or is gone is
    forgotten at the next use: values of short-lived loops do not pile up.

    Loops are held weakly and compared by identity: an id() may come back for a later loop."""

    def __init__(self, make: Callable[[], T]) -> None:
        self._make = make
        self._lock = threading.Lock()
        self._values: dict[int, tuple[weakref.ref[asyncio.AbstractEventLoop], T]] = {}

    def get(self) -> T:
        loop = asyncio.get_running_loop()
        with self._lock:
            for key, (ref, _) in list(self._values.items()):
                held = ref()
                if held is None or held.is_closed():
                    del self._values[key]
            found = self._values.get(id(loop))
            if found is not None and found[0]() is loop:
                return found[1]
            value = self._make()
            self._values[id(loop)] = (weakref.ref(loop), value)
            return value

    def take_all(self) -> list[tuple[asyncio.AbstractEventLoop | None, T]]:
        """Every value with its loop (None once the loop is gone), forgetting them all."""
        with self._lock:
            taken = [(ref(), value) for ref, value in self._values.values()]
            self._values.clear()
        return taken


class _Borrowed:
    """`async with` over a pooled client: the client outlives the block."""

    def __init__(self, client: httpx.AsyncClient) -> None:
        self._client = client

    async def __aenter__(self) -> httpx.AsyncClient:
        return self._client

    async def __aexit__(self, *exc: object) -> None:
        return None


class _LoopClient:
    """The HTTP client of one event loop and what closes it as that loop ends."""

    def __init__(self, client: httpx.AsyncClient) -> None:
        self.client = client
        self.closer = LoopCloser(client)

    async def aclose(self) -> None:
        await self.client.aclose()
        await self.closer.close()


class KeycloakHttp:
    """The settings of one realm and the HTTP clients its requests go through (one per event
    loop, kept until `aclose` or the end of its loop)."""

    def __init__(self, config: KeycloakConfig) -> None:
        self.config = config
        self._tls_lock = threading.Lock()
        self._tls: ssl.SSLContext | None = None
        self._pooled: PerLoop[_LoopClient] = PerLoop(self._new_client)

    def _verify(self) -> ssl.SSLContext | bool:
        """The TLS context of every client, made once: loading the CA bundle costs tens of
        milliseconds of CPU."""
        if not self.config.verify_ssl:
            return False
        with self._tls_lock:
            if self._tls is None:
                self._tls = httpx.create_ssl_context()
            return self._tls

    def _new_client(self) -> _LoopClient:
        return _LoopClient(httpx.AsyncClient(timeout=self.config.timeout, verify=self._verify()))

    def _http(self) -> _Borrowed:
        """The running loop's HTTP client, for `async with` (which leaves it open)."""
        return _Borrowed(self._pooled.get().client)

    async def aclose(self) -> None:
        """Close the HTTP clients: the running loop's at once, another live loop's on that loop;
        one of a loop that is gone is dropped. A later call opens a new one."""
        current = asyncio.get_running_loop()
        for loop, held in self._pooled.take_all():
            if loop is current:
                await held.aclose()
            elif loop is not None and loop.is_running() and not loop.is_closed():
                closing = held.aclose()
                try:
                    asyncio.run_coroutine_threadsafe(closing, loop)
                except RuntimeError:  # the loop closed meanwhile: dropped, as above
                    closing.close()

    @staticmethod
    def _bearer(token: str, json_body: bool = False) -> dict[str, str]:
        headers = {"Authorization": f"Bearer {token}"}
        if json_body:
            headers["Content-Type"] = CONTENT_TYPE_JSON
        return headers

    def has_admin_credentials(self) -> bool:
        """Whether the settings name an administrator: without one no admin call is made."""
        return bool(self.config.admin_username and self.config.admin_password)
