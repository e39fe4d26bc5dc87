"""A membership or a role assignment made while its user is deleted: the user is deleted after
the change has found it and before the change writes. Either the change holds the user it found,
and the membership or assignment goes with the user, or it would meet the database's
foreign-key error."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest
from support.native_stores import DEFAULT_ORG, StoreHarness
from support.waiting import HANG_SECONDS, until

from korva.core.types.inputs import UserCreateInput
from korva.providers.native.mixins.organization import NativeOrganizationMixin
from korva.providers.native.mixins.user_store import NativeUserStoreMixin


@pytest.fixture
def store(harness: StoreHarness):
    return harness.provider(NativeUserStoreMixin, NativeOrganizationMixin)


async def _add_member(store, user_id: str, admin: str) -> bool:
    return await store.add_user_to_organization(user_id, "org-b", "viewer")


async def _assign_editor(store, user_id: str, admin: str) -> bool:
    return await store.assign_role(user_id, "editor", DEFAULT_ORG, admin)


def _pause_after_statement(store, count: int, pause: Any) -> None:
    """The first session of the store to run `count` statements awaits `pause` after the last."""
    factory = store._session_factory
    paused = False

    def open_session() -> Any:
        session = factory()
        original = session.execute
        ran = 0

        async def execute(*args: Any, **kwargs: Any) -> Any:
            nonlocal ran, paused
            found = await original(*args, **kwargs)
            ran += 1
            if ran == count and not paused:
                paused = True
                await pause()
            return found

        session.execute = execute
        return session

    store._session_factory = open_session


# The change, and the statement of its writing session that finds the user.
@pytest.mark.parametrize(("change", "finds_user"), [(_add_member, 2), (_assign_editor, 3)])
async def test_a_user_deleted_between_a_changes_look_up_and_its_write(
    harness, store, change, finds_user
) -> None:
    await harness.add_org("org-b")
    admin = await store.create_user(
        UserCreateInput(username="admin", roles=["org_admin"]), DEFAULT_ORG
    )
    await store.create_role("editor", DEFAULT_ORG)
    user_id = await harness.add_user("doomed")
    deletion: asyncio.Task[None] | None = None

    async def delete_meanwhile() -> None:
        nonlocal deletion
        deletion = asyncio.ensure_future(
            harness.execute("DELETE FROM users WHERE id = :u", u=user_id)
        )

        async def through_or_waiting() -> bool:
            return deletion.done() or bool(
                await harness.scalar(
                    "SELECT count(*) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND wait_event_type = 'Lock'"
                )
            )

        await until(through_or_waiting, "the deletion through or waiting for the change")

    _pause_after_statement(store, finds_user, delete_meanwhile)
    async with asyncio.timeout(HANG_SECONDS):  # only stops a broken run
        assert await change(store, user_id, admin.id) is True
        assert deletion is not None
        await deletion
    assert (
        await harness.rows(
            "SELECT 1 FROM user_organizations WHERE user_id = :u "
            "UNION ALL SELECT 1 FROM user_roles WHERE user_id = :u",
            u=user_id,
        )
        == []
    )
