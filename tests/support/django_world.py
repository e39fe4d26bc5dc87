"""A seeded world for the Django integration's end-to-end tests: users with sessions, API keys
and agents with delegation tokens, behind a gateway that the tests register.

`MemoryWorld` runs on the in-memory provider; the same methods exist on the native world.
"""

from __future__ import annotations

import uuid
from typing import Any

from korva.core.gateway import AuditConfig, IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.api_key import KeyBindingMode
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.django.utils import run_sync
from support.gateway_fakes import ORG, SECRET, RecordingAuditHandler
from support.memory_provider import MemoryProvider

TASK = TaskContext(id="task-1", purpose="read the inbox")


class MemoryWorld:
    org = ORG

    def __init__(self) -> None:
        self.provider = MemoryProvider()
        self.audit = RecordingAuditHandler()
        p = self.provider
        self.gateway = IAMGateway(
            auth_provider=p,
            user_store=p,
            session_provider=p,
            organization_provider=p,
            api_key_provider=p,
            agent_provider=p,
            audit_config=AuditConfig(handlers=[self.audit]),
            secret_key=SECRET,
        )

    def user(
        self, permissions: list[str] | None = None, roles: list[str] | None = None
    ) -> tuple[Any, str]:
        user = self.provider.add_user(self.org, f"{uuid.uuid4().hex[:10]}@example.com")
        for permission in permissions or []:
            self.provider.grant_permission(user.id, permission, self.org)
        if roles:
            self.provider.user_roles[(self.org, user.id)] = list(roles)
        token = run_sync(self.provider.create_session(user, self.org)).access_token
        return user, token

    def api_key(self, scopes: list[str], *, dpop: bool = False) -> tuple[str, str]:
        extra: dict[str, Any] = {}
        if dpop:
            extra = {"binding_mode": KeyBindingMode.DPOP, "bound_jkt": "thumb"}
        record, plain = run_sync(
            self.provider.create_api_key("k", organization_id=self.org, scopes=scopes, **extra)
        )
        return record.id, plain

    def agent_token(
        self, owner: Any, user_token: str, scopes: list[str], status: str = "active"
    ) -> tuple[str, str]:
        registration = AgentRegistration(
            name=f"agent-{uuid.uuid4().hex[:8]}",
            agent_type=AgentType.WORKER,
            owner_user_id=owner.id,
            operator_org_id=self.org,
            allowed_scopes=scopes,
        )
        agent = run_sync(self.gateway.register_agent(registration)).value
        result = run_sync(
            self.gateway.delegate_to_agent(
                user_token, agent.id, TASK, DelegationScope(scopes=scopes)
            )
        )
        assert result.is_ok, result
        if status == "suspended":
            run_sync(self.gateway.suspend_agent(agent.id, self.org))
        elif status == "revoked":
            run_sync(self.gateway.revoke_agent(agent.id, self.org))
        return agent.id, result.value.token

    def denials(self) -> list[Any]:
        return [e for e in self.audit.events if e.event_type == "permission_denied"]

    def close(self) -> None:
        pass
