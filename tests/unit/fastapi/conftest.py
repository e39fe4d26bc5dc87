import pytest
from support.fastapi_support import app, clean_registry, client  # noqa: F401 - fixtures
from support.gateway_fakes import ORG, SECRET, RecordingAuditHandler
from support.memory_provider import MemoryProvider

from korva.core.gateway import AuditConfig, IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.fastapi import set_iam_gateway


@pytest.fixture
def audit():
    return RecordingAuditHandler()


@pytest.fixture
def provider():
    return MemoryProvider()


@pytest.fixture
def gateway(provider, audit):
    return IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        api_key_provider=provider,
        agent_provider=provider,
        audit_config=AuditConfig(handlers=[audit]),
        secret_key=SECRET,
    )


@pytest.fixture
def sign_in(provider):
    """Seed a user and open a session for it; returns (user, access token)."""

    async def make(*, roles=None, permissions=None, org=ORG, **fields):
        user = provider.add_user(org, f"{len(provider.users)}@example.test", roles=roles, **fields)
        for perm in permissions or []:
            provider.grant_permission(user.id, perm, org)
        token = await provider.create_session(user, org)
        return user, token.access_token

    return make


@pytest.fixture
def registered(gateway):
    set_iam_gateway(gateway, default_organization_id=ORG)
    return gateway


@pytest.fixture
def delegate(registered, provider, sign_in):
    """Register an agent and mint a delegation token for it: returns (agent, token text)."""

    async def make(scopes=("docs:*",), constraints=None):
        user, session = await sign_in()
        registration = AgentRegistration(
            name=f"agent-{len(provider.agents)}",
            agent_type=AgentType.AUTONOMOUS,
            owner_user_id=user.id,
            operator_org_id=ORG,
            allowed_scopes=["*"],
        )
        agent = (await registered.register_agent(registration)).unwrap()
        token = await registered.delegate_to_agent(
            principal_token=session,
            agent_id=agent.id,
            task=TaskContext(id="task-1", purpose="test"),
            scope=DelegationScope(scopes=list(scopes), resource_constraints=constraints or {}),
        )
        return agent, token.unwrap().token

    return make
