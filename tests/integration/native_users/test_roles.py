"""Role assignment with its caller check, role and permission queries, the role catalogue and the
organization context of the native user store."""

from __future__ import annotations

import logging
from datetime import UTC

import pytest
from support.native_stores import DEFAULT_ORG, StoreHarness

from korva.core.exceptions import (
    PermissionDeniedError,
    RoleAlreadyExistsError,
    RoleNotFoundError,
    SystemRoleError,
    UserNotFoundError,
)
from korva.core.types.inputs import UserCreateInput
from korva.providers.native.mixins.user_store import NativeUserStoreMixin

LOGGER = "korva.providers.native.mixins.user_store"


@pytest.fixture
def store(harness: StoreHarness) -> NativeUserStoreMixin:
    return harness.provider(NativeUserStoreMixin)


async def _user(store, username: str, roles: list[str], org: str = DEFAULT_ORG, **kw) -> str:
    user = await store.create_user(UserCreateInput(username=username, roles=roles, **kw), org)
    return user.id


async def _platform_admin(harness, store, username: str, org: str = DEFAULT_ORG) -> str:
    """A platform administrator, made the way the administrator bootstrap makes one (creation
    cannot grant the role)."""
    user = await _user(store, username, [], org)
    await harness.execute(
        "INSERT INTO user_roles (user_id, role_id) SELECT :u, id FROM roles "
        "WHERE name = 'platform_admin'",
        u=user,
    )
    return user


async def _grant(
    harness: StoreHarness, permission: str, *, role: str | None = None, user: str | None = None
) -> None:
    await harness.execute(
        "INSERT INTO permissions (id, name) VALUES (gen_random_uuid()::text, :p) "
        "ON CONFLICT (name) DO NOTHING",
        p=permission,
    )
    if role is not None:
        await harness.execute(
            "INSERT INTO role_permissions (role_id, permission_id) SELECT r.id, p.id "
            "FROM roles r, permissions p WHERE r.name = :r AND p.name = :p",
            r=role,
            p=permission,
        )
    if user is not None:
        await harness.execute(
            "INSERT INTO user_permissions (user_id, permission_id) SELECT :u, id "
            "FROM permissions WHERE name = :p",
            u=user,
            p=permission,
        )


# -- assignment --------------------------------------------------------------------------------


