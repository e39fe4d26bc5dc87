"""The agent middleware (synchronous and asynchronous) and the REST framework agent
authentication on the native provider: each check of a delegation token reads the agent's row
once, in the validation's own statement, and decodes the verified token once."""

from __future__ import annotations

from typing import Any

import pytest
from django.test import AsyncClient, Client
from support.agent_reads import agent_reads

from korva.core import _delegation_rules
from korva.django.utils import run_sync


def _get(path: str, token: str) -> Any:
    headers = {"X-Delegation-Token": token}
    if path == "/awhoami/":
        return run_sync(AsyncClient().get(path, headers=headers))
    return Client().get(path, headers=headers)


@pytest.mark.parametrize(
    ("path", "checks"),
    [
        pytest.param("/whoami/", 1, id="middleware"),
        pytest.param("/awhoami/", 1, id="async-middleware"),
        # The middleware, then the view's authentication class: two checks.
        pytest.param("/api/inbox/", 2, id="rest-framework"),
    ],
)
@pytest.mark.parametrize("world", ["native"], indirect=True)
def test_each_check_reads_the_agent_once(world, path, checks, monkeypatch):
    owner, session = world.user()
    agent_id, token = world.agent_token(owner, session, ["mail:read"])
    decodes: list[str] = []
    unverified = _delegation_rules.read_unverified_claims

    def read_again(text: str) -> Any:
        decodes.append(text)
        return unverified(text)

    monkeypatch.setattr(_delegation_rules, "read_unverified_claims", read_again)
    with agent_reads(world.provider) as reads:
        response = _get(path, token)
    assert response.status_code == 200
    assert response.json()["agent"] == agent_id
    assert len(reads) == checks, reads
    assert decodes == []
