"""Version 11: bind an API key to a client key (proof of possession)."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import Column, String
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration


class V011ApiKeyPoPBinding(BaseMigration):
    version = 11
    description = "Add proof-of-possession binding fields (binding_mode, bound_jkt) to api_keys"

    _COLUMNS: list[tuple[str, Column]] = [
        (
            "binding_mode",
            Column("binding_mode", String(16), nullable=False, server_default="bearer"),
        ),
        ("bound_jkt", Column("bound_jkt", String(64), nullable=True)),
    ]

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "api_keys"):
            return
        for name, column in self._COLUMNS:
            if not self._column_exists(inspector, "api_keys", name):
                ops.add_column("api_keys", column)

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "api_keys"):
            return
        for name, _column in reversed(self._COLUMNS):
            if self._column_exists(inspector, "api_keys", name):
                ops.drop_column("api_keys", name)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: API key proof-of-possession binding fields will be DROPPED.",
            "Any sender-constrained (DPoP-bound) keys will revert to bearer behavior, removing "
            "their stolen-token protection.",
        ]
