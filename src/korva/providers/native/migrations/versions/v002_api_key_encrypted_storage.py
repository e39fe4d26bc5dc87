"""Version 2: retrievable (encrypted) API keys and a grace period for rotated keys."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import Column, DateTime, String, Text
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration

_PREV_PREVIEW_INDEX = "ix_api_keys_prev_key_preview"


class V002ApiKeyEncryptedStorage(BaseMigration):
    version = 2
    description = "Add encrypted storage and grace period to api_keys"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "api_keys"):
            return
        columns = [
            Column("key_encrypted", Text, nullable=True),
            Column("storage_mode", String(20), nullable=False, server_default="hashed"),
            Column("previous_key_hash", String(256), nullable=True),
            Column("previous_key_preview", String(16), nullable=True),
            Column("previous_key_expires_at", DateTime, nullable=True),
            Column("previous_key_encrypted", Text, nullable=True),
        ]
        for column in columns:
            if not self._column_exists(inspector, "api_keys", column.name):
                ops.add_column("api_keys", column)
        if not self._index_exists(inspector, "api_keys", _PREV_PREVIEW_INDEX):
            ops.create_index(
                _PREV_PREVIEW_INDEX,
                "api_keys",
                ["previous_key_preview"],
                postgresql_where="previous_key_preview IS NOT NULL",
            )

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "api_keys"):
            return
        if self._index_exists(inspector, "api_keys", _PREV_PREVIEW_INDEX):
            ops.drop_index(_PREV_PREVIEW_INDEX, table_name="api_keys")
        for name in (
            "previous_key_encrypted",
            "previous_key_expires_at",
            "previous_key_preview",
            "previous_key_hash",
            "storage_mode",
            "key_encrypted",
        ):
            if self._column_exists(inspector, "api_keys", name):
                ops.drop_column("api_keys", name)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: Encrypted API key data will be PERMANENTLY DELETED!",
            "  - All encrypted key copies (key_encrypted) will be lost",
            "  - Keys with storage_mode='encrypted' will become non-retrievable",
            "  - Any active grace period data will be lost",
        ]
