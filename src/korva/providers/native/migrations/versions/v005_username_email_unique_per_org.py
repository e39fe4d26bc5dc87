"""Version 5: usernames and e-mail addresses unique within an organization, not globally."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations import KORVA_SCHEMA
from korva.providers.native.migrations.base import BaseMigration


class V005UsernameEmailUniquePerOrg(BaseMigration):
    version = 5
    description = "Change username/email uniqueness from global to per-organization"

    def _drop_global_unique(
        self,
        ops: Operations,
        inspector: Inspector,
        column: str,
        constraint_name: str,
        index_name: str,
    ) -> None:
        if self._constraint_exists(inspector, "users", constraint_name):
            ops.drop_constraint(constraint_name, "users", type_="unique")
            return
        if self._index_exists(inspector, "users", index_name):
            ops.drop_index(index_name, "users")
            return
        # Version 1's unnamed unique columns carry names the database made up: find by columns.
        for constraint in inspector.get_unique_constraints("users", schema=KORVA_SCHEMA):
            if constraint.get("column_names") == [column]:
                ops.drop_constraint(constraint["name"], "users", type_="unique")
                return

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "users"):
            return
        self._drop_global_unique(
            ops, inspector, "username", "uq_users_username", "ix_users_username"
        )
        self._drop_global_unique(ops, inspector, "email", "uq_users_email", "ix_users_email")
        if not self._constraint_exists(inspector, "users", "uq_users_username_org"):
            ops.create_unique_constraint(
                "uq_users_username_org", "users", ["username", "organization_id"]
            )
        if not self._constraint_exists(inspector, "users", "uq_users_email_org"):
            ops.create_unique_constraint(
                "uq_users_email_org", "users", ["email", "organization_id"]
            )

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "users"):
            return
        if self._constraint_exists(inspector, "users", "uq_users_email_org"):
            ops.drop_constraint("uq_users_email_org", "users", type_="unique")
        if self._constraint_exists(inspector, "users", "uq_users_username_org"):
            ops.drop_constraint("uq_users_username_org", "users", type_="unique")
        ops.create_unique_constraint("uq_users_username", "users", ["username"])
        ops.create_unique_constraint("uq_users_email", "users", ["email"])

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: Restoring global UNIQUE constraints on username and email.",
            "This will FAIL if duplicate usernames or emails exist across organizations.",
            "Ensure data is deduplicated before downgrading.",
        ]
