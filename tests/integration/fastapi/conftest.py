import uuid

import pytest
from support.fastapi_support import app, clean_registry, client  # noqa: F401 - fixtures
from support.gateway_fakes import RecordingAuditHandler
from support.native import native_provider, private_database

from korva.core.gateway import AuditConfig, IAMGateway
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.providers.native import NativeProvider

ORG = "default"  # seeded by the provider on first use
PASSWORD = "Correct-Horse-Battery-9"


@pytest.fixture(scope="session")
def native_url(pg_url):
    """A database of its own: the session database stays free of the native schema."""
    with private_database(pg_url) as url:
        yield url


@pytest.fixture
async def native(native_url):
    async with native_provider(NativeProvider, native_url) as provider:
        yield provider


@pytest.fixture
def audit():
    return RecordingAuditHandler()


@pytest.fixture
def make_gateway(native, audit):
    def make(**kwargs):
        for role in ("auth_provider", "user_store", "session_provider"):
            kwargs.setdefault(role, native)
        kwargs.setdefault("audit_config", AuditConfig(handlers=[audit]))
        return IAMGateway(**kwargs)

    return make


@pytest.fixture
def signed_in(native):
    """Create a user with a password and sign it in through the gateway: (user, access token)."""

    async def make(gateway, *, roles=None, org=ORG):
        email = f"user-{uuid.uuid4().hex[:10]}@example.com"
        user = await native.create_user_with_password(
            UserCreateInput(email=email, roles=list(roles or [])), PASSWORD, org
        )
        result = await gateway.authenticate(
            PasswordCredentials(email=email, password=PASSWORD), org
        )
        assert result.is_ok, result.error
        return user, result.token.access_token

    return make


async def grant_permission(native, user_id: str, permission: str) -> None:
    """Give a user a direct permission (a new permission row) in the provider's database."""
    from datetime import UTC, datetime

    from korva.providers.native.models import PermissionModel, UserPermissionModel

    now = datetime.now(UTC).replace(tzinfo=None)
    async with native._session_factory() as session:
        row = PermissionModel(name=permission, created_at=now)
        session.add(row)
        await session.flush()
        session.add(UserPermissionModel(user_id=user_id, permission_id=row.id, assigned_at=now))
        await session.commit()
