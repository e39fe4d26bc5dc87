"""Deleting an organization through the gateway's organization provider, the full native
provider: an organization that users or agents still need is refused with korva's error."""

from __future__ import annotations

import pytest
from support.native import native_provider, private_database

from korva.core.exceptions import ValidationError
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.inputs import UserCreateInput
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
