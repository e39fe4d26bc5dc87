"""The user, organization and third-party stores composed over the real native base: first-use
preparation, the authentication mixin's reset and sign-in, and the configured encryption."""

from __future__ import annotations

import pytest
from support.native import native_provider, private_database

from korva.core.exceptions import UserNotFoundError
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.providers.native.mixins.auth import NativeAuthMixin
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.organization import NativeOrganizationMixin
from korva.providers.native.mixins.third_party import NativeThirdPartyMixin
from korva.providers.native.mixins.user_store import NativeUserStoreMixin


class _Provider(
    NativeBaseMixin,
    NativeAuthMixin,
    NativeUserStoreMixin,
    NativeOrganizationMixin,
    NativeThirdPartyMixin,
):
    pass


@pytest.fixture
async def provider(pg_url: str):
    with private_database(pg_url) as url:
        async with native_provider(_Provider, url) as instance:
            yield instance


async def test_stores_over_the_native_base(provider) -> None:
    org = provider.config.default_org_id
    assert [r.name for r in await provider.list_roles(org)] == [
        "org_admin",
        "org_member",
        "platform_admin",
    ]
    user = await provider.create_user_with_password(
        UserCreateInput(email="base@example.com"), "Start1pass", org
    )
    assert user.roles == ["org_member"]
    identity = await provider.authenticate(
        PasswordCredentials(email="base@example.com", password="Start1pass"), org
    )
    assert identity.external_id == user.id

    other = await provider.create_organization({"name": "Other"})
    with pytest.raises(UserNotFoundError):
        await provider.set_user_password(user.id, "Other1pass", other.id)
    assert await provider.set_user_password(user.id, "Next2pass", org) is True
    assert await provider.verify_user_password(user.id, "Next2pass", org) is True
    assert await provider.verify_user_password(user.id, "Next2pass", other.id) is False

    assert await NativeUserStoreMixin.get_organization(provider, other.id) == (
        await NativeOrganizationMixin.get_organization(provider, other.id)
    )
    assert await provider.add_user_to_organization(user.id, other.id, "member")
    # The user's organizations are those whose members' listing holds the user.
    assert [o.id for o in await provider.get_user_organizations(user.id)] == [org, other.id]
    assert [u.id for u in await provider.get_organization_members(other.id)] == [user.id]
    assert user.id in [u.id for u in await provider.get_organization_members(org)]

    stored = await provider.store_integration(
        user.id, "github", "ghp_abcdefghijklmnopqrst", org, "me"
    )
    assert stored.is_selected and stored.auth_string_preview == "ghp_****qrst"
    assert await provider.get_decrypted_auth_string(stored.id, org) == "ghp_abcdefghijklmnopqrst"
