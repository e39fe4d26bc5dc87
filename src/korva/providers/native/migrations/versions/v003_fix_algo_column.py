"""Version 3: record each stored password hash's real algorithm in ``algo`` (data only)."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import text
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration


class V003FixAlgoColumn(BaseMigration):
    version = 3
    description = "Fix algo column to store actual algorithm variant"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "local_credentials"):
            return
        ops.execute(
            text(
                "UPDATE local_credentials SET algo = 'argon2id' "
                "WHERE hashed_secret LIKE '$argon2id$%'"
            )
        )
        ops.execute(
            text(
                "UPDATE local_credentials SET algo = 'bcrypt' "
                "WHERE hashed_secret LIKE '$2b$%' OR hashed_secret LIKE '$2a$%'"
            )
        )

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "local_credentials"):
            return
        ops.execute(text("UPDATE local_credentials SET algo = 'mixed'"))

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "The algo column will be reverted to 'mixed' for all credentials.",
            "This is safe as password verification uses hash prefix auto-detection.",
        ]
