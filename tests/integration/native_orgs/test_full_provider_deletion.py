"""Deleting an organization through the gateway's organization provider, the full native
provider: an organization that users, agents or SSO partners still need is refused with korva's
error, a partner registered while the deletion runs included."""

from __future__ import annotations

import asyncio
import hashlib
import hmac
from datetime import UTC, datetime

import pytest
from sqlalchemy import text
from support.native import native_provider, private_database
from support.waiting import HANG_SECONDS, until

from korva.core.exceptions import ValidationError
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.inputs import UserCreateInput
from korva.core.types.result import ErrorCode
from korva.core.types.sso import SSOPartnerCreate
from korva.providers.native import NativeProvider


@pytest.fixture
async def gateway(pg_url: str):
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url) as provider:
            yield IAMGateway.from_fullstack_provider(provider)


async def test_refused_while_users_or_agents_need_it(gateway) -> None:
    organizations = gateway.organization_provider
    org = await organizations.create_organization({"name": "Leaving"})
    user = (await gateway.create_user(UserCreateInput(email="stay@example.com"), org.id)).unwrap()

    with pytest.raises(ValidationError) as refused:
        await organizations.delete_organization(org.id)
    assert refused.value.error_code == "validation_error"
    assert refused.value.message == (
        f"Organization {org.id} still has users; move or delete them first"
    )
    assert await organizations.get_organization(org.id) is not None

    operator = await organizations.create_organization({"name": "Operator"})
    (
        await gateway.register_agent(
            AgentRegistration(
                name="helper",
                agent_type=AgentType.AUTONOMOUS,
                owner_user_id=user.id,
                operator_org_id=operator.id,
            )
        )
    ).unwrap()
    with pytest.raises(ValidationError, match="still has agents"):
        await organizations.delete_organization(operator.id)

    # Once nothing needs it, it goes; the user's agent goes with the user.
    assert await gateway.user_store.delete_user(user.id, org.id) is True
    assert await organizations.delete_organization(org.id) is True
    assert await organizations.delete_organization(operator.id) is True


async def _partners_of(provider, org_id: str) -> list[str]:
    async with provider.engine.connect() as conn:
        found = await conn.execute(
            text("SELECT id FROM sso_partners WHERE org_id = :o"), {"o": org_id}
        )
        return [partner_id for (partner_id,) in found]


async def test_refused_while_a_partner_remains(gateway) -> None:
    organizations, partners = gateway.organization_provider, gateway.partner_registry
    org = await organizations.create_organization({"name": "Partnered"})
    registered = (
        await partners.register_partner(SSOPartnerCreate(partner_name="idp", org_id=org.id))
    ).unwrap()

    # Deactivated or not, a partner keeps its organization.
    assert (await partners.deactivate_partner(registered.partner.id)).unwrap()
    with pytest.raises(ValidationError) as refused:
        await organizations.delete_organization(org.id)
    assert refused.value.message == (
        f"Organization {org.id} still has SSO partners; delete them first"
    )
    assert await organizations.get_organization(org.id) is not None
    assert (await partners.reactivate_partner(registered.partner.id)).unwrap()
    listed = (await partners.list_partners(organization_id=org.id)).unwrap()
    assert [p.id for p in listed] == [registered.partner.id]
    stamp = datetime.now(UTC).isoformat()
    signature = hmac.new(
        registered.consumer_secret.encode(),
        f"{stamp}|{registered.consumer_key}|p".encode(),
        hashlib.sha256,
    ).hexdigest()
    signed = await partners.validate_partner_signature(
        registered.consumer_key, signature, "p", stamp
    )
    assert signed.unwrap().id == registered.partner.id

    # korva deletes no partner: once its row is gone, so may the organization go.
    async with gateway.organization_provider.engine.begin() as conn:
        await conn.execute(
            text("DELETE FROM sso_partners WHERE id = :i"), {"i": registered.partner.id}
        )
    assert await organizations.delete_organization(org.id) is True


def _pause_first_commit(provider, pause) -> None:
    """The first session of the provider to commit awaits `pause()` before it commits."""
    factory = provider._session_factory
    paused = False

    def open_session():
        session = factory()
        commit = session.commit

        async def paused_commit() -> None:
            nonlocal paused
            if not paused:
                paused = True
                await pause()
            await commit()

        session.commit = paused_commit
        return session

    provider._session_factory = open_session


async def _through_or_waiting(provider, task: asyncio.Task) -> bool:
    if task.done():
        return True
    async with provider.engine.connect() as conn:
        waiting = await conn.execute(
            text(
                "SELECT count(*) FROM pg_stat_activity "
                "WHERE datname = current_database() AND wait_event_type = 'Lock'"
            )
        )
        return bool(waiting.scalar())


@pytest.mark.parametrize("first", ["deletion", "registration"])
async def test_a_partner_registered_while_its_organization_is_deleted(gateway, first) -> None:
    """One of the two commits first, the other waits for it; the organization never goes with
    a partner left under it."""
    provider = gateway.organization_provider
    org = await provider.create_organization({"name": "Contested"})
    create = SSOPartnerCreate(partner_name="idp", org_id=org.id)
    other: asyncio.Task | None = None

    async def run_the_other() -> None:
        nonlocal other
        other = asyncio.ensure_future(
            provider.register_partner(create)
            if first == "deletion"
            else provider.delete_organization(org.id)
        )
        await until(lambda: _through_or_waiting(provider, other), "the other through or waiting")

    _pause_first_commit(provider, run_the_other)
    async with asyncio.timeout(HANG_SECONDS):  # only stops a broken run
        if first == "deletion":
            assert await provider.delete_organization(org.id) is True
            registered = await other
            assert registered.error.code is ErrorCode.ORGANIZATION_NOT_FOUND
            assert registered.error.message == f"Organization '{org.id}' not found"
            assert await provider.get_organization(org.id) is None
            assert await _partners_of(provider, org.id) == []
        else:
            partner = (await provider.register_partner(create)).unwrap().partner
            with pytest.raises(ValidationError, match="still has SSO partners"):
                await other
            assert await provider.get_organization(org.id) is not None
            assert await _partners_of(provider, org.id) == [partner.id]
