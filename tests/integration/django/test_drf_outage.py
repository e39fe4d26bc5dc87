"""REST framework views answer an identity store that cannot be reached with 503, as korva's
Django exception mapping answers `ProviderUnavailableError`, not with a 401 that would tell the
client its credential is bad."""

from __future__ import annotations

import logging
import uuid
from datetime import UTC, datetime, timedelta

import pytest
from django.test import Client
from support.gateway_fakes import spy
from support.native import TEST_SECRET_KEY, native_config, unreachable_database_url

from korva.core.delegation_utils import encode_delegation_jwt
from korva.core.exceptions import ProviderUnavailableError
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

UNAVAILABLE = (503, {"detail": "Service temporarily unavailable."})


@pytest.fixture
def unreachable() -> object:
    """The native provider, in every role, on a database nobody listens for."""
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
    yield
    run_sync(provider.close())


def _session() -> dict[str, str]:
    claims = {"sub": "u-1", "jti": str(uuid.uuid4()), "org_id": "default", "type": "access"}
    token = create_access_token(claims, TEST_SECRET_KEY)
    return {"Authorization": f"Bearer {token}", "X-Organization-ID": "default"}


def _delegation() -> dict[str, str]:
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


@pytest.mark.parametrize(
    ("path", "headers", "logged"),
    [
        ("/api/documents/", _session, "DRF token authentication: Session store unavailable"),
        (
            "/api/reports/",
            lambda: {"X-API-Key": "korva_" + "k" * 43},
            "DRF API key authentication: API key store unavailable",
        ),
        ("/api/inbox/", _delegation, "DRF agent authentication: Agent store unavailable"),
    ],
)
def test_an_unreachable_store_answers_503(unreachable, path, headers, logged, caplog):
    with caplog.at_level(logging.WARNING, logger="korva.django.drf"):
        response = Client().get(path, headers=headers())
    assert (response.status_code, response.json()) == UNAVAILABLE
    logs = [r.getMessage() for r in caplog.records if r.name.startswith("korva.django.drf")]
    assert logs == [f"Identity provider unavailable during {logged}"]


@pytest.mark.parametrize("world", ["memory"], indirect=True)
def test_an_unreachable_agent_registry_answers_503(world):
    owner, session = world.user()
    _, delegation = world.agent_token(owner, session, ["mail:read"])
    spy(world.provider, "get_agent", raises=ProviderUnavailableError("Agent store unavailable"))
    response = Client().get("/api/inbox/", headers={"X-Delegation-Token": delegation})
    assert (response.status_code, response.json()) == UNAVAILABLE
