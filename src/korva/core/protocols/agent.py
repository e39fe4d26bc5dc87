"""Contract of AI agent identity stores and delegation tokens."""

from __future__ import annotations

from typing import TYPE_CHECKING, Protocol, runtime_checkable

from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, DelegationToken, TaskContext
from korva.core.types.result import Result

if TYPE_CHECKING:
    # Only an annotation here; a contract must not pull in the delegation machinery.
    from korva.core.constraint_validators import ResourceConstraintValidator

__all__ = ["AgentProvider"]


@runtime_checkable
class AgentProvider(Protocol):
    """Registers agents, changes their status and mints delegation tokens for them.

    Expected failures are error Results; `organization_id` None means no organization filter.
    """

    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        """Register an agent; AGENT_ALREADY_EXISTS or VALIDATION_ERROR on failure."""
        ...

    async def get_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> AgentIdentity | None:
        """The agent, or None."""
        ...

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        """Revoke the agent for good; AGENT_NOT_FOUND when missing."""
        ...

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Suspend the agent; AGENT_NOT_FOUND or AGENT_REVOKED."""
        ...

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Make a suspended agent active (an active one stays so); AGENT_NOT_FOUND or AGENT_REVOKED."""
        ...

    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        """Agents matching every filter that is not None; revoked ones only on request."""
        ...

    async def create_delegation_token(
        self,
        principal_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        secret_key: str,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
        principal_scope: DelegationScope | None = None,
        *,
        agent: AgentIdentity | None = None,
    ) -> Result[DelegationToken]:
        """Delegate the principal's authority to the agent, narrowed to `scope`.

        Checks, first failure wins: principal token, agent (status, supplied identity),
        scope attenuation and resource constraints, the agent's ceiling, depth, task binding.
        """
        ...

    async def validate_delegation_token(
        self, token: str, secret_key: str
    ) -> Result[DelegationToken]:
        """Verify signature, expiry and claims without consulting stored state."""
        ...

    async def health_check(self) -> bool:
        """True when the store is available."""
        ...
