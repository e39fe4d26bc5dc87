"""Version 8: SSO partner restrictions and the secret-rotation grace period."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import Column, DateTime, Integer, String, Text
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration


class V008SSOPartnerSecurityFields(BaseMigration):
    version = 8
    description = "Add security and grace period fields to sso_partners table"

    _SECURITY_COLUMNS: list[tuple[str, Column]] = [
        ("allowed_email_domains_json", Column("allowed_email_domains_json", Text, nullable=True)),
        ("allowed_source_ips_json", Column("allowed_source_ips_json", Text, nullable=True)),
        ("max_users", Column("max_users", Integer, nullable=True)),
        ("allowed_roles_json", Column("allowed_roles_json", Text, nullable=True)),
    ]
    _GRACE_PERIOD_COLUMNS: list[tuple[str, Column]] = [
        ("previous_secret_hash", Column("previous_secret_hash", String(256), nullable=True)),
        ("previous_secret_encrypted", Column("previous_secret_encrypted", Text, nullable=True)),
        (
            "previous_secret_expires_at",
            Column("previous_secret_expires_at", DateTime, nullable=True),
        ),
    ]

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "sso_partners"):
            return
        for name, column in self._SECURITY_COLUMNS + self._GRACE_PERIOD_COLUMNS:
            if not self._column_exists(inspector, "sso_partners", name):
                ops.add_column("sso_partners", column)

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "sso_partners"):
            return
        for name, _column in reversed(self._GRACE_PERIOD_COLUMNS + self._SECURITY_COLUMNS):
            if self._column_exists(inspector, "sso_partners", name):
                ops.drop_column("sso_partners", name)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: SSO partner security fields will be DROPPED.",
            "This will permanently delete all email domain restrictions, IP restrictions, "
            "max user limits, role restrictions, and active grace period data.",
        ]
