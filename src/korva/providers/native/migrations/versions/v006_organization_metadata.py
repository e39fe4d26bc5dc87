"""Version 6: the remaining organization fields and the owner's foreign key."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import Boolean, Column, DateTime, String, Text
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations import KORVA_SCHEMA
from korva.providers.native.migrations.base import BaseMigration

_OWNER_FK = "fk_organizations_owner_id"


class V006OrganizationMetadata(BaseMigration):
    version = 6
    description = "Add metadata columns to organizations table"

    @staticmethod
    def _foreign_key_names(inspector: Inspector) -> list[str]:
        return [
            fk["name"]
            for fk in inspector.get_foreign_keys("organizations", schema=KORVA_SCHEMA)
            if fk.get("name")
        ]

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "organizations"):
            return
        for column in (
            Column("description", Text, nullable=True),
            Column("is_active", Boolean, nullable=False, server_default="true"),
            Column("owner_id", String(36), nullable=True),
            Column("settings_json", Text, nullable=True),
            Column("metadata_json", Text, nullable=True),
            Column("updated_at", DateTime, nullable=True),
        ):
            if not self._column_exists(inspector, "organizations", column.name):
                ops.add_column("organizations", column)
        if _OWNER_FK not in self._foreign_key_names(inspector):
            ops.create_foreign_key(
                _OWNER_FK, "organizations", "users", ["owner_id"], ["id"], ondelete="SET NULL"
            )

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "organizations"):
            return
        if _OWNER_FK in self._foreign_key_names(inspector):
            ops.drop_constraint(_OWNER_FK, "organizations", type_="foreignkey")
        for name in (
            "updated_at",
            "metadata_json",
            "settings_json",
            "owner_id",
            "is_active",
            "description",
        ):
            if self._column_exists(inspector, "organizations", name):
                ops.drop_column("organizations", name)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: Organization metadata columns will be DROPPED.",
            "This will permanently delete all organization descriptions, settings, and metadata.",
        ]
