"""Organization records and memberships of the native organization store."""

from __future__ import annotations

import asyncio
import logging
import uuid

import pytest
from sqlalchemy.exc import IntegrityError
from support.native_stores import DEFAULT_ORG, StoreHarness
from support.waiting import HANG_SECONDS

from korva.core.exceptions import (
    OrganizationAlreadyExistsError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.types.inputs import OrganizationCreateInput, OrganizationUpdateInput
from korva.providers.native.mixins.organization import (
    NativeOrganizationMixin,
    PostgreSQLOrganizationMixin,
)

LOGGER = "korva.providers.native.mixins.organization"


@pytest.fixture
def store(harness: StoreHarness) -> NativeOrganizationMixin:
    return harness.provider(NativeOrganizationMixin)


def test_deprecated_name_is_the_same_class() -> None:
    assert PostgreSQLOrganizationMixin is NativeOrganizationMixin


@pytest.mark.parametrize(
    ("data", "slug"),
    [
        ({"name": "Acme Corp"}, "acme-corp"),
        ({"name": "  Acme  "}, "--acme--"),
        ({"name": "x", "slug": "-Acme Corp-"}, "acmecorp"),
        ({"name": "Acme Corp", "slug": "!!!"}, "acme-corp"),
        ({"name": "x", "slug": " -acme- "}, "-acme-"),
        ({"name": "Café Ünïon"}, "café-ünïon"),
        ({"name": "x", "slug": "Ünïcode"}, "ünïcode"),
        ({"name": "a_b.c\td"}, "abcd"),
    ],
)
async def test_slug_rule(store, data, slug) -> None:
    assert (await store.create_organization(data)).slug == slug


async def test_creation_refusals(harness, store) -> None:
    with pytest.raises(ValueError, match="^Organization name is required$"):
        await store.create_organization({"name": "", "slug": "fine"})
    with pytest.raises(ValueError, match="^Cannot generate a valid slug"):
        await store.create_organization({"name": "!!!"})
    # Too long for its column: refused before the database, naming the field.
    with pytest.raises(ValidationError, match="^slug must be at most 100 characters$"):
        await store.create_organization({"name": "a" * 101})
    assert await harness.scalar("SELECT count(*) FROM organizations") == 1


async def test_creation_records_and_conflicts(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    typed = await store.create_organization(OrganizationCreateInput(name="Typed"))
    assert uuid.UUID(typed.id).version == 4
    assert typed.settings == {} and typed.metadata == {} and typed.updated_at is None
    assert f"Created organization {typed.id} with slug typed" in caplog.messages
    assert await harness.scalar(
        "SELECT settings_json IS NULL AND metadata_json IS NULL FROM organizations WHERE id = :i",
        i=typed.id,
    )
    given = await store.create_organization(
        {"id": "org-given", "name": "Given", "settings": {"a": 1}}
    )
    assert given.id == "org-given" and given.settings == {"a": 1}
    assert len((await store.create_organization({"id": "", "name": "Empty id"})).id) == 36
    # The name below holds "slug"; only the constraint decides which conflict it is.
    with pytest.raises(OrganizationAlreadyExistsError) as slug_taken:
        await store.create_organization({"name": "slug", "slug": "typed"})
    assert str(slug_taken.value) == "Organization with slug 'typed' already exists"
    assert isinstance(slug_taken.value.__cause__, IntegrityError)
    with pytest.raises(OrganizationAlreadyExistsError, match="^Organization already exists$"):
        await store.create_organization({"id": "org-given", "name": "slug holder"})
    assert (await store.get_organization("org-given")).name == "Given"


@pytest.mark.parametrize("operation", ["create", "update"])
async def test_an_owner_that_is_no_user_is_named(harness, store, operation) -> None:
    org = await store.create_organization({"name": f"Owned {operation}"})
    with pytest.raises(ValidationError) as refused:
        if operation == "create":
            await store.create_organization(
                OrganizationCreateInput(name="Owned", owner_id="no-such-user")
            )
        else:
            await store.update_organization(org.id, {"owner_id": "no-such-user"})
    assert str(refused.value) == "owner_id 'no-such-user' does not reference an existing user"
    assert refused.value.error_code == "validation_error"
    assert refused.value.details == {"field": "owner_id"}
    assert isinstance(refused.value.__cause__, IntegrityError)
    assert (await store.get_organization(org.id)).owner_id is None
    assert await store.get_organization_by_slug("owned") is None


async def test_concurrent_creations_of_one_slug(store) -> None:
    results = await asyncio.gather(
        *(store.create_organization({"name": "Race", "slug": "race"}) for _ in range(3)),
        return_exceptions=True,
    )
    assert sum(not isinstance(r, Exception) for r in results) == 1
    assert all(
        str(r) == "Organization with slug 'race' already exists"
        for r in results
        if isinstance(r, Exception)
    )


async def test_update(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    org = await store.create_organization({"name": "Up", "metadata": {"a": 1, "b": 2}})
    await store.create_organization({"name": "Other", "slug": "other"})
    touched = await store.update_organization(org.id, {})
    assert touched.updated_at is not None and touched.metadata == {"a": 1, "b": 2}
    kept = await store.update_organization(org.id, OrganizationUpdateInput(metadata={}))
    assert kept.metadata == {"a": 1, "b": 2}
    replaced = await store.update_organization(org.id, {"metadata": {"c": 3}, "slug": "Acme"})
    assert replaced.metadata == {"c": 3} and replaced.slug == "Acme"
    assert await store.get_organization_by_slug("acme") is None
    assert (await store.get_organization_by_slug("Acme")).id == org.id
    assert f"Updated organization {org.id}" in caplog.messages
    with pytest.raises(OrganizationAlreadyExistsError) as taken:
        await store.update_organization(org.id, {"slug": "other"})
    assert str(taken.value) == "Organization with slug 'other' already exists"
    with pytest.raises(IntegrityError):
        await store.update_organization(org.id, {"name": None})
    with pytest.raises(OrganizationNotFoundError) as missing:
        await store.update_organization("nope", {"name": "x"})
    assert str(missing.value) == "Organization nope not found"
    assert missing.value.details == {"organization_id": "nope"}


async def test_delete(harness, store) -> None:
    org = await store.create_organization({"name": "Gone"})
    await harness.add_user("member")
    await store.add_user_to_organization("member", org.id)
    assert await store.delete_organization(org.id) is True
    assert await store.get_organization(org.id) is None
    assert await harness.scalar("SELECT count(*) FROM user_organizations") == 0
    with pytest.raises(OrganizationNotFoundError):
        await store.delete_organization(org.id)


async def _resident(harness: StoreHarness, org_id: str) -> None:
    await harness.add_user("resident", org_id)


async def _operated_agent(harness: StoreHarness, org_id: str) -> None:
    await harness.add_user("owner")
    await harness.execute(
        "INSERT INTO agents (id, name, agent_type, owner_user_id, operator_org_id) "
        "VALUES ('agent:home:bot', 'bot', 'autonomous', 'owner', :o)",
        o=org_id,
    )


@pytest.mark.parametrize(("holder", "holders"), [(_resident, "users"), (_operated_agent, "agents")])
async def test_delete_refused_while_the_organization_is_needed(
    harness, store, holder, holders
) -> None:
    await harness.add_org("home")
    await holder(harness, "home")
    await harness.add_user("member")
    await store.add_user_to_organization("member", "home")
    with pytest.raises(ValidationError) as refused:
        await store.delete_organization("home")
    assert str(refused.value) == (
        f"Organization home still has {holders}; move or delete them first"
    )
    assert refused.value.details == {"organization_id": "home"}
    assert isinstance(refused.value.__cause__, IntegrityError)
    # Nothing committed: the organization and its memberships stay.
    assert await store.get_organization("home") is not None
    assert await harness.scalar("SELECT count(*) FROM user_organizations") == 1


async def test_listing_newest_first(harness, store) -> None:
    for i in range(3):
        await harness.add_org(f"o{i}")
        await harness.execute(
            "UPDATE organizations SET created_at = now() + make_interval(days => :d) WHERE id = :i",
            d=i,
            i=f"o{i}",
        )
    assert [o.id for o in await store.list_organizations(limit=3)] == ["o2", "o1", "o0"]
    assert [o.id for o in await store.list_organizations(1, 1)] == ["o1"]


# -- membership --------------------------------------------------------------------------------


async def test_add_member_and_role(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    await harness.add_org("org-b")
    await harness.add_user("u1")
    assert await store.add_user_to_organization("u1", "org-b") is True
    assert caplog.messages[-1] == "Added user u1 to organization org-b"
    role, joined = (await harness.rows("SELECT role, joined_at FROM user_organizations"))[0]
    assert role is None and joined is not None
    caplog.clear()
    assert await store.add_user_to_organization("u1", "org-b", "org_admin") is True
    assert not caplog.messages
    assert await store.add_user_to_organization("u1", "org-b") is False
    assert await store.add_user_to_organization("u1", "org-b", "") is False
    assert await harness.rows("SELECT role, joined_at FROM user_organizations") == [
        ("org_admin", joined)
    ]
    await harness.add_user("u2")
    await store.add_user_to_organization("u2", "org-b", "viewer")
    assert caplog.messages[-1] == "Added user u2 to organization org-b with role viewer"
    with pytest.raises(OrganizationNotFoundError, match="^Organization nope not found$"):
        await store.add_user_to_organization("nobody", "nope")
    with pytest.raises(UserNotFoundError) as no_user:
        await store.add_user_to_organization("nobody", "org-b")
    assert str(no_user.value) == "User nobody not found" and no_user.value.details == {
        "user_id": "nobody"
    }


async def test_remove_member(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    await harness.add_org("org-b")
    await harness.add_user("u1")
    assert await store.remove_user_from_organization("u1", "org-b") is False
    assert await store.remove_user_from_organization("nobody", "org-b") is False
    assert not caplog.messages
    await store.add_user_to_organization("u1", "org-b")
    assert await store.remove_user_from_organization("u1", "org-b") is True
    assert caplog.messages[-1] == "Removed user u1 from organization org-b"
    assert await store.get_organization_members("org-b") == []


@pytest.mark.parametrize("membership_row", [False, True])
async def test_no_user_is_removed_from_its_primary_organization(
    harness, store, caplog, membership_row
) -> None:
    await harness.add_user("u1")
    if membership_row:
        assert await store.add_user_to_organization("u1", DEFAULT_ORG, "editor") is True
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(ValidationError) as refused:
        await store.remove_user_from_organization("u1", DEFAULT_ORG)
    assert refused.value.error_code == "validation_error"
    assert refused.value.message == (
        f"User u1 cannot be removed from organization {DEFAULT_ORG}: it is the user's primary "
        "organization"
    )
    assert refused.value.details == {"user_id": "u1", "organization_id": DEFAULT_ORG}
    assert not caplog.messages
    assert [u.id for u in await store.get_organization_members(DEFAULT_ORG)] == ["u1"]
    # A membership row of it stays as it was: adding again without a role changes nothing.
    assert await store.add_user_to_organization("u1", DEFAULT_ORG) is (not membership_row)


async def test_members_are_paged_once_each_in_a_stable_order(harness, store) -> None:
    await harness.add_org("org-b")
    primary = [f"p{i:02d}" for i in range(5)]
    others = [f"m{i:02d}" for i in range(5)]
    for user_id in reversed(primary):
        await harness.add_user(user_id, "org-b")
    for user_id in others:
        await harness.add_user(user_id)
        await store.add_user_to_organization(user_id, "org-b")
    await store.add_user_to_organization("p03", "org-b")  # primary and member: listed once
    pages = [await store.get_organization_members("org-b", offset, 4) for offset in (0, 4, 8)]
    assert [len(p) for p in pages] == [4, 4, 2]
    listed = [u.id for page in pages for u in page]
    assert listed == primary + others
    member = pages[1][1]
    assert member.id == "m00" and member.organization_id == DEFAULT_ORG
    assert member.roles == [] and member.permissions == []
    assert await store.get_organization_members("nope") == []


async def test_set_member_role(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    await harness.add_org("org-b")
    await harness.add_org("org-c")
    await harness.add_user("u1")
    await store.add_user_to_organization("u1", "org-c", "viewer")
    assert await store.set_user_organization_role("u1", "org-b", "editor") is True
    assert caplog.messages[-1] == "Added user u1 to organization org-b with role editor"
    for role in ("admin", "admin", ""):
        assert await store.set_user_organization_role("u1", "org-b", role) is True
        assert caplog.messages[-1] == f"Updated role for user u1 in org org-b to {role}"
    assert await harness.rows(
        "SELECT organization_id, role FROM user_organizations ORDER BY organization_id"
    ) == [("org-b", ""), ("org-c", "viewer")]
    with pytest.raises(OrganizationNotFoundError):
        await store.set_user_organization_role("u1", "nope", "x")
    with pytest.raises(UserNotFoundError):
        await store.set_user_organization_role("nobody", "org-b", "x")


async def test_set_member_role_holds_one_connection_at_a_time(harness) -> None:
    # A pool of one connection: holding the lookup's connection while adding would wait forever.
    from sqlalchemy.ext.asyncio import async_sessionmaker, create_async_engine

    engine = create_async_engine(
        harness.engine.url,
        connect_args={"server_settings": {"search_path": "korva", "timezone": "UTC"}},
        pool_size=1,
        max_overflow=0,
        pool_timeout=5,
    )
    try:
        store = harness.provider(NativeOrganizationMixin)
        store._session_factory = async_sessionmaker(engine, expire_on_commit=False)
        await harness.add_user("u1")
        assert await asyncio.wait_for(
            store.set_user_organization_role("u1", DEFAULT_ORG, "x"), timeout=HANG_SECONDS
        )
    finally:
        await engine.dispose()
