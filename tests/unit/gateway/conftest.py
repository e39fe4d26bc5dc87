import pytest
from support.gateway_fakes import SECRET, RecordingAuditHandler
from support.memory_provider import MemoryProvider

from korva.core.gateway import AuditConfig, IAMGateway


@pytest.fixture
def audit():
    return RecordingAuditHandler()


@pytest.fixture
def provider():
    return MemoryProvider()


@pytest.fixture
def make_gateway(audit):
    """Build a gateway whose events go to `audit` and that signs with SECRET, unless told
    otherwise."""

    def make(**kwargs):
        kwargs.setdefault("audit_config", AuditConfig(handlers=[audit]))
        kwargs.setdefault("secret_key", SECRET)
        return IAMGateway(**kwargs)

    return make


@pytest.fixture
def gateway(make_gateway, provider):
    return make_gateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        api_key_provider=provider,
        agent_provider=provider,
    )
