"""AI agents: the third kind of principal, always sponsored by a human and an organization."""

import logging
from datetime import datetime
from enum import StrEnum
from typing import Any

from pydantic import Field, computed_field

from korva.core._record import Record
from korva.core.types._attenuation import may_hand_down

__all__ = ["AgentType", "AgentStatus", "AgentIdentity", "AgentRegistration"]

logger = logging.getLogger(__name__)


class AgentType(StrEnum):
    """An agent's role in delegation chains."""

    ORCHESTRATOR = "orchestrator"
    WORKER = "worker"
    TOOL = "tool"
    AUTONOMOUS = "autonomous"


class AgentStatus(StrEnum):
    """An agent's lifecycle status."""

    ACTIVE = "active"
    SUSPENDED = "suspended"
    REVOKED = "revoked"


class AgentIdentity(Record):
    """A registered agent."""

    id: str
    name: str
    agent_type: AgentType
    model: str | None = None
    owner_user_id: str
    operator_org_id: str
    status: AgentStatus = AgentStatus.ACTIVE
    max_delegation_depth: int = 3
    allowed_scopes: list[str] = Field(default_factory=list)
    metadata: dict[str, Any] = Field(default_factory=dict)
    created_at: datetime | None = None
    updated_at: datetime | None = None
    revoked_at: datetime | None = None

    @computed_field  # type: ignore[prop-decorator]
    @property
    def is_active(self) -> bool:
        return self.status == AgentStatus.ACTIVE

    def has_scope(self, scope: str) -> bool:
        """Whether the agent's ceiling covers `scope`.

        This is the ceiling test for minting delegation tokens, so a requested wildcard is
        covered only by "*" or by the same wildcard: "*:*" does not cover "calendar:*".
        """
        return may_hand_down(self.allowed_scopes, scope)

    def has_any_scope(self, scopes: list[str]) -> bool:
        return any(self.has_scope(scope) for scope in scopes)


class AgentRegistration(Record):
    """Caller-chosen fields for registering an agent; the provider assigns the rest."""

    name: str
    agent_type: AgentType
    model: str | None = None
    owner_user_id: str
    operator_org_id: str
    max_delegation_depth: int = 3
    allowed_scopes: list[str] = Field(default_factory=list)
    metadata: dict[str, Any] = Field(default_factory=dict)
