"""A seeded world for the Django integration's end-to-end tests: users with sessions, API keys
and agents with delegation tokens, behind a gateway that the tests register.

`MemoryWorld` runs on the in-memory provider; the same methods exist on the native world.
"""

from __future__ import annotations

import uuid
from typing import Any

from korva.core.gateway import AuditConfig, IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.api_key import ApiKeyTier, KeyBindingMode
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.django.utils import run_sync
from support.gateway_fakes import ORG, SECRET, RecordingAuditHandler
from support.memory_provider import MemoryProvider

TASK = TaskContext(id="task-1", purpose="read the inbox")


def _key_options(dpop: bool, owner: Any) -> dict[str, Any]:
    options: dict[str, Any] = {}
    if dpop:
        options |= {"binding_mode": KeyBindingMode.DPOP, "bound_jkt": "a" * 43}
    if owner is not None:
        options |= {"tier": ApiKeyTier.PERSONAL, "user_id": owner.id}
    return options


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
        self.keyed_gateway = self.gateway

    def user(
        self,
        permissions: list[str] | None = None,
        roles: list[str] | None = None,
        email: str | None = None,
        organization: str | None = None,
    ) -> tuple[Any, str]:
        org = organization or self.org
        user = self.provider.add_user(org, email or f"{uuid.uuid4().hex[:10]}@example.com")
        for permission in permissions or []:
            self.provider.grant_permission(user.id, permission, org)
        if roles:
            self.provider.user_roles[(org, user.id)] = list(roles)
        token = run_sync(self.provider.create_session(user, org)).access_token
        return user, token

    def other_organization(self) -> str:
        return f"org-{uuid.uuid4().hex[:8]}"

    def api_key(
        self, scopes: list[str], *, dpop: bool = False, owner: Any = None
    ) -> tuple[str, str]:
        extra = _key_options(dpop, owner)
        record, plain = run_sync(
            self.provider.create_api_key("k", organization_id=self.org, scopes=scopes, **extra)
        )
        return record.id, plain

    def agent_token(
        self,
        owner: Any,
        user_token: str,
        scopes: list[str],
        status: str = "active",
        constraints: dict[str, Any] | None = None,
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
                user_token,
                agent.id,
                TASK,
                DelegationScope(scopes=scopes, resource_constraints=constraints or {}),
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


PASSWORD = "Correct-Horse-Battery-9"


class NativeWorld:
    """The native PostgreSQL provider behind `IAMGateway.from_fullstack_provider`.

    Everything runs on the Django integration's gateway loop (`run_sync`): the provider's
    connection pool is made there, and the ASGI tests serve their requests on it too.
    `keyed_gateway` is the same provider in every role, the API key role included (the
    full-stack factory wires no API key provider for it).
    """

    org = "default"  # seeded by the provider on first use

    def __init__(self, database_url: str) -> None:
        from korva.providers.native import NativeProvider
        from support.native import native_config

        self.database_url = database_url
        self.provider = NativeProvider(native_config(database_url))
        self.gateway = IAMGateway.from_fullstack_provider(self.provider)
        p = self.provider
        self.keyed_gateway = IAMGateway(
            auth_provider=p,
            user_store=p,
            session_provider=p,
            organization_provider=p,
            api_key_provider=p,
            agent_provider=p,
        )
        run_sync(self.gateway.initialize())

    def _unique(self) -> str:
        return uuid.uuid4().hex[:10]

    def user(
        self,
        permissions: list[str] | None = None,
        roles: list[str] | None = None,
        email: str | None = None,
        organization: str | None = None,
    ) -> tuple[Any, str]:
        from korva.core.types.inputs import PasswordCredentials, UserCreateInput

        org = organization or self.org
        email = email or f"native-{self._unique()}@example.com"
        for role in roles or []:
            self._ensure_role(role)
        # Only a platform administrator grants platform_admin: it is written the way the
        # administrator bootstrap writes it.
        granted = [role for role in roles or [] if role != "platform_admin"]
        created = run_sync(
            self.gateway.create_user_with_password(
                UserCreateInput(email=email, roles=granted), PASSWORD, org
            )
        ).unwrap()
        if "platform_admin" in (roles or []):
            from support.tenants import make_platform_admin

            run_sync(make_platform_admin(self.provider, created.id))
        for permission in permissions or []:
            run_sync(self._grant(created.id, permission))
        signed_in = run_sync(
            self.gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), org)
        )
        assert signed_in.is_ok, signed_in.error
        return created, signed_in.token.access_token

    def _ensure_role(self, name: str) -> None:
        from korva.core.exceptions import RoleAlreadyExistsError

        if run_sync(self.provider.get_role(name, self.org)) is not None:
            return
        try:
            run_sync(self.provider.create_role(name, self.org))
        except RoleAlreadyExistsError:
            pass

    async def _grant(self, user_id: str, permission: str) -> None:
        from support.tenants import grant_permission

        await grant_permission(self.provider, user_id, permission)

    def bound_session(self, user: Any) -> str:
        """A session token bound to a DPoP key (it carries the key's thumbprint)."""
        token = run_sync(self.provider.create_session(user, self.org, dpop_thumbprint="a" * 43))
        return token.access_token

    def other_organization(self) -> str:
        from korva.core.types.inputs import OrganizationCreateInput

        org = run_sync(
            self.provider.create_organization(
                OrganizationCreateInput(name=f"Other {self._unique()}")
            )
        )
        return org.id

    def api_key(
        self, scopes: list[str], *, dpop: bool = False, owner: Any = None
    ) -> tuple[str, str]:
        extra = _key_options(dpop, owner)
        record, plain = run_sync(
            self.provider.create_api_key(
                f"key-{self._unique()}", organization_id=self.org, scopes=scopes, **extra
            )
        )
        return record.id, plain

    def agent_token(
        self,
        owner: Any,
        user_token: str,
        scopes: list[str],
        status: str = "active",
        constraints: dict[str, Any] | None = None,
    ) -> tuple[str, str]:
        registration = AgentRegistration(
            name=f"agent-{self._unique()}",
            agent_type=AgentType.WORKER,
            owner_user_id=owner.id,
            operator_org_id=self.org,
            allowed_scopes=scopes,
        )
        agent = run_sync(self.gateway.register_agent(registration)).unwrap()
        principal = self.gateway.mint_principal_jwt(sub=owner.id).unwrap()
        result = run_sync(
            self.gateway.delegate_to_agent(
                principal,
                agent.id,
                TASK,
                DelegationScope(scopes=scopes, resource_constraints=constraints or {}),
            )
        )
        assert result.is_ok, result.error
        if status == "suspended":
            assert run_sync(self.gateway.suspend_agent(agent.id, self.org)).is_ok
        elif status == "revoked":
            assert run_sync(self.gateway.revoke_agent(agent.id, self.org)).is_ok
        return agent.id, result.value.token

    def mark(self) -> None:
        """Forget the denials written so far: `denials` reports only later ones."""
        self._seen = {row.id for row in run_sync(self._denial_rows())}

    def denials(self) -> list[Any]:
        """Permission-denied events the database audit handler has written since `mark`."""
        import json
        from types import SimpleNamespace

        seen = getattr(self, "_seen", set())
        return [
            SimpleNamespace(
                user_id=row.user_id,
                organization_id=row.organization_id,
                message=row.message,
                details=json.loads(row.details_json or "{}"),
            )
            for row in run_sync(self._denial_rows())
            if row.id not in seen
        ]

    async def _denial_rows(self) -> list[Any]:
        from sqlalchemy import select

        from korva.providers.native.models import AuditEventModel

        if hasattr(self.provider, "_audit_queue"):
            await self.provider._flush_audit_buffer()
        async with self.provider._session_factory() as session:
            rows = await session.execute(
                select(AuditEventModel)
                .where(AuditEventModel.event_type == "permission_denied")
                .order_by(AuditEventModel.timestamp)
            )
            return list(rows.scalars())

    def close(self) -> None:
        run_sync(self.gateway.close())
