"""The Django project of these tests runs on the session's PostgreSQL database; each test gets
a gateway of its own, registered as a project would register it."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator

import django
import pytest
from support.gateway_fakes import ORG, SECRET, RecordingAuditHandler
from support.memory_provider import MemoryProvider
from support.stackauth_standin import (
    CLIENT_KEY,
    PROJECT_ID,
    SERVER_KEY,
    StackAuthStandIn,
    StackAuthState,
)
from support.standin_http import StandInServer, serve

from korva.core.gateway import AuditConfig, IAMGateway

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "integration.django.project.settings")
# Test modules import Django's models at collection, so the project is set up now; its database
# is pointed at the session's one before the first connection.
django.setup()


@pytest.fixture(scope="session", autouse=True)
def django_project(pg_url: str) -> None:
    from urllib.parse import urlsplit

    from django.conf import settings
    from django.core.management import call_command
    from django.test.utils import setup_test_environment

    url = urlsplit(pg_url)
    settings.DATABASES["default"].update(
        NAME=url.path.lstrip("/"),
        USER=url.username or "postgres",
        PASSWORD=url.password or "",
        HOST=url.hostname or "127.0.0.1",
        PORT=str(url.port or 5432),
    )
    setup_test_environment()
    call_command("migrate", verbosity=0)


@pytest.fixture(autouse=True)
def _fresh_state(django_project: None):
    from django.contrib.auth import get_user_model
    from django.core.cache import cache

    from korva.django.conf import reload_settings
    from korva.django.user_sync import reset_user_synchronizer

    reload_settings()
    reset_user_synchronizer()
    cache.clear()
    get_user_model().objects.all().delete()
    yield
    reload_settings()
    reset_user_synchronizer()


@pytest.fixture(scope="session")
def native_world(pg_url: str, django_project: None):
    """The native provider on a database of its own, built once for the session."""
    from support.django_world import NativeWorld
    from support.native import private_database

    with private_database(pg_url) as url:
        built = NativeWorld(url)
        try:
            yield built
        finally:
            built.close()


@pytest.fixture(scope="session")
def user_first_servers(native_world, pg_url: str):
    """A WSGI and an ASGI worker of the project with a middleware of its own that reads the user
    before korva's middleware runs, and cookie-based sessions, on the native world's database."""
    from .worker import worker

    options = {"settings": "integration.django.project.settings_user_first"}
    with worker("wsgi", pg_url, native_world.database_url, **options) as wsgi:
        with worker("asgi", pg_url, native_world.database_url, **options) as asgi:
            yield {"wsgi": wsgi, "asgi": asgi}


@pytest.fixture
def native(native_world):
    """The native world behind the registered gateway."""
    from korva.django.conf import set_iam_gateway

    set_iam_gateway(native_world.gateway)
    return native_world


@pytest.fixture(params=["memory", "native"])
def world(request, django_project: None):
    """A seeded world behind a registered gateway: in memory, and the native provider."""
    from support.django_world import MemoryWorld

    from korva.django.conf import set_iam_gateway

    if request.param == "memory":
        built = MemoryWorld()
    else:
        built = request.getfixturevalue("native_world")
        built.mark()
    set_iam_gateway(built.gateway)
    yield built


@pytest.fixture
def audit() -> RecordingAuditHandler:
    return RecordingAuditHandler()


@pytest.fixture
def provider() -> MemoryProvider:
    return MemoryProvider()


@pytest.fixture
def gateway(provider: MemoryProvider, audit: RecordingAuditHandler) -> IAMGateway:
    from korva.django.conf import set_iam_gateway

    gw = IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        organization_provider=provider,
        api_key_provider=provider,
        agent_provider=provider,
        audit_config=AuditConfig(handlers=[audit]),
        secret_key=SECRET,
    )
    set_iam_gateway(gw)
    return gw


__all__ = ["ORG"]


@pytest.fixture(scope="session")
def stack_auth_state() -> StackAuthState:
    return StackAuthState()


@pytest.fixture(scope="session")
def stack_auth_server(stack_auth_state: StackAuthState) -> Iterator[StandInServer]:
    yield from serve(StackAuthStandIn(stack_auth_state))


@pytest.fixture
def stack_auth(
    stack_auth_server: StandInServer, stack_auth_state: StackAuthState
) -> tuple[StandInServer, StackAuthState]:
    """The stand-in Stack Auth with no users, teams or recorded requests."""
    stack_auth_server.reset()
    stack_auth_state.reset()
    return stack_auth_server, stack_auth_state


@pytest.fixture
def serve_stack_auth(stack_auth_server: StandInServer) -> Iterator[Callable[..., None]]:
    """Register a gateway over a StackAuthProvider of the stand-in, whose configuration takes the
    changes given; every provider registered is closed after the test."""
    from korva.django.conf import set_iam_gateway
    from korva.django.utils import run_sync
    from korva.providers.stackauth import StackAuthConfig, StackAuthProvider

    providers: list[StackAuthProvider] = []

    def register(**changes: object) -> None:
        config = StackAuthConfig(
            base_url=stack_auth_server.url,
            project_id=PROJECT_ID,
            publishable_client_key=CLIENT_KEY,
            secret_server_key=SERVER_KEY,
        ).model_copy(update=changes)
        providers.append(StackAuthProvider(config))
        set_iam_gateway(IAMGateway.from_fullstack_provider(providers[-1]))

    try:
        yield register
    finally:
        for provider in providers:
            run_sync(provider.close())
