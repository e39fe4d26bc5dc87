"""The gateway's answers about users on the native provider: an update returns the roles the user
keeps."""

from __future__ import annotations

import uuid

import pytest

from korva.core.types.inputs import UserCreateInput, UserUpdateInput

from .conftest import ORG


def _email() -> str:
    return f"user-{uuid.uuid4().hex[:10]}@example.com"


@pytest.mark.parametrize(
    ("roles", "change"),
    [
        (["org_admin"], UserUpdateInput(display_name="Renamed")),
        (["org_admin", "org_member"], UserUpdateInput(metadata={"team": "blue"})),
        ([], UserUpdateInput(is_active=False)),
    ],
)
async def test_update_user_returns_the_roles_kept(native, make_gateway, roles, change):
    gateway = make_gateway()
    user = await native.create_user(UserCreateInput(email=_email(), roles=roles), ORG)
    updated = await gateway.update_user(user.id, change, ORG)
    assert updated.is_ok
    stored = (await gateway.get_user_roles(user.id, ORG)).value
    assert stored and sorted(updated.value.roles) == sorted(stored) == sorted(user.roles)
