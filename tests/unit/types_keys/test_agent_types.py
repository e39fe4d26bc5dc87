import pydantic
import pytest

from korva.core.types import agent as agent_module
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType


def make(**fields):
    base = {
        "id": "agent:o:bot",
        "name": "bot",
        "agent_type": "worker",
        "owner_user_id": "u1",
        "operator_org_id": "o1",
    }
    return AgentIdentity(**{**base, **fields})


def test_surface_and_enums():
    assert agent_module.__all__ == [
        "AgentType",
        "AgentStatus",
        "AgentIdentity",
        "AgentRegistration",
    ]
    assert list(AgentType) == ["orchestrator", "worker", "tool", "autonomous"]
    assert list(AgentStatus) == ["active", "suspended", "revoked"]


def test_identity_defaults():
    agent = make()
    assert agent.agent_type is AgentType.WORKER
    assert agent.status is AgentStatus.ACTIVE and agent.is_active is True
    assert agent.max_delegation_depth == 3
    assert agent.allowed_scopes == [] and agent.metadata == {}
    assert (agent.model, agent.created_at, agent.updated_at, agent.revoked_at) == (None,) * 4
    agent.allowed_scopes.append("a:b")
    assert make().allowed_scopes == []


@pytest.mark.parametrize(
    ("status", "active"), [("active", True), ("suspended", False), ("revoked", False)]
)
def test_status_text_and_is_active(status, active):
    agent = make(status=status)
    assert agent.status is AgentStatus(status)
    assert agent.is_active is active


@pytest.mark.parametrize(
    "field", [{"status": "paused"}, {"agent_type": "robot"}, {"allowed_scopes": "a:b"}]
)
def test_identity_rejects_bad_values(field):
    with pytest.raises(pydantic.ValidationError):
        make(**field)


@pytest.mark.parametrize(
    ("allowed", "scope", "expected"),
    [
        ([], "*", False),
        ([], "docs:read", False),
        (["*"], "docs:read", True),
        (["*"], "plain", True),
        (["*"], "*", True),
        (["*"], "calendar:*", True),
        (["calendar:*"], "calendar:read", True),
        (["calendar:*"], "calendar", False),
        (["calendar:*"], "docs:read", False),
        (["calendar:*"], "calendar:*", True),
        (["*:read"], "docs:read", True),
        (["*:read"], "keys:create", False),
        (["calendar:read"], "calendar:*", False),
        # A ceiling of "*:*" covers no concrete scope, so it may not grant wildcards either.
        (["*:*"], "calendar:*", False),
        (["*:*"], "*:read", False),
        (["*:*"], "*:*", True),
        (["*:*"], "calendar:read", False),
    ],
)
def test_has_scope_ceiling(allowed, scope, expected):
    assert make(allowed_scopes=allowed).has_scope(scope) is expected


def test_has_any_scope():
    agent = make(allowed_scopes=["calendar:*"])
    assert agent.has_any_scope(["keys:create", "calendar:read"]) is True
    assert agent.has_any_scope(["keys:create"]) is False
    assert agent.has_any_scope([]) is False
    assert make(allowed_scopes=["*"]).has_any_scope([]) is False


def test_registration():
    reg = AgentRegistration(
        name="bot",
        agent_type="tool",
        owner_user_id="u",
        operator_org_id="o",
        max_delegation_depth=0,
    )
    assert reg.max_delegation_depth == 0 and reg.allowed_scopes == [] and reg.model is None
    assert set(AgentRegistration.model_fields) == {
        "name",
        "agent_type",
        "model",
        "owner_user_id",
        "operator_org_id",
        "max_delegation_depth",
        "allowed_scopes",
        "metadata",
    }
    for missing in ("owner_user_id", "operator_org_id"):
        data = {"name": "b", "agent_type": "tool", "owner_user_id": "u", "operator_org_id": "o"}
        del data[missing]
        with pytest.raises(pydantic.ValidationError):
            AgentRegistration(**data)
