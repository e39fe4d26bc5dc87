"""Helpers for the FastAPI integration's tests: header builders, a route-declaring shortcut, and
the fixtures that every FastAPI test package's conftest imports (a clean dependency registry, an
app with the exception handlers, an HTTP client over it)."""

from __future__ import annotations

from collections.abc import AsyncIterator, Callable, Iterator
from contextlib import asynccontextmanager
from typing import Any

import httpx
import pytest
from fastapi import Depends, FastAPI

from korva.fastapi import add_exception_handlers
from korva.fastapi.dependencies import reset_global_state


def native_gateway_lifespan(
    native_url: str, make_gateway: Callable[[Any], Any]
) -> Callable[[FastAPI], Any]:
    """The lifespan of a service process on the native provider of `native_url`: the gateway
    `make_gateway(provider)` is korva's for the app while it serves, closed after."""
    from korva.fastapi import set_iam_gateway
    from korva.providers.native import NativeProvider
    from support.native import native_config

    @asynccontextmanager
    async def lifespan(_app: FastAPI) -> AsyncIterator[None]:
        provider = NativeProvider(native_config(native_url))
        await provider.initialize()
        gateway = make_gateway(provider)
        set_iam_gateway(gateway, default_organization_id="default")
        yield
        await gateway.close()

    return lifespan


# The body korva's exception handlers answer an outage with.
UNAVAILABLE = {"error": "provider_unavailable", "message": "Service temporarily unavailable."}


def assert_outage(response: httpx.Response) -> None:
    """An outage's answer: 503 with korva's fixed body, and no challenge that would make the
    client drop its credential."""
    assert (response.status_code, response.json()) == (503, UNAVAILABLE)
    assert "www-authenticate" not in response.headers


@asynccontextmanager
async def session_and_permission_routes(
    gateway: Any, organization_id: str, permission: str
) -> AsyncIterator[httpx.AsyncClient]:
    """A client of an application on `gateway` (the organization `organization_id` by default)
    with two routes: GET /me, the session's user, and GET /doc, which needs `permission`."""
    from korva.fastapi import get_current_user, require_permission, set_iam_gateway

    app = FastAPI()
    add_exception_handlers(app)
    add_route(app, "/me", get_current_user)
    add_route(app, "/doc", require_permission(permission))
    set_iam_gateway(gateway, default_organization_id=organization_id)
    try:
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            yield client
    finally:
        reset_global_state()


def bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


def add_route(app: FastAPI, path: str, dependency: Callable[..., Any]) -> None:
    """GET `path` runs `dependency` and answers {"value": what it returned, as text or null}."""

    async def endpoint(value: Any = Depends(dependency)) -> dict[str, Any]:
        if value is None:
            return {"value": None}
        return {
            "value": getattr(value, "id", None) or getattr(value, "api_key_id", None) or str(value)
        }

    app.add_api_route(path, endpoint, methods=["GET", "POST"])


@pytest.fixture(autouse=True)
def clean_registry() -> Iterator[None]:
    reset_global_state()
    yield
    reset_global_state()


@pytest.fixture
def app() -> FastAPI:
    app = FastAPI()
    add_exception_handlers(app)
    return app


@pytest.fixture
async def client(app: FastAPI) -> AsyncIterator[httpx.AsyncClient]:
    async with httpx.AsyncClient(
        transport=httpx.ASGITransport(app=app), base_url="http://testserver"
    ) as c:
        yield c
