import pytest
from support.fastapi_support import app, clean_registry, client  # noqa: F401 - fixtures
from support.gateway_fakes import ORG, SECRET, RecordingAuditHandler
from support.memory_provider import MemoryProvider

from korva.core.gateway import AuditConfig, IAMGateway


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
