"""Version 12: a member's role in each additional organization, and the preview index that every
API key validation looks rows up by."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import Column, String
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration

_PREVIEW_INDEX = "ix_api_keys_key_preview"


class V012UserOrganizationRole(BaseMigration):
    version = 12
    description = "Add role to user_organizations and index api_keys.key_preview"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._table_exists(inspector, "user_organizations") and not self._column_exists(
            inspector, "user_organizations", "role"
        ):
            ops.add_column("user_organizations", Column("role", String(100), nullable=True))
        if self._table_exists(inspector, "api_keys") and not self._index_exists(
            inspector, "api_keys", _PREVIEW_INDEX
        ):
            ops.create_index(_PREVIEW_INDEX, "api_keys", ["key_preview"])

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._index_exists(inspector, "api_keys", _PREVIEW_INDEX):
            ops.drop_index(_PREVIEW_INDEX, table_name="api_keys")
        if self._column_exists(inspector, "user_organizations", "role"):
            ops.drop_column("user_organizations", "role")

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: The role column of user_organizations will be DROPPED.",
            "Every membership's role in its additional organization will be permanently lost.",
        ]
