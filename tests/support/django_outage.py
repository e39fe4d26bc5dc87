"""An identity store that does not answer, behind a registered gateway, and credentials of
each kind to present to it: the Django integration's outage tests.

The native provider serves every role on a database nobody listens for, so each check of a
credential fails as an outage (`ProviderUnavailableError`) at once. Every credential is built
when the test runs.
"""

from __future__ import annotations

import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from datetime import UTC, datetime, timedelta

from korva.core.delegation_utils import encode_delegation_jwt
from korva.core.gateway import IAMGateway
from korva.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    PrincipalType,
)
from korva.django import set_iam_gateway
from korva.django.utils import run_sync
from korva.providers.native import NativeProvider
from korva.providers.native.utils import create_access_token
from support.native import TEST_SECRET_KEY, native_config, unreachable_database_url


@contextmanager
def unreachable_gateway() -> Iterator[None]:
    """The native provider, in every role, on a database nobody listens for, registered."""
    provider = NativeProvider(
        native_config(unreachable_database_url(), auto_create_tables=False, pool_timeout=2)
    )
    set_iam_gateway(
        IAMGateway(
            user_store=provider,
            session_provider=provider,
            api_key_provider=provider,
            agent_provider=provider,
        )
    )
    try:
        yield
    finally:
        run_sync(provider.close())


def session_headers() -> dict[str, str]:
    """A well-formed session token whose session row only the store could confirm."""
    claims = {"sub": "u-1", "jti": str(uuid.uuid4()), "org_id": "default", "type": "access"}
    token = create_access_token(claims, TEST_SECRET_KEY)
    return {"Authorization": f"Bearer {token}", "X-Organization-ID": "default"}


def api_key_headers() -> dict[str, str]:
    """A well-formed API key that only the store could confirm."""
    return {"X-API-Key": "korva_" + "k" * 43}


def delegation_headers() -> dict[str, str]:
    """A delegation token with a good signature whose agent only the store could confirm."""
    now = datetime.now(UTC)
    scope = DelegationScope(scopes=["mail:read"])
    links = [
        DelegationLink(principal_id=who, principal_type=kind, delegated_at=now, scope=scope)
        for who, kind in (("u-1", PrincipalType.USER), ("agent:default:bot", PrincipalType.AGENT))
    ]
    token = encode_delegation_jwt(
        DelegationChain(links=links, task_id="t"),
        scope,
        "t",
        "outage",
        "standard",
        "agent:default:bot",
        TEST_SECRET_KEY,
        now + timedelta(minutes=5),
    )
    return {"X-Delegation-Token": token}


def answer(server: str, path: str, headers: dict[str, str]):  # noqa: ANN201
    """The answer through the WSGI handler (the middleware's synchronous path) or the ASGI
    handler (its asynchronous path)."""
    from django.test import AsyncClient, Client

    if server == "asgi":
        return run_sync(AsyncClient().get(path, headers=headers))
    return Client().get(path, headers=headers)


def signed_in_client(world):  # noqa: ANN001, ANN201
    """A Django test client holding a session that korva's backend signed in (an editor of the
    world's organization)."""
    from django.test import Client

    _, token = world.user(roles=["editor"])
    client = Client()
    assert client.post("/login/", {"token": token, "organization_id": world.org}).status_code == 200
    return client
