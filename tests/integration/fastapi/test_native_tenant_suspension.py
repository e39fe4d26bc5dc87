"""An organization's `is_active` is a record korva keeps: deactivating the organization ends none
of its credentials on the native provider, through FastAPI routes, sign-in, key issuance and
partner signatures. A tenant is suspended as the README says, by deactivating its users, revoking
its keys and deactivating its SSO partners, and then each of those stops."""

from __future__ import annotations

import hashlib
import hmac
import uuid
from datetime import UTC, datetime

import pytest
from support.fastapi_support import add_route, bearer
from support.readme import README
from support.tenants import Tenants, build_tenants

from korva.core.types.api_key import ApiKeyTier
from korva.core.types.inputs import OrganizationUpdateInput, PasswordCredentials, UserUpdateInput
from korva.core.types.sso import SSOPartnerCreate
from korva.fastapi import (
    get_api_key_identity,
    get_current_user,
    require_agent_scope,
    set_iam_gateway,
)

from .conftest import ORG, PASSWORD


def _readme_says(start: str, end: str) -> str:
    """The README's sentence from `start` to `end`, its lines joined."""
    text = " ".join(README.read_text().split())
    begin = text.index(start)
    return text[begin : text.index(end, begin)]


@pytest.fixture
async def tenants(native, make_gateway, signed_in) -> Tenants:
    gateway = make_gateway(api_key_provider=native, agent_provider=native)
    set_iam_gateway(gateway, default_organization_id=ORG)
    return await build_tenants(native, gateway, signed_in, ORG)


async def test_a_tenant_is_suspended_by_its_credentials_not_its_flag(app, client, tenants):
    flag = _readme_says("An organization's `is_active`", ". ")
    assert "is a record korva keeps and reads nowhere" in flag
    suspension = _readme_says("A tenant is suspended by", ". ")
    for call in ("`UserUpdateInput(is_active=False)`", "`revoke_api_key`", "`deactivate_partner`"):
        assert call in suspension  # the calls made below
    t = tenants
    member, org = t.b, t.b.org  # organization B, so other tests' default one stays as it is
    add_route(app, "/me", get_current_user)
    add_route(app, "/key", get_api_key_identity)
    add_route(app, "/agent", require_agent_scope("docs:read"))
    _, personal = await t.native.create_api_key(
        "mine", ApiKeyTier.PERSONAL, org, ["docs:read"], user_id=member.user.id
    )
    org_key, organization_plain = await t.native.create_api_key(
        "tenant", ApiKeyTier.ORGANIZATION, org, ["docs:read"]
    )
    delegated = (await t.delegate(t.principal(member), member.agent)).unwrap().token
    partner = (
        await t.native.register_partner(
            SSOPartnerCreate(partner_name=f"idp-{uuid.uuid4().hex[:8]}", org_id=org)
        )
    ).unwrap()

    async def status(path: str, headers: dict[str, str]) -> int:
        return (await client.get(path, headers=headers)).status_code

    async def answers() -> dict[str, object]:
        stamp = datetime.now(UTC).isoformat()
        message = f"{stamp}|{partner.consumer_key}|p".encode()
        signature = hmac.new(partner.consumer_secret.encode(), message, hashlib.sha256)
        signed = await t.native.validate_partner_signature(
            partner.consumer_key, signature.hexdigest(), "p", stamp
        )
        signed_in = await t.gateway.authenticate(
            PasswordCredentials(email=member.user.email, password=PASSWORD), org
        )
        return {
            "session": await status(f"/me?organization_id={org}", bearer(member.token)),
            "personal key": await status("/key", {"X-API-Key": personal}),
            "organization key": await status("/key", {"X-API-Key": organization_plain}),
            "delegation token": await status("/agent", {"X-Delegation-Token": delegated}),
            "new delegation": (await t.delegate(t.principal(member), member.agent)).is_ok,
            "sign-in": signed_in.is_ok,
            "partner signature": signed.is_ok,
        }

    working = {
        "session": 200,
        "personal key": 200,
        "organization key": 200,
        "delegation token": 200,
        "new delegation": True,
        "sign-in": True,
        "partner signature": True,
    }
    assert await answers() == working

    deactivated = await t.native.update_organization(org, OrganizationUpdateInput(is_active=False))
    assert deactivated.is_active is False
    assert await answers() == working
    # Keys are still issued for it, and work.
    late_key, fresh = await t.native.create_api_key(
        "late", ApiKeyTier.ORGANIZATION, org, ["docs:read"]
    )
    assert await status("/key", {"X-API-Key": fresh}) == 200

    # The suspension: its users deactivated, its keys revoked, its partners deactivated.
    changed = await t.gateway.update_user(member.user.id, UserUpdateInput(is_active=False), org)
    assert changed.is_ok
    for key in (org_key, late_key):
        assert await t.native.revoke_api_key(key.id, org)
    assert (await t.native.deactivate_partner(partner.partner.id)).unwrap()
    assert await answers() == {
        "session": 401,
        "personal key": 401,  # a deactivated user's personal keys stop with it
        "organization key": 401,
        "delegation token": 401,
        "new delegation": False,
        "sign-in": False,
        "partner signature": False,
    }
    assert await status("/key", {"X-API-Key": fresh}) == 401
