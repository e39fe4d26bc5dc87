"""Version 15: the ``dpop_replay`` table, the DPoP replay store shared by every worker.

Each row is one accepted proof or one used server nonce: a 32-byte digest and the moment after
which the proof or nonce could not pass again anyway. Inserting a digest that a live row holds
fails, which makes each proof and nonce good once across every process on the database; expired
rows are deleted in the background by the store.
"""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import Column, DateTime, LargeBinary
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration

_TABLE_NAME = "dpop_replay"
_EXPIRY_INDEX = "ix_dpop_replay_expires_at"


class V015DPoPReplayTable(BaseMigration):
    version = 15
    description = "Create dpop_replay table for DPoP proofs and nonces shared across workers"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE_NAME):
            ops.create_table(
                _TABLE_NAME,
                Column("key", LargeBinary, primary_key=True),
                Column("expires_at", DateTime, nullable=False),
            )
        elif self._index_exists(inspector, _TABLE_NAME, _EXPIRY_INDEX):
            return
        ops.create_index(_EXPIRY_INDEX, _TABLE_NAME, ["expires_at"])

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE_NAME):
            return
        if self._index_exists(inspector, _TABLE_NAME, _EXPIRY_INDEX):
            ops.drop_index(_EXPIRY_INDEX, table_name=_TABLE_NAME)
        ops.drop_table(_TABLE_NAME)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "Dropping dpop_replay forgets every DPoP proof and nonce accepted so far: a proof "
            "still inside its window could be accepted once more."
        ]
