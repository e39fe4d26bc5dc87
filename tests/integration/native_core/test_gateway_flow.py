"""The core mixins behind the gateway: sign-in, session use, logout, and the audit trail that
the auto-wired database handler writes."""

from __future__ import annotations

from sqlalchemy import delete, select
from support.native import native_provider

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import PasswordCredentials
from korva.providers.native.audit_handler import DatabaseAuditHandler
from korva.providers.native.models import AuditEventModel

from .conftest import PASSWORD, CoreProvider


class SignInProvider(CoreProvider):
    """Adds the two user lookups the gateway's sign-in needs."""

    async def get_user_by_external_identity(self, external_identity, organization_id):
        return await self._lookup_session_user(external_identity.external_id, organization_id)

    async def get_user_by_email(self, email, organization_id):
        return None


async def test_sign_in_session_logout_and_audit(core_db_url, provider, make_user):
    row = await make_user(email="gw@example.com")
    async with provider._session_factory() as session:
        await session.execute(delete(AuditEventModel))
        await session.commit()
    async with native_provider(SignInProvider, core_db_url) as provider:
        gateway = IAMGateway(auth_provider=provider, user_store=provider, session_provider=provider)
        assert [type(h) for h in gateway._audit_handlers] == [DatabaseAuditHandler]

        refused = await gateway.authenticate(
            PasswordCredentials(email="gw@example.com", password="Wrong-Passw0rd"), "default"
        )
        assert refused.is_err
        signed_in = await gateway.authenticate(
            PasswordCredentials(email="GW@example.com", password=PASSWORD),
            "default",
            ip_address="10.1.2.3",
        )
        assert signed_in.is_ok and signed_in.user.id == row.id
        token = signed_in.token.access_token
        assert (await gateway.validate_session(token, "default")).value.id == row.id
        assert (await gateway.logout(token, "default", user_id=row.id)).is_ok
        assert (await gateway.validate_session(token, "default")).is_err
        await gateway.close()  # closes the provider: the queued events are written

    async with native_provider(SignInProvider, core_db_url) as reader:
        async with reader._session_factory() as session:
            rows = list(
                (
                    await session.execute(
                        select(AuditEventModel).order_by(AuditEventModel.timestamp)
                    )
                ).scalars()
            )
    assert [r.event_type for r in rows] == ["login_error", "login_success", "logout"]
    assert rows[1].user_id == row.id and rows[1].ip_address == "10.1.2.3"
    assert rows[2].organization_id == "default"