async def test_assign_and_remove(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    admin = await _user(store, "admin", ["org_admin"])
    target = await _user(store, "target", ["org_member"])
    await store.create_role("editor", DEFAULT_ORG)
    assert await store.assign_role(target, "editor", DEFAULT_ORG, admin) is True
    assert f"Assigned role 'editor' to user {target}" in caplog.messages
    caplog.clear()
    assert await store.assign_role(target, "editor", DEFAULT_ORG, admin) is False
    assert not caplog.messages
    assert await store.remove_role(target, "editor", DEFAULT_ORG, admin) is True
    assert await store.remove_role(target, "editor", DEFAULT_ORG, admin) is True
    assert caplog.messages == [f"Removed role 'editor' from user {target}"] * 2
    assert await store.assign_role(target, "editor", DEFAULT_ORG, admin) is True
    # An organization administrator may take away its own administration.
    assert await store.remove_role(admin, "org_admin", DEFAULT_ORG, admin) is True
    assert await store.get_user_roles(admin, DEFAULT_ORG) == []


@pytest.mark.parametrize("operation", ["assign", "remove"])
async def test_unprivileged_callers_are_refused_first(harness, store, operation) -> None:
    member = await _user(store, "member", ["org_member"])
    method = getattr(store, f"{operation}_role")
    with pytest.raises(PermissionDeniedError) as caught:
        await method("no-such-user", "no-such-role", DEFAULT_ORG, member)
    assert str(caught.value) == f"User {member} does not have permission to {operation} roles"
    assert caught.value.details == {
        "caller_id": member,
        "target_user_id": "no-such-user",
        "organization_id": DEFAULT_ORG,
        "permission": f"roles:{operation}",
    }


async def test_caller_lookups(harness, store) -> None:
    await harness.add_org("org-b")
    foreign_admin = await _platform_admin(harness, store, "fa", "org-b")
    target = await _user(store, "t", [])
    with pytest.raises(UserNotFoundError) as caught:
        await store.assign_role(target, "org_member", DEFAULT_ORG, foreign_admin)
    assert str(caught.value) == f"Caller user not found: {foreign_admin}"
    with pytest.raises(UserNotFoundError) as empty:
        await store.assign_role(target, "org_member", DEFAULT_ORG, "")
    assert str(empty.value) == "Caller user not found: " and empty.value.details == {}
    flagged = await _user(store, "flag", [])
    await harness.execute(
        "UPDATE users SET metadata_json = '{\"is_platform_admin\": true}' WHERE id = :u", u=flagged
    )
    assert await store.assign_role(target, "org_admin", DEFAULT_ORG, flagged) is True
    cased = await _user(store, "cased", [])
    await store.create_role("Org_admin", DEFAULT_ORG)
    await store.assign_role(cased, "Org_admin", DEFAULT_ORG, flagged)
    with pytest.raises(PermissionDeniedError):
        await store.assign_role(target, "org_member", DEFAULT_ORG, cased)


async def test_target_and_role_must_exist(harness, store) -> None:
    await harness.add_org("org-b")
    admin = await _platform_admin(harness, store, "admin")
    elsewhere = await _user(store, "e", [], "org-b")
    with pytest.raises(UserNotFoundError) as caught:
        await store.assign_role(elsewhere, "org_member", DEFAULT_ORG, admin)
    assert str(caught.value) == f"User {elsewhere} not found in organization {DEFAULT_ORG}"
    assert caught.value.details == {"user_id": elsewhere}
    with pytest.raises(RoleNotFoundError) as role:
        await store.remove_role(admin, "Org_member", DEFAULT_ORG, admin)
    assert str(role.value) == "Role not found in database: Org_member"
    assert role.value.details == {"role": "Org_member"}


@pytest.mark.parametrize("operation", ["assign", "remove"])
async def test_only_platform_administrators_handle_platform_administration(
    harness, store, operation
) -> None:
    org_admin = await _user(store, "oa", ["org_admin"])
    platform_admin = await _platform_admin(harness, store, "pa")
    target = await (
        _platform_admin(harness, store, "t") if operation == "remove" else _user(store, "t", [])
    )
    method = getattr(store, f"{operation}_role")
    for victim in (target, org_admin):
        with pytest.raises(PermissionDeniedError) as caught:
            await method(victim, "platform_admin", DEFAULT_ORG, org_admin)
        assert caught.value.details == {
            "caller_id": org_admin,
            "target_user_id": victim,
            "organization_id": DEFAULT_ORG,
            "permission": f"roles:{operation}",
        }
    assert ("platform_admin" in await store.get_user_roles(target, DEFAULT_ORG)) is (
        operation == "remove"
    )
    assert await method(target, "platform_admin", DEFAULT_ORG, platform_admin) is True
    # Other standard roles stay within an organization administrator's reach.
    assert await store.assign_role(target, "org_admin", DEFAULT_ORG, org_admin) is True


# -- role and permission queries ---------------------------------------------------------------


async def test_permissions_union_roles_and_direct_grants(harness, store) -> None:
    await store.create_role("editor", DEFAULT_ORG)
    user = await _user(store, "u", ["org_member", "editor"])
    for role in ("org_member", "editor"):
        await _grant(harness, "docs:read", role=role)
    await _grant(harness, "docs:read", user=user)
    await _grant(harness, "docs:*", role="editor")
    await _grant(harness, "billing:view", user=user)
    assert sorted(await store.get_user_permissions(user, DEFAULT_ORG)) == [
        "billing:view",
        "docs:*",
        "docs:read",
    ]
    assert sorted(await store.get_user_roles(user, DEFAULT_ORG)) == ["editor", "org_member"]
    assert await store.check_permission(user, "billing:view", DEFAULT_ORG) is True
    assert await store.check_permission(user, "billing:view", DEFAULT_ORG, "r1") is True
    assert await store.check_permission(user, "Docs:read", DEFAULT_ORG) is False
    assert await store.check_permission(user, "docs:write", DEFAULT_ORG) is False
    assert await store.delete_role("editor", DEFAULT_ORG) is True
    assert await store.get_user_roles(user, DEFAULT_ORG) == ["org_member"]
    assert sorted(await store.get_user_permissions(user, DEFAULT_ORG)) == [
        "billing:view",
        "docs:read",
    ]
    assert await store.get_user_roles("nobody", DEFAULT_ORG) == []
    assert await store.get_user_permissions("nobody", DEFAULT_ORG) == []
    assert await store.check_permission("nobody", "docs:read", DEFAULT_ORG) is False


async def test_check_permission_goes_through_the_instance(harness) -> None:
    class Overriding(NativeUserStoreMixin):
        async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
            return ["granted:by-override"]

    store = harness.provider(Overriding)
    assert await store.check_permission("anyone", "granted:by-override", DEFAULT_ORG) is True


# -- catalogue ---------------------------------------------------------------------------------


async def test_standard_roles_are_listed_and_protected(harness, store) -> None:
    roles = await store.list_roles(DEFAULT_ORG)
    assert [r.name for r in roles] == ["org_admin", "org_member", "platform_admin"]
    assert [r.display_name for r in roles] == ["Org Admin", "Org Member", "Platform Admin"]
    assert all(r.is_system for r in roles)
    assert roles[1].description == "Organization member with basic access"
    with pytest.raises(RoleAlreadyExistsError, match="^Cannot create role 'org_admin' - conflicts"):
        await store.create_role("org_admin", DEFAULT_ORG)
    with pytest.raises(SystemRoleError, match="^Cannot modify system role: platform_admin$"):
        await store.update_role("platform_admin", DEFAULT_ORG, description="x")
    with pytest.raises(SystemRoleError, match="^Cannot delete system role: org_member$"):
        await store.delete_role("org_member", DEFAULT_ORG)
    assert (await store.get_role("org_member", "org-x")).is_system is True
    assert await store.get_role("nothing", DEFAULT_ORG) is None


async def test_custom_role_lifecycle(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    created = await store.create_role(
        "Org_admin", DEFAULT_ORG, description="d", permissions=["docs:read"]
    )
    assert not created.is_system and created.permissions == [] and created.metadata == {}
    assert len(created.id) == 36 and created.organization_id is None
    assert created.updated_at is None and created.created_at.tzinfo is UTC
    assert created.display_name == "Org Admin"
    assert await harness.scalar("SELECT count(*) FROM role_permissions") == 0
    with pytest.raises(RoleAlreadyExistsError, match="^Role 'Org_admin' already exists$"):
        await store.create_role("Org_admin", DEFAULT_ORG, description="other")
    unchanged = await store.update_role("Org_admin", DEFAULT_ORG)
    assert unchanged.description == "d"
    assert (await store.update_role("Org_admin", DEFAULT_ORG, description="")).description == ""
    names = [r.name for r in await store.list_roles("elsewhere")]
    assert names == sorted(names) and "Org_admin" in names
    for call in (store.update_role("ghost", DEFAULT_ORG), store.delete_role("ghost", DEFAULT_ORG)):
        with pytest.raises(RoleNotFoundError, match="^Role 'ghost' not found$"):
            await call
    assert await store.delete_role("Org_admin", DEFAULT_ORG) is True
    assert caplog.messages == [
        "Created custom role: Org_admin",
        "Updated role: Org_admin",
        "Updated role: Org_admin",
        "Deleted role: Org_admin",
    ]


@pytest.mark.parametrize(
    ("name", "display"),
    [("data-team_lead", "Data-Team Lead"), ("v2_admin", "V2 Admin"), ("mIXed_CASE", "Mixed Case")],
)
async def test_display_names(store, name, display) -> None:
    assert (await store.create_role(name, DEFAULT_ORG)).display_name == display


# -- organization context ----------------------------------------------------------------------


async def test_organization_context(harness, store, caplog) -> None:
    await harness.add_org(
        "org-b", is_active=False, settings_json="{broken", metadata_json='{"m": 1}'
    )
    await harness.add_org("org-c")
    org_b = await store.get_organization("org-b")
    assert org_b.is_active is False and org_b.settings == {} and org_b.metadata == {"m": 1}
    assert any("Corrupted settings_json for organization org-b" in m for m in caplog.messages)
    assert await store.get_organization("missing") is None
    # The primary organization first, and once when a membership row names it too; then the
    # others by identifier.
    user = await _user(store, "member", [])
    assert [o.id for o in await store.get_user_organizations(user)] == [DEFAULT_ORG]
    for org in ("org-c", DEFAULT_ORG, "org-b"):
        await harness.execute(
            "INSERT INTO user_organizations (user_id, organization_id) VALUES (:u, :o)",
            u=user,
            o=org,
        )
    listed = [o.id for o in await store.get_user_organizations(user)]
    assert listed == [DEFAULT_ORG, "org-b", "org-c"]
    assert await store.get_user_organizations("nobody") == []
