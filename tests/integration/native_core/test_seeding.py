"""Seeding of the default organization and the standard roles, alone and under concurrent
starts."""

from __future__ import annotations

import asyncio
import logging
from collections.abc import AsyncIterator

import pytest
from sqlalchemy import delete, select, text
from sqlalchemy.exc import IntegrityError
from support.native import native_config
from support.waiting import until

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import UserCreateInput
from korva.providers.native import NativeProvider
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.models import OrganizationModel, RoleModel

BASE_LOGGER = "korva.providers.native.mixins.base"


class BaseOnly(NativeBaseMixin):
    pass


@pytest.fixture
async def open_providers() -> AsyncIterator[list[BaseOnly]]:
    providers: list[BaseOnly] = []
    yield providers
    for provider in providers:
        await provider.close()


@pytest.fixture
def make(fresh_db_url, open_providers):
    def build(**overrides) -> BaseOnly:
        provider = BaseOnly(native_config(fresh_db_url, **overrides))
        open_providers.append(provider)
        return provider

    return build


async def _orgs(provider) -> list[OrganizationModel]:
    async with provider._session_factory() as session:
        return list((await session.execute(select(OrganizationModel))).scalars())


async def _roles(provider) -> list[RoleModel]:
    async with provider._session_factory() as session:
        query = select(RoleModel).order_by(RoleModel.created_at, RoleModel.name)
        return list((await session.execute(query)).scalars())


async def test_seed_rows_and_repeat(make, caplog):
    provider = make()
    await provider.initialize()
    (org,) = await _orgs(provider)
    assert (org.id, org.name, org.slug, org.is_active) == (
        "default",
        "Default Organization",
        "default",
        True,
    )
    roles = {role.name: role for role in await _roles(provider)}
    assert {name: role.description for name, role in roles.items()} == {
        "org_member": "Organization member with basic access",
        "org_admin": "Organization administrator",
        "platform_admin": "Platform administrator",
    }
    assert all(len(role.id) == 36 for role in roles.values())

    # One role removed and the organization renamed: only the role comes back.
    async with provider._session_factory() as session:
        await session.execute(delete(RoleModel).where(RoleModel.name == "org_admin"))
        await session.execute(text("UPDATE organizations SET name = 'Renamed'"))
        await session.commit()
    caplog.set_level(logging.INFO, logger=BASE_LOGGER)
    await provider._ensure_default_organization()
    await provider._seed_standard_roles()
    assert caplog.messages == ["Seeded standard role: org_admin"]
    assert [org.name for org in await _orgs(provider)] == ["Renamed"]
    assert roles["org_member"].id in {role.id for role in await _roles(provider)}


@pytest.mark.parametrize(
    ("org", "roles", "expected_orgs", "expected_roles"),
    [(False, True, 0, 3), (True, False, 1, 0), (False, False, 0, 0)],
)
async def test_switches(make, org, roles, expected_orgs, expected_roles):
    provider = make(auto_create_default_org=org, auto_seed_standard_roles=roles)
    await provider.initialize()
    assert len(await _orgs(provider)) == expected_orgs
    assert len(await _roles(provider)) == expected_roles


async def test_custom_default_organization(make):
    provider = make(default_org_id="tenant-0", default_org_name="Tenant Zero")
    await provider.initialize()
    (org,) = await _orgs(provider)
    assert (org.id, org.name, org.slug) == ("tenant-0", "Tenant Zero", "tenant-0")


async def test_a_failed_seed_is_retried_by_the_next_call(make):
    first = make(auto_create_default_org=False, auto_seed_standard_roles=False)
    await first.initialize()
    async with first._session_factory() as session:
        session.add(OrganizationModel(id="other", name="Other", slug="default"))
        await session.commit()

    second = make()
    for _ in range(2):  # not ready while the seed fails: every call tries again
        with pytest.raises(IntegrityError):
            await second.initialize()
        assert second._tables_created is False
    assert await _roles(second) == []

    async with first._session_factory() as session:
        await session.execute(delete(OrganizationModel).where(OrganizationModel.id == "other"))
        await session.commit()
    await second.initialize()
    assert second._tables_created is True
    assert {role.name for role in await _roles(second)} == {
        "org_member",
        "org_admin",
        "platform_admin",
    }


async def test_user_creation_works_once_a_failed_seed_succeeds(make, fresh_db_url, open_providers):
    first = make(auto_create_default_org=False, auto_seed_standard_roles=False)
    await first.initialize()
    async with first._session_factory() as session:
        session.add(OrganizationModel(id="other", name="Other", slug="default"))
        await session.commit()
    provider = NativeProvider(native_config(fresh_db_url))
    open_providers.append(provider)
    gateway = IAMGateway(user_store=provider)

    failed = await gateway.create_user(UserCreateInput(email="a@example.com"), "default")
    assert failed.is_err and failed.error.message == "Failed to create user"

    async with first._session_factory() as session:
        await session.execute(delete(OrganizationModel).where(OrganizationModel.id == "other"))
        await session.commit()
    created = await gateway.create_user(UserCreateInput(email="a@example.com"), "default")
    assert created.is_ok and created.value.roles == ["org_member"]


async def _wait_until_blocked(provider: NativeBaseMixin) -> None:
    # Until a backend of this database waits on a lock (the blocked insert).
    async def blocked() -> bool:
        async with provider._session_factory() as session:
            waiting = await session.execute(
                text(
                    "SELECT count(*) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND wait_event_type = 'Lock'"
                )
            )
            return bool(waiting.scalar())

    await until(blocked, "the concurrent insert blocked")


async def test_concurrent_start_counts_id_and_name_conflicts_as_present(make, caplog):
    first = make(auto_create_default_org=False, auto_seed_standard_roles=False)
    await first.initialize()
    second = make()
    second._tables_created = True  # migrated by the first; seed only

    # Another start has inserted the row but not yet committed: this start does not see it,
    # inserts, waits for the other transaction and then meets the conflict.
    async with first.engine.connect() as other:
        await other.execute(
            text(
                "INSERT INTO organizations (id, name, slug, created_at) "
                "VALUES ('default', 'Default Organization', 'default', now())"
            )
        )
        caplog.set_level(logging.INFO, logger=BASE_LOGGER)
        org_task = asyncio.create_task(second._ensure_default_organization())
        await _wait_until_blocked(first)
        await other.commit()
    await org_task

    async with first.engine.connect() as other:
        await other.execute(
            text(
                "INSERT INTO roles (id, name, created_at) "
                "VALUES ('00000000-0000-0000-0000-000000000002', 'org_member', now())"
            )
        )
        roles_task = asyncio.create_task(second._seed_standard_roles())
        await _wait_until_blocked(first)
        await other.commit()
    await roles_task

    assert len(await _orgs(second)) == 1
    roles = {role.name: role.id for role in await _roles(second)}
    assert roles["org_member"] == "00000000-0000-0000-0000-000000000002"
    assert set(roles) == {"org_member", "org_admin", "platform_admin"}
    assert caplog.messages == [
        "Seeded standard role: org_admin",
        "Seeded standard role: platform_admin",
    ]


async def test_two_providers_starting_together(make):
    one, two = make(), make()
    await asyncio.gather(one.initialize(), two.initialize())
    assert len(await _orgs(one)) == 1
    assert len(await _roles(one)) == 3
