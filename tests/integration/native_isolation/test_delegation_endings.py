"""What ends a delegation token on the native provider ends it at once on a database whose default
isolation is serializable or repeatable read: a member's removal from the organization of the
token's agents, and the end of the session the token was minted from."""

from __future__ import annotations

import uuid

from support.native import native_provider

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from korva.providers.native import NativeProvider

ORG = "default"
PASSWORD = "Correct-Horse-Battery-9"
TASK = TaskContext(id="task-endings", purpose="isolation")


async def test_a_removal_and_a_sign_out_end_tokens_at_every_isolation_level(isolated_url):
    async with native_provider(NativeProvider, isolated_url) as native:
        gateway = IAMGateway(
            auth_provider=native,
            user_store=native,
            session_provider=native,
            organization_provider=native,
            agent_provider=native,
        )
        email = f"endings-{uuid.uuid4().hex[:10]}@example.com"
        user = await native.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)
        session = (
            await gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), ORG)
        ).token.access_token
        other = (await native.create_organization(OrganizationCreateInput(name="Other"))).id
        assert await native.add_user_to_organization(user.id, other)

        async def agent_of(org: str) -> str:
            registration = AgentRegistration(
                name=f"agent-{uuid.uuid4().hex[:8]}",
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id=org,
                allowed_scopes=["docs:read"],
            )
            return (await gateway.register_agent(registration)).unwrap().id

        async def mint(principal: str, agent_id: str) -> str:
            scope = DelegationScope(scopes=["docs:read"])
            minted = await gateway.delegate_to_agent(principal, agent_id, TASK, scope)
            return minted.unwrap().token

        principal = gateway.mint_principal_jwt(user.id, ttl_seconds=600).unwrap()
        in_other = await mint(principal, await agent_of(other))
        from_session = await mint(session, await agent_of(ORG))
        for token in (in_other, from_session):
            assert (await gateway.validate_delegation_token(token)).is_ok

        assert await native.remove_user_from_organization(user.id, other)
        left = await gateway.validate_delegation_token(in_other)
        assert left.error.code.value == "invalid_delegation_chain"
        assert (await gateway.validate_delegation_token(from_session)).is_ok

        assert (await gateway.logout(session, ORG)).is_ok
        ended = await gateway.validate_delegation_token(from_session)
        assert ended.error.message == "Principal session is no longer valid."
