"""REST framework views, and Django views behind korva's middleware, answer a database that
refuses the credential check's statement (here a revoked grant) with 503, as they answer an
unreachable one: not with a 401 that would tell the client its session or key is bad. So does
`KORVARequireAuthenticationMiddleware` in front of a REST framework view."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterator

import pytest
from django.conf import settings
from django.test import override_settings
from support.database_roles import role_without
from support.django_outage import answer as answer_through
from support.native import native_config, native_provider, private_database

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import UserCreateInput
from korva.django import set_iam_gateway
from korva.django.utils import run_sync
from korva.providers.native import NativeProvider

UNAVAILABLE = (503, {"detail": "Service temporarily unavailable."})
DJANGO_UNAVAILABLE = (
    503,
    {"error": "provider_unavailable", "message": "Service temporarily unavailable."},
)


@pytest.fixture
def stored(pg_url: str) -> Iterator[tuple[str, dict[str, dict[str, str]]]]:
    """A private database holding a user's session and an API key: its URL, and the headers
    that present each credential."""

    async def prepare(url: str) -> tuple[str, str]:
        async with native_provider(NativeProvider, url) as owner:
            user = await owner.create_user(UserCreateInput(email="held@example.com"), "default")
            token = (await owner.create_session(user, "default")).access_token
            _, key = await owner.create_api_key(
                "held", organization_id="default", scopes=["report:read"]
            )
            return token, key

    with private_database(pg_url) as url:
        token, key = asyncio.run(prepare(url))
        yield (
            url,
            {
                "session": {"Authorization": f"Bearer {token}", "X-Organization-ID": "default"},
                "api key": {"X-API-Key": key},
            },
        )


@pytest.mark.parametrize(
    ("check", "path", "revoked", "unavailable", "held"),
    [
        # The user holds no "doc:read": signed in, then refused by the view's permission.
        ("session", "/api/documents/", "SELECT ON korva.sessions", UNAVAILABLE, 403),
        ("api key", "/api/reports/", "SELECT ON korva.api_keys", UNAVAILABLE, 200),
        # Views that read what the middleware left: no authentication class takes the credential.
        ("api key", "/api/middleware/key/", "SELECT ON korva.api_keys", UNAVAILABLE, 200),
        ("session", "/api/middleware/session/", "SELECT ON korva.sessions", UNAVAILABLE, 200),
        # Django views: the middleware answers. The key holds "report:read" only.
        ("session", "/doc/intro/", "SELECT ON korva.sessions", DJANGO_UNAVAILABLE, 403),
        ("api key", "/keyed-view/", "SELECT ON korva.api_keys", DJANGO_UNAVAILABLE, 403),
    ],
)
@pytest.mark.parametrize("server", ["wsgi", "asgi"])
def test_a_refused_statement_answers_503(stored, server, check, path, revoked, unavailable, held):
    url, headers = stored
    answer = _answers(server, url, path, headers[check])
    with role_without(url, revoked):
        assert answer() == unavailable
    # The same credential, once the grant is back.
    assert answer()[0] == held


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize("path", ["/api/documents/", "/api/middleware/session/"])
def test_behind_the_guard_a_refused_statement_answers_503(stored, server, path):
    """`KORVARequireAuthenticationMiddleware` in front of a REST framework view, which the
    session's middleware lets on to answer the outage itself."""
    url, headers = stored
    guarded = [*settings.MIDDLEWARE, "korva.django.middleware.KORVARequireAuthenticationMiddleware"]
    answer = _answers(server, url, path, headers["session"])
    with override_settings(MIDDLEWARE=guarded, KORVA={"AUTH_EXEMPT_PATHS": ["/health/"]}):
        with role_without(url, "SELECT ON korva.sessions"):
            assert answer() == DJANGO_UNAVAILABLE
        # Signed in once the grant is back: the view's own answer (the user lacks "doc:read").
        assert answer()[0] == (403 if path == "/api/documents/" else 200)


def _answers(
    server: str, url: str, path: str, headers: dict[str, str]
) -> Callable[[], tuple[int, object]]:
    """A call that answers `path` for the credential of `headers` through the WSGI or the ASGI
    handler, with a provider made for the call (so that its connections open under the
    database's role of the moment)."""

    def answer() -> tuple[int, object]:
        provider = NativeProvider(
            native_config(url, auto_create_tables=False, enable_audit_log=False)
        )
        set_iam_gateway(
            IAMGateway(user_store=provider, session_provider=provider, api_key_provider=provider)
        )
        try:
            response = answer_through(server, path, headers)
            return response.status_code, response.json()
        finally:
            run_sync(provider.close())

    return answer
