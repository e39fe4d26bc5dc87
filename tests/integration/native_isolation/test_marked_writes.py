"""Every write of the native provider's users, passwords, sessions, identities, organizations,
memberships and roles is one write of the provider's rule (its sessions at read committed, a lost
transaction run again, an unresolvable one korva's error), and says so."""

from __future__ import annotations

import pytest

from korva.providers.native import NativeProvider, NativeUserStoreProvider
from korva.providers.native._writes import is_write

WRITES = [
    # users and their passwords
    "create_user",
    "create_user_with_password",
    "update_user",
    "delete_user",
    "set_user_password",
    "change_password",
    "admin_reset_password",
    # outside identities (the sign-in's look-up stamps the identity's use)
    "get_user_by_external_identity",
    "link_external_identity",
    "unlink_external_identity",
    # sessions
    "create_session",
    "_revoke_session_row",
    "revoke_all_sessions",
    # roles and their assignments
    "create_role",
    "update_role",
    "delete_role",
    "assign_role",
    "remove_role",
    # organizations and memberships
    "create_organization",
    "update_organization",
    "delete_organization",
    "add_user_to_organization",
    "remove_user_from_organization",
    "set_user_organization_role",
    # the seed of a new database
    "_seed_standard_roles",
    "_ensure_default_organization",
]


@pytest.mark.parametrize("name", WRITES)
def test_each_write_is_one_of_the_rule(name) -> None:
    assert is_write(getattr(NativeProvider, name))


def test_the_user_store_alone_marks_its_writes_too() -> None:
    for name in ("create_user", "update_user", "delete_user", "set_user_password", "assign_role"):
        assert is_write(getattr(NativeUserStoreProvider, name)), name
