"""Version 16: indexes for the look-ups that read every row of a growing table.

A user's sessions and external identities, the assignments of a role and the organizations a
user owns were found by a full scan: listing, revoking or ending a user's sessions, a password
change or reset, and deleting a user or a role each cost a read of the whole table, and the
foreign keys' own actions (cascade, set null) scanned the same way. Memberships were keyed by
user only, so listing an organization's members and deleting an organization scanned them all;
and an organization's primary members had no index in identifier order, so a page of members
read and sorted every one of them.

Only indexes are added; no row changes. Building an index locks its table against writes, so each
index is built in a transaction of its own: a table is locked only while its own index builds, not
until the last one is done. An index that failed to build leaves nothing behind, and the version
runs again over the ones already there; an index of one of these names left invalid (by a build
with CONCURRENTLY that did not finish) is built again. Recorded, the version names the indexes
missing (a rollback stopped halfway dropped some), and an upgrade builds them again.
"""

from __future__ import annotations

from typing import Any

from alembic.operations import Operations
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations import KORVA_SCHEMA
from korva.providers.native.migrations.base import BaseMigration

# (index, table, columns), in the order they are created; dropped in reverse.
LOOKUP_INDEXES: tuple[tuple[str, str, tuple[str, ...]], ...] = (
    ("ix_sessions_user_id", "sessions", ("user_id",)),
    ("ix_external_identities_user_id", "external_identities", ("user_id",)),
    ("ix_user_roles_role_id", "user_roles", ("role_id",)),
    ("ix_organizations_owner_id", "organizations", ("owner_id",)),
    ("ix_user_organizations_org_user", "user_organizations", ("organization_id", "user_id")),
    ("ix_users_org_id", "users", ("organization_id", "id")),
)


class V016LookupIndexes(BaseMigration):
    version = 16
    description = "Index sessions, identities, role assignments, owners and members for look-ups"
    atomic = False

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        for name, table, columns in LOOKUP_INDEXES:
            if not self._table_exists(inspector, table):
                continue
            found = _index(inspector, table, name)
            if found is not None and not _invalid(found):
                continue
            if found is not None:
                # The planner never reads an invalid index, and CREATE ... IF NOT EXISTS would
                # take it for built.
                ops.drop_index(name, table_name=table, if_exists=True)
            ops.create_index(name, table, list(columns), if_not_exists=True)

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        for name, table, _ in reversed(LOOKUP_INDEXES):
            if self._index_exists(inspector, table, name):
                ops.drop_index(name, table_name=table, if_exists=True)

    def leftovers(self, inspector: Inspector) -> list[str]:
        return [
            name for name, table, _ in LOOKUP_INDEXES if self._index_exists(inspector, table, name)
        ]

    def missing(self, inspector: Inspector) -> list[str]:
        # An invalid index counts as missing: the planner never reads it, and the upgrade
        # builds it again.
        found = []
        for name, table, _ in LOOKUP_INDEXES:
            if not self._table_exists(inspector, table):
                continue
            index = _index(inspector, table, name)
            if index is None or _invalid(index):
                found.append(name)
        return found


def _index(inspector: Inspector, table: str, name: str) -> Any | None:
    """The reflected index of `table` named `name`, or None."""
    return next(
        (i for i in inspector.get_indexes(table, schema=KORVA_SCHEMA) if i["name"] == name), None
    )


def _invalid(index: Any) -> bool:
    return bool(index.get("dialect_options", {}).get("postgresql_invalid"))
