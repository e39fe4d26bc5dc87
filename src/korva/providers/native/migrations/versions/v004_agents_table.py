"""Version 4: the ``agents`` table of registered AI agent identities."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import Column, DateTime, ForeignKey, Integer, String, Text, UniqueConstraint, func
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration

FK_USERS_ID = "users.id"
FK_ORGANIZATIONS_ID = "organizations.id"


class V004AgentsTable(BaseMigration):
    version = 4
    description = "Create agents table for Agent IAM"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._table_exists(inspector, "agents"):
            return
        ops.create_table(
            "agents",
            Column("id", String(255), primary_key=True),
            Column("name", String(255), nullable=False),
            Column("agent_type", String(20), nullable=False),
            Column("model", String(100), nullable=True),
            Column(
                "owner_user_id",
                String(36),
                ForeignKey(FK_USERS_ID, ondelete="CASCADE"),
                nullable=False,
            ),
            Column(
                "operator_org_id",
                String(36),
                ForeignKey(FK_ORGANIZATIONS_ID, ondelete="RESTRICT"),
                nullable=False,
            ),
            Column("status", String(20), nullable=False, server_default="active"),
            Column("max_delegation_depth", Integer, nullable=False, server_default="3"),
            Column("allowed_scopes_json", Text, nullable=True),
            Column("metadata_json", Text, nullable=True),
            Column("created_at", DateTime, nullable=False, server_default=func.now()),
            Column("updated_at", DateTime, nullable=True),
            Column("revoked_at", DateTime, nullable=True),
            UniqueConstraint("name", "operator_org_id", name="uq_agent_name_org"),
        )
        for name, columns in (
            ("ix_agents_agent_type", ["agent_type"]),
            ("ix_agents_owner_user_id", ["owner_user_id"]),
            ("ix_agents_operator_org_id", ["operator_org_id"]),
            ("ix_agents_status", ["status"]),
            ("ix_agents_org_status", ["operator_org_id", "status"]),
        ):
            if not self._index_exists(inspector, "agents", name):
                ops.create_index(name, "agents", columns)

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._table_exists(inspector, "agents"):
            ops.drop_table("agents")

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "The 'agents' table will be DROPPED with all agent registrations.",
            "All agent identity data will be permanently lost.",
        ]
