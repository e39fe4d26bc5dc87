"""External identities of the native user store and just-in-time provisioning."""

from __future__ import annotations

import logging
import re

import pytest
from sqlalchemy.exc import IntegrityError
from support.native_stores import DEFAULT_ORG, StoreHarness

from korva.core.exceptions import IdentityAlreadyLinkedError, UserNotFoundError
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserCreateInput
from korva.providers.native.mixins.user_store import NativeUserStoreMixin

LOGGER = "korva.providers.native.mixins.user_store"


def _identity(external_id: str = "ext-1", **fields) -> ExternalIdentity:
    return ExternalIdentity(
        provider_type="keycloak", provider_id="kc", external_id=external_id, **fields
    )


class _CountingStore(NativeUserStoreMixin):
    """Records the public calls that provisioning makes through the instance."""

    called: list[str]

    async def update_user(self, *args, **kwargs):
        self.called.append("update_user")
        return await super().update_user(*args, **kwargs)

    async def create_user(self, *args, **kwargs):
        self.called.append("create_user")
        return await super().create_user(*args, **kwargs)


@pytest.fixture
def store(harness: StoreHarness) -> _CountingStore:
    provider = harness.provider(_CountingStore)
    provider.called = []
    return provider


async def _last_used(harness: StoreHarness, external_id: str):
    return await harness.scalar(
        "SELECT last_used_at FROM external_identities WHERE external_id = :e", e=external_id
    )


async def test_lookup_is_scoped_and_touches_last_use(harness, store) -> None:
    await harness.add_org("org-b")
    user = await store.create_user(UserCreateInput(username="a", roles=["org_admin"]), DEFAULT_ORG)
    await store.link_external_identity(user.id, _identity(), DEFAULT_ORG)
    assert await store.get_user_by_external_identity(_identity(), "org-b") is None
    assert await _last_used(harness, "ext-1") is None
    found = await store.get_user_by_external_identity(_identity(), DEFAULT_ORG)
    assert found.id == user.id and found.roles == ["org_admin"]
    assert found.metadata["external_id"] == "ext-1"
    assert found.metadata["external_provider_type"] == "keycloak"
    assert found.metadata["external_provider_id"] == "kc"
    assert await _last_used(harness, "ext-1") is not None
    assert await store.get_user_by_external_identity(_identity("other"), DEFAULT_ORG) is None


async def test_link_refusals(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    await harness.add_org("org-b")
    a = await store.create_user(UserCreateInput(username="a"), DEFAULT_ORG)
    b = await store.create_user(UserCreateInput(username="b"), "org-b")
    assert await store.link_external_identity(a.id, _identity(attributes={"k": "v"}), DEFAULT_ORG)
    assert f"Linked external identity ext-1 (keycloak) to user {a.id}" in caplog.messages
    for user_id, org in ((a.id, DEFAULT_ORG), (b.id, "org-b")):
        with pytest.raises(IdentityAlreadyLinkedError) as caught:
            await store.link_external_identity(user_id, _identity(), org)
        assert str(caught.value) == "External identity ext-1 is already linked"
        assert isinstance(caught.value.__cause__, IntegrityError)
    with pytest.raises(UserNotFoundError, match=f"User {b.id} not found in organization default"):
        await store.link_external_identity(b.id, _identity("x"), DEFAULT_ORG)
    await store.link_external_identity(a.id, _identity("plain"), DEFAULT_ORG)
    rows = await harness.rows(
        "SELECT external_id, user_id, attributes_json FROM external_identities ORDER BY external_id"
    )
    assert rows == [("ext-1", a.id, '{"k": "v"}'), ("plain", a.id, None)]


async def test_unlink_removes_every_identity_of_the_provider(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    await harness.add_org("org-b")
    user = await store.create_user(UserCreateInput(username="u"), DEFAULT_ORG)
    await store.link_external_identity(user.id, _identity("one"), DEFAULT_ORG)
    await store.link_external_identity(user.id, _identity("two"), DEFAULT_ORG)
    assert await store.unlink_external_identity(user.id, "keycloak", "kc", "org-b") is False
    assert await harness.scalar("SELECT count(*) FROM external_identities") == 2
    assert await store.unlink_external_identity(user.id, "keycloak", "kc", DEFAULT_ORG) is True
    assert f"Unlinked external identity from user {user.id} (provider: keycloak/kc)" in (
        caplog.messages
    )
    caplog.clear()
    assert await store.unlink_external_identity(user.id, "keycloak", "kc", DEFAULT_ORG) is False
    assert not caplog.messages


async def test_provisioning_creates_a_verified_user(harness, store) -> None:
    identity = _identity(username="jit-user", first_name="Jo", last_name="Ng")
    user = await store.upsert_user_from_external_identity(identity, DEFAULT_ORG)
    assert user.username == "jit-user" and user.email is None and user.is_verified
    assert (user.first_name, user.last_name) == ("Jo", "Ng")
    assert user.roles == ["org_member"]
    assert user.metadata["created_via_jit"] is True
    assert user.metadata["external_provider_type"] == "keycloak"
    assert re.fullmatch(
        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", user.metadata["first_login_at"]
    )
    assert await harness.scalar("SELECT user_id FROM external_identities") == user.id
    generated = await store.upsert_user_from_external_identity(_identity("no-name"), DEFAULT_ORG)
    assert re.fullmatch(r"user_[0-9a-f]{8}", generated.username)


async def test_provisioning_finds_links_or_updates(harness, store) -> None:
    existing = await store.create_user(
        UserCreateInput(email="m@example.com", display_name="M"), DEFAULT_ORG
    )
    linked = await store.upsert_user_from_external_identity(
        _identity(email="m@example.com"), DEFAULT_ORG
    )
    assert linked.id == existing.id and linked.roles == ["org_member"]
    assert store.called == ["create_user"]
    same = await store.upsert_user_from_external_identity(
        _identity(email="m@example.com", display_name="M"), DEFAULT_ORG
    )
    assert same.id == existing.id and store.called == ["create_user"]
    assert same.metadata["external_id"] == "ext-1"
    changed = await store.upsert_user_from_external_identity(
        _identity(email="M@example.com"), DEFAULT_ORG
    )
    assert store.called == ["create_user", "update_user"]
    assert changed.email == "M@example.com" and changed.display_name == "M"


async def test_provisioning_across_organizations(harness, store) -> None:
    await harness.add_org("org-b")
    first = await store.upsert_user_from_external_identity(
        _identity(email="x@example.com"), DEFAULT_ORG
    )
    await store.create_user(UserCreateInput(email="x@example.com"), "org-b")
    with pytest.raises(IdentityAlreadyLinkedError):
        await store.upsert_user_from_external_identity(_identity(email="x@example.com"), "org-b")
    assert await harness.scalar("SELECT user_id FROM external_identities") == first.id
