"""A credential checked once per request.

korva's middleware and REST framework's authentication classes meet the same credential on one
request (a session token, an API key, a delegation token). Whichever checks it first records the answer on Django's
request, or the error the check raised (an outage too), and the other takes that instead of
asking the store again: a second check would double the store's work on every request, and
while the store hangs it would make the client wait out a second timeout before the same 503.
A record answers only for the very credential it was made for.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import Any, TypeVar

__all__ = ["AGENT_CHECK", "check_api_key", "check_once", "check_session"]

T = TypeVar("T")

# The kinds of check recorded, one record each per request.
SESSION_CHECK = "session"
API_KEY_CHECK = "api_key"
AGENT_CHECK = "agent"

_RECORDS = "_korva_checks"


def _http_request(request: Any) -> Any:
    # REST framework's request wraps Django's, which the middleware saw: records live there.
    return getattr(request, "_request", request)


async def check_once(  # noqa: UP047
    request: Any, kind: str, credential: Any, check: Callable[[], Awaitable[T]]
) -> T:
    """What `check()` answers for `credential`, asked at most once per request: a later call for
    the same kind and credential answers what the first found, and raises the error it raised."""
    http = _http_request(request)
    records = http.__dict__.get(_RECORDS)
    if records is None:
        records = {}
        setattr(http, _RECORDS, records)
    found = records.get(kind)
    if found is not None and found[0] == credential:
        _, answer, failure = found
        if failure is not None:
            raise failure
        return answer  # type: ignore[no-any-return]
    try:
        answer = await check()
    except Exception as exc:
        records[kind] = (credential, None, exc)
        raise
    records[kind] = (credential, answer, None)
    return answer


def check_session(request: Any, gateway: Any, token: str, organization_id: str) -> Any:
    """The gateway's session check of the request's token for the organization, made once per
    request (by the authentication middleware or `KORVAAuthentication`, whichever comes first)."""
    return check_once(
        request,
        SESSION_CHECK,
        (token, organization_id),
        lambda: gateway.validate_session(token, organization_id),
    )


def check_api_key(request: Any, provider: Any, key: str) -> Any:
    """The API key provider's check of the request's key, made once per request (by
    `KORVAAPIKeyMiddleware` or `KORVAAPIKeyAuthentication`, whichever comes first)."""
    return check_once(request, API_KEY_CHECK, key, lambda: provider.validate_api_key(key))
