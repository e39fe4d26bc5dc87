"""Two organizations on one native provider, for the tenant, privilege and lifecycle tests.

Organization A (the provider's default one) holds an administrator, a member with an agent and an
organization key that may create keys; organization B holds a member with an agent. Every user
is signed in through the gateway and holds the permission `PERMISSION` directly.

    tenants = await build_tenants(native, gateway, signed_in)
    tenants.a, tenants.b                # Member: user, session token, agent
"""

from __future__ import annotations

import uuid
from dataclasses import dataclass
from typing import Any

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from korva.core.types.api_key import ApiKey, ApiKeyTier
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import OrganizationCreateInput
from korva.core.types.user import User

PERMISSION = "docs:export"
TASK = TaskContext(id="task-tenants", purpose="tenant checks")


@dataclass
class Member:
    user: User
    token: str
    org: str
    agent: AgentIdentity | None = None


@dataclass
class Tenants:
    native: Any
    gateway: IAMGateway
    org_a: str
    org_b: str
    admin: Member
    a: Member
    b: Member
    key_a: ApiKey

    def member(self, which: str) -> Member:
        return {"own": self.a, "foreign": self.b}[which]

    async def session_valid(self, member: Member) -> bool:
        return (await self.gateway.validate_session(member.token, member.org)).is_ok

    def principal(self, member: Member) -> str:
        return self.gateway.mint_principal_jwt(member.user.id, ttl_seconds=600).unwrap()

    async def delegate(self, principal: str, agent: AgentIdentity) -> Any:
        return await self.gateway.delegate_to_agent(
            principal, agent.id, TASK, DelegationScope(scopes=["docs:read"])
        )


async def register_agent(gateway: IAMGateway, member: Member, name: str = "") -> AgentIdentity:
    registration = AgentRegistration(
        name=name or f"agent-{uuid.uuid4().hex[:8]}",
        agent_type=AgentType.WORKER,
        owner_user_id=member.user.id,
        operator_org_id=member.org,
        allowed_scopes=["docs:*"],
        max_delegation_depth=5,
    )
    return (await gateway.register_agent(registration)).unwrap()


async def grant_permission(native: Any, user_id: str, permission: str) -> None:
    """Give a user a permission directly (its row is made on first use)."""
    from datetime import UTC, datetime

    from sqlalchemy import select

    from korva.providers.native.models import PermissionModel, UserPermissionModel

    now = datetime.now(UTC).replace(tzinfo=None)
    async with native._session_factory() as session:
        row = (
            await session.execute(select(PermissionModel).where(PermissionModel.name == permission))
        ).scalar_one_or_none()
        if row is None:
            row = PermissionModel(name=permission, created_at=now)
            session.add(row)
            await session.flush()
        session.add(UserPermissionModel(user_id=user_id, permission_id=row.id, assigned_at=now))
        await session.commit()


async def make_platform_admin(native: Any, user_id: str, *, flag: bool = False) -> None:
    """Make a user a platform administrator the way the administrator bootstrap does: the role
    row written directly, and with `flag` also the metadata flag."""
    import json

    from sqlalchemy import select, update

    from korva.providers.native.models import RoleModel, UserModel, UserRoleModel

    async with native._session_factory() as session:
        role_id = (
            await session.execute(select(RoleModel.id).where(RoleModel.name == "platform_admin"))
        ).scalar_one()
        session.add(UserRoleModel(user_id=user_id, role_id=role_id))
        if flag:
            await session.execute(
                update(UserModel)
                .where(UserModel.id == user_id)
                .values(metadata_json=json.dumps({"is_platform_admin": True, "team": "ops"}))
            )
        await session.commit()


async def build_tenants(native: Any, gateway: IAMGateway, signed_in: Any, org_a: str) -> Tenants:
    org_b = (
        await native.create_organization(
            OrganizationCreateInput(name=f"Tenant B {uuid.uuid4().hex[:8]}")
        )
    ).id

    async def member(org: str, roles: list[str] | None = None) -> Member:
        user, token = await signed_in(gateway, roles=roles, org=org)
        await grant_permission(native, user.id, PERMISSION)
        return Member(user=user, token=token, org=org)

    admin = await member(org_a, ["org_admin"])
    a = await member(org_a)
    b = await member(org_b)
    a.agent = await register_agent(gateway, a)
    b.agent = await register_agent(gateway, b)
    key_a, _ = await native.create_api_key(
        f"issuer-{uuid.uuid4().hex[:8]}",
        tier=ApiKeyTier.ORGANIZATION,
        organization_id=org_a,
        scopes=["keys:create"],
    )
    return Tenants(native, gateway, org_a, org_b, admin, a, b, key_a)
