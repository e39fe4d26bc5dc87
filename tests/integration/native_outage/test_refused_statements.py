"""A database that refuses the request path's statement (here a revoked grant) is an unavailable
store, as an unreachable one is: the provider and the gateway raise `ProviderUnavailableError`,
and a route answers a server error, never the 401 that would send a signed-in client to sign in
again. The server stays reachable throughout."""

from __future__ import annotations

import logging
import os
import time
from collections.abc import AsyncIterator
from typing import Any

import httpx
import pytest
from fastapi import FastAPI
from support.database_roles import role_without
from support.fastapi_support import add_route
from support.native import native_provider, private_database

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.inputs import UserCreateInput
from korva.fastapi import (
    add_exception_handlers,
    get_api_key_identity,
    get_current_user,
    set_iam_gateway,
)
from korva.fastapi.dependencies import reset_global_state
from korva.providers.native import NativeProvider
from korva.providers.native._db_errors import sqlstate_of
from korva.providers.native.dpop_store import PostgreSQLDPoPStore

INSUFFICIENT_PRIVILEGE = "42501"
# The schema is there already; the limited role could not bring it up to date.
LIMITED = {"auto_create_tables": False, "enable_audit_log": False}


class OwnUserLookup(NativeProvider):
    """Looks the session's user up its own way, so the session row is read through SQLAlchemy
    rather than on the driver."""

    async def _lookup_session_user(self, user_id: str, organization_id: str) -> Any:
        return await self.get_user_by_id(user_id, organization_id)


# What each check reads, the privilege taken away, and what the store then says.
CHECKS = {
    "session": ("SELECT ON korva.sessions", "Session store unavailable"),
    "api key": ("SELECT ON korva.api_keys", "API key store unavailable"),
}


@pytest.fixture
async def stored(pg_url) -> AsyncIterator[tuple[str, str, str]]:
    """A private database holding a user's session and an API key: (url, token, key)."""
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url) as owner:
            user = await owner.create_user(UserCreateInput(email="held@example.com"), "default")
            token = (await owner.create_session(user, "default")).access_token
            _, key = await owner.create_api_key("held", organization_id="default")
        yield url, token, key


async def _served(app: FastAPI, headers: dict[str, str]) -> httpx.Response:
    # An exception that escaped the application would be raised here.
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        return await client.get("/check", headers=headers)


def _paths(check: str, provider: Any, token: str, key: str) -> tuple[list[Any], Any, dict]:
    """The provider's and the gateway's call (as functions), the route's dependency and the
    request's headers for `check`."""
    gateway = IAMGateway(user_store=provider, session_provider=provider, api_key_provider=provider)
    set_iam_gateway(gateway, default_organization_id="default")
    if check == "session":
        calls = [
            lambda: provider.validate_session(token, "default"),
            lambda: gateway.validate_session(token, "default"),
        ]
        return calls, get_current_user, {"Authorization": f"Bearer {token}"}
    calls = [
        lambda: provider.validate_api_key(key),
        lambda: gateway.validate_api_key_with_proof(
            key, http_method="GET", http_uri="http://test/check"
        ),
    ]
    return calls, get_api_key_identity, {"X-API-Key": key}


@pytest.mark.parametrize(
    ("check", "provider_class"),
    [("session", NativeProvider), ("session", OwnUserLookup), ("api key", NativeProvider)],
    ids=["session", "session-sqlalchemy", "api-key"],
)
async def test_a_refused_statement_is_an_unavailable_store(stored, check, provider_class, caplog):
    url, token, key = stored
    revoked, message = CHECKS[check]
    app = FastAPI()
    add_exception_handlers(app)
    caplog.set_level(logging.INFO)
    try:
        with role_without(url, revoked):
            async with native_provider(provider_class, url, **LIMITED) as provider:
                calls, dependency, headers = _paths(check, provider, token, key)
                add_route(app, "/check", dependency)
                for call in calls:
                    with pytest.raises(ProviderUnavailableError) as raised:
                        await call()
                    assert str(raised.value) == message
                    assert sqlstate_of(raised.value.__cause__) == INSUFFICIENT_PRIVILEGE
                refused = await _served(app, headers)
        # The same credential, once the grant is back.
        async with native_provider(provider_class, url, **LIMITED) as provider:
            _paths(check, provider, token, key)
            held = await _served(app, headers)
    finally:
        reset_global_state()
    # FastAPI's answer to an unavailable store, as to an outage: 503, no challenge.
    assert (refused.status_code, refused.json()) == (
        503,
        {"error": "provider_unavailable", "message": "Service temporarily unavailable."},
    )
    assert "www-authenticate" not in refused.headers
    assert held.status_code == 200
    logged = [r for r in caplog.records if r.levelno >= logging.ERROR and message in r.getMessage()]
    assert logged and all(f"sqlstate={INSUFFICIENT_PRIVILEGE}" in r.getMessage() for r in logged)
    assert not [m for m in caplog.messages if "invalid or revoked" in m]
    for record in caplog.records:
        shown = record.getMessage() + str(record.exc_info or "")
        assert token not in shown and key not in shown


async def test_a_refused_replay_record_is_an_unavailable_store(stored):
    # Not knowing whether a proof was seen lets it neither pass nor fail as a replay.
    url, _, _ = stored
    with role_without(url, "INSERT ON korva.dpop_replay"):
        async with native_provider(NativeProvider, url, **LIMITED) as provider:
            store = PostgreSQLDPoPStore(provider)
            try:
                with pytest.raises(ProviderUnavailableError) as raised:
                    await store.add(os.urandom(32), time.time() + 60)
            finally:
                await store.close()
    assert str(raised.value) == "DPoP replay store unavailable"
    assert sqlstate_of(raised.value.__cause__) == INSUFFICIENT_PRIVILEGE
