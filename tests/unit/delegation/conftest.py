"""Fixtures for the delegation tests; shared builders live in _helpers."""

from __future__ import annotations

from datetime import UTC, datetime

import pytest
from unit.delegation._helpers import make_link

from korva.core.types.delegation import DelegationChain, DelegationScope, PrincipalType


@pytest.fixture
def three_link_chain() -> DelegationChain:
    return DelegationChain(
        links=[
            make_link("user:alice", PrincipalType.USER, ["*"], profile={"email": "a@x.io"}),
            make_link(
                "agent:orchestrator",
                PrincipalType.AGENT,
                ["docs:*", "email:send"],
                delegated_at=datetime(2025, 1, 2, 3, 4, 5, 123456, tzinfo=UTC),
            ),
            make_link("agent:worker", PrincipalType.AGENT, ["docs:read"]),
        ],
        task_id="task-1",
    )


@pytest.fixture
def granted_scope() -> DelegationScope:
    return DelegationScope(
        scopes=["docs:read"], resource_constraints={"folder": "/a", "n": 3}, max_actions=50
    )
