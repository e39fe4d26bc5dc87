"""Version 7: the ``sso_partners`` registry for IdP-initiated sign-on."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import Boolean, Column, DateTime, ForeignKey, String, Text, UniqueConstraint, func
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration

FK_ORGANIZATIONS_ID = "organizations.id"


class V007SSOPartnersTable(BaseMigration):
    version = 7
    description = "Create sso_partners table for IdP-Initiated SSO"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._table_exists(inspector, "sso_partners"):
            return
        ops.create_table(
            "sso_partners",
            Column("id", String(36), primary_key=True),
            Column(
                "org_id",
                String(36),
                ForeignKey(FK_ORGANIZATIONS_ID, ondelete="CASCADE"),
                nullable=True,
            ),
            Column("partner_name", String(255), nullable=False),
            Column("consumer_key", String(255), nullable=False, unique=True),
            Column("consumer_secret_hash", String(256), nullable=False),
            Column("consumer_secret_encrypted", Text, nullable=True),
            Column("allowed_origins_json", Text, nullable=True),
            Column("sso_mode", String(20), nullable=False, server_default="idp_initiated"),
            Column("user_provisioning", String(20), nullable=False, server_default="jit"),
            Column("metadata_json", Text, nullable=True),
            Column("is_active", Boolean, nullable=False, server_default="true"),
            Column("created_at", DateTime, nullable=False, server_default=func.now()),
            Column("updated_at", DateTime, nullable=True),
            UniqueConstraint("partner_name", "org_id", name="uq_sso_partner_name_org"),
        )
        if not self._index_exists(inspector, "sso_partners", "ix_sso_partners_consumer_key"):
            ops.create_index(
                "ix_sso_partners_consumer_key", "sso_partners", ["consumer_key"], unique=True
            )
        if not self._index_exists(inspector, "sso_partners", "ix_sso_partners_org_id"):
            ops.create_index("ix_sso_partners_org_id", "sso_partners", ["org_id"])
        if not self._index_exists(inspector, "sso_partners", "ix_sso_partners_org_active"):
            ops.create_index("ix_sso_partners_org_active", "sso_partners", ["org_id", "is_active"])

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._table_exists(inspector, "sso_partners"):
            ops.drop_table("sso_partners")

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "The 'sso_partners' table will be DROPPED with all partner registrations.",
            "All SSO partner data including consumer keys will be permanently lost.",
        ]
