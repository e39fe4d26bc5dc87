"""An application's own agent provider composed around korva's native one: it looks agents up
itself (holding back those of `refused`, answered as agents it lacks) and hands everything else,
the validation of delegation tokens included, to the provider it wraps.

    wrapper = RefusingAgents(native)
    gateway = IAMGateway(..., agent_provider=wrapper)
    wrapper.refused = {agent_id}              # its tokens get 401 from every integration
"""

from __future__ import annotations

from typing import Any

from korva.core.types.agent import AgentIdentity
from korva.core.types.result import Result


class RefusingAgents:
    def __init__(self, inner: Any) -> None:
        self.inner = inner
        self.refused: set[str] = set()
        # The secret the gateway signs with is found on its agent provider's config.
        self.config = inner.config

    async def get_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> AgentIdentity | None:
        if agent_id in self.refused:
            return None
        return await self.inner.get_agent(agent_id, organization_id)

    async def register_agent(self, registration: Any) -> Result[AgentIdentity]:
        return await self.inner.register_agent(registration)

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Any:
        return await self.inner.revoke_agent(agent_id, organization_id)

    async def suspend_agent(self, agent_id: str, organization_id: str | None = None) -> Any:
        return await self.inner.suspend_agent(agent_id, organization_id)

    async def reactivate_agent(self, agent_id: str, organization_id: str | None = None) -> Any:
        return await self.inner.reactivate_agent(agent_id, organization_id)

    async def list_agents(self, *args: Any, **kwargs: Any) -> list[AgentIdentity]:
        return await self.inner.list_agents(*args, **kwargs)

    async def create_delegation_token(self, *args: Any, **kwargs: Any) -> Any:
        return await self.inner.create_delegation_token(*args, **kwargs)

    async def validate_delegation_token(self, token: str, secret_key: str) -> Any:
        return await self.inner.validate_delegation_token(token, secret_key)

    async def health_check(self) -> bool:
        return await self.inner.health_check()
