"""A member removed from an organization keeps no API key there: the full native provider revokes
the member's personal keys of the organization in the removal's own transaction, so they neither
validate, rotate nor list afterwards, and adding the user back brings none of them back."""

from __future__ import annotations

import logging
import uuid
from collections.abc import AsyncIterator, Iterator

import pytest
from sqlalchemy import text
from support.native import native_provider, private_database

from korva.core.exceptions import ValidationError
from korva.core.types.api_key import ApiKeyTier
from korva.core.types.inputs import UserCreateInput
from korva.providers.native import NativeProvider
from korva.providers.native.mixins.api_key import ApiKeyRotationError

HOME = "default"
PERSONAL, ORGANIZATION = ApiKeyTier.PERSONAL, ApiKeyTier.ORGANIZATION
LOGGER = "korva.providers.native.mixins.organization"


@pytest.fixture(scope="module")
def url(pg_url: str) -> Iterator[str]:
    with private_database(pg_url) as made:
        yield made


@pytest.fixture
async def native(url: str) -> AsyncIterator[NativeProvider]:
    async with native_provider(NativeProvider, url) as provider:
        yield provider


async def _org(native: NativeProvider) -> str:
    return (await native.create_organization({"name": f"org-{uuid.uuid4().hex[:10]}"})).id


async def _user(native: NativeProvider, home: str = HOME) -> str:
    email = f"u-{uuid.uuid4().hex[:10]}@example.com"
    return (await native.create_user(UserCreateInput(email=email), home)).id


def _name() -> str:
    return f"key-{uuid.uuid4().hex[:8]}"


async def test_a_removed_member_keeps_no_key_in_the_organization(native, caplog) -> None:
    org, other = await _org(native), await _org(native)
    user = await _user(native)
    for joined in (org, other):
        assert await native.add_user_to_organization(user, joined) is True
    key, plain = await native.create_api_key(_name(), PERSONAL, org, user_id=user)
    # A personal key issued through the first, and the member's keys elsewhere.
    child, child_plain = await native.create_api_key(
        _name(), PERSONAL, org, user_id=user, parent_key_id=key.id
    )
    _, home_plain = await native.create_api_key(_name(), PERSONAL, HOME, user_id=user)
    _, other_plain = await native.create_api_key(_name(), PERSONAL, other, user_id=user)
    # The organization's own key, issued through the member's: the organization's, and it stays.
    issued, issued_plain = await native.create_api_key(
        _name(), ORGANIZATION, org, parent_key_id=key.id
    )
    assert (await native.validate_api_key(plain)).organization_id == org

    caplog.set_level(logging.INFO, LOGGER)
    assert await native.remove_user_from_organization(user, org) is True
    assert caplog.messages[-2:] == [
        f"Removed user {user} from organization {org}",
        f"Revoked 2 API key(s) of user {user} in organization {org}, which the user no longer "
        "belongs to",
    ]

    for gone in (plain, child_plain):
        assert await native.validate_api_key(gone) is None
    for kept in (home_plain, other_plain, issued_plain):
        assert await native.validate_api_key(kept) is not None
    with pytest.raises(ApiKeyRotationError, match=f"^Cannot rotate revoked API key: {key.id}$"):
        await native.rotate_api_key(key.id)
    assert [k.id for k in await native.list_api_keys(organization_id=org)] == [issued.id]
    assert await native.list_api_keys(organization_id=org, user_id=user) == []
    assert not (await native.get_api_key(child.id)).is_active
    with pytest.raises(ValidationError, match=f"^User {user} does not belong to organization"):
        await native.create_api_key(_name(), PERSONAL, org, user_id=user)

    # Added back, the user starts afresh: the old keys stay revoked, new ones work.
    assert await native.add_user_to_organization(user, org) is True
    assert await native.validate_api_key(plain) is None
    _, fresh = await native.create_api_key(_name(), PERSONAL, org, user_id=user)
    assert (await native.validate_api_key(fresh)).organization_id == org


async def test_a_user_stays_in_its_primary_organization_with_its_keys(native) -> None:
    # The user's own organization is not left by a removal: it is refused, and changes nothing.
    home = await _org(native)
    user = await _user(native, home)
    assert await native.add_user_to_organization(user, home) is True
    _, plain = await native.create_api_key(_name(), PERSONAL, home, user_id=user)
    with pytest.raises(ValidationError, match="it is the user's primary organization$"):
        await native.remove_user_from_organization(user, home)
    assert (await native.validate_api_key(plain)).organization_id == home
    assert await native.add_user_to_organization(user, home) is False  # the row is kept


async def test_keys_left_by_an_earlier_removal_end_with_a_removal_again(native) -> None:
    # The membership went (an earlier korva's removal) and left the key in force: removing the
    # user again answers false, as there is no membership, and revokes it.
    org = await _org(native)
    user = await _user(native)
    assert await native.add_user_to_organization(user, org) is True
    _, plain = await native.create_api_key(_name(), PERSONAL, org, user_id=user)
    async with native._session_factory() as session:
        await session.execute(
            text(
                "DELETE FROM korva.user_organizations WHERE user_id = :u AND organization_id = :o"
            ),
            {"u": user, "o": org},
        )
        await session.commit()
    assert await native.validate_api_key(plain) is not None
    assert await native.remove_user_from_organization(user, org) is False
    assert await native.validate_api_key(plain) is None


async def test_child_keys_outlive_their_parent(native) -> None:
    org = await _org(native)
    user = await _user(native, org)
    parent, _ = await native.create_api_key(_name(), PERSONAL, org, user_id=user)
    child, child_plain = await native.create_api_key(
        _name(), ORGANIZATION, org, parent_key_id=parent.id
    )
    assert await native.revoke_api_key(parent.id) is True
    # Still stored: its children are found by it, and revoked one by one to end them.
    assert [k.id for k in await native.get_child_keys(parent.id)] == [child.id]
    assert (await native.validate_api_key(child_plain)).parent_key_id == parent.id

    # The parent goes with its user: the child stays, naming no parent.
    assert await native.delete_user(user, org) is True
    assert await native.get_api_key(parent.id) is None
    assert (await native.validate_api_key(child_plain)).parent_key_id is None
    assert await native.get_child_keys(parent.id) == []
