"""Version 1: the thirteen tables the native store starts from."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import (
    Boolean,
    Column,
    DateTime,
    ForeignKey,
    Index,
    String,
    Text,
    UniqueConstraint,
    func,
)
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration

FK_ORGANIZATIONS_ID = "organizations.id"
FK_USERS_ID = "users.id"


class V001InitialSchema(BaseMigration):
    version = 1
    description = "Initial Korva schema (organizations, users, RBAC, API keys)"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, "organizations"):
            ops.create_table(
                "organizations",
                Column("id", String(36), primary_key=True),
                Column("name", String(255), nullable=False),
                Column("slug", String(100), nullable=False, unique=True),
                Column("created_at", DateTime, nullable=False, server_default=func.now()),
            )
        for table in ("roles", "permissions"):
            if not self._table_exists(inspector, table):
                ops.create_table(
                    table,
                    Column("id", String(36), primary_key=True),
                    Column("name", String(100), nullable=False, unique=True),
                    Column("description", Text, nullable=True),
                    Column("created_at", DateTime, nullable=False, server_default=func.now()),
                )
        if not self._table_exists(inspector, "users"):
            ops.create_table(
                "users",
                Column("id", String(36), primary_key=True),
                Column("username", String(100), nullable=False, unique=True),
                Column("display_name", String(100), nullable=True),
                Column("email", String(255), nullable=True, unique=True),
                Column("first_name", String(100), nullable=True),
                Column("last_name", String(100), nullable=True),
                Column("avatar_url", Text, nullable=True),
                Column("is_active", Boolean, nullable=False, default=True),
                Column("is_verified", Boolean, nullable=False, default=False),
                Column(
                    "organization_id",
                    String(36),
                    ForeignKey(FK_ORGANIZATIONS_ID, ondelete="RESTRICT"),
                    nullable=False,
                    index=True,
                ),
                Column("metadata_json", Text, nullable=True),
                Column("created_at", DateTime, nullable=False, server_default=func.now()),
                Column("updated_at", DateTime, nullable=True),
                Column("last_login_at", DateTime, nullable=True),
            )
        if not self._table_exists(inspector, "external_identities"):
            ops.create_table(
                "external_identities",
                Column("id", String(36), primary_key=True),
                Column(
                    "user_id",
                    String(36),
                    ForeignKey(FK_USERS_ID, ondelete="CASCADE"),
                    nullable=False,
                ),
                Column("provider_type", String(50), nullable=False),
                Column("provider_id", String(100), nullable=False),
                Column("external_id", String(255), nullable=False),
                Column("email", String(255), nullable=True),
                Column("username", String(100), nullable=True),
                Column("display_name", String(100), nullable=True),
                Column("attributes_json", Text, nullable=True),
                Column("linked_at", DateTime, nullable=False, server_default=func.now()),
                Column("last_used_at", DateTime, nullable=True),
                UniqueConstraint(
                    "provider_type", "provider_id", "external_id", name="uq_external_identity"
                ),
            )
        if not self._table_exists(inspector, "local_credentials"):
            ops.create_table(
                "local_credentials",
                Column(
                    "user_id",
                    String(36),
                    ForeignKey(FK_USERS_ID, ondelete="CASCADE"),
                    primary_key=True,
                ),
                Column("hashed_secret", Text, nullable=False),
                Column("algo", String(20), nullable=False, default="bcrypt"),
                Column("salt", String(255), nullable=True),
                Column("updated_at", DateTime, nullable=False, server_default=func.now()),
            )
        if not self._table_exists(inspector, "sessions"):
            ops.create_table(
                "sessions",
                Column("id", String(36), primary_key=True),
                Column(
                    "user_id",
                    String(36),
                    ForeignKey(FK_USERS_ID, ondelete="CASCADE"),
                    nullable=False,
                ),
                Column("access_token_hash", String(64), nullable=True, index=True),
                Column("expires_at", DateTime, nullable=False, index=True),
                Column("is_revoked", Boolean, nullable=False, default=False),
                Column("created_at", DateTime, nullable=False, server_default=func.now()),
                Column("revoked_at", DateTime, nullable=True),
            )
        # Memberships and grants: two keys forming the primary key, and the time of pairing.
        for table, (left, left_fk), (right, right_fk), stamp in (
            (
                "user_organizations",
                ("user_id", FK_USERS_ID),
                ("organization_id", FK_ORGANIZATIONS_ID),
                "joined_at",
            ),
            ("user_roles", ("user_id", FK_USERS_ID), ("role_id", "roles.id"), "assigned_at"),
            (
                "role_permissions",
                ("role_id", "roles.id"),
                ("permission_id", "permissions.id"),
                "assigned_at",
            ),
            (
                "user_permissions",
                ("user_id", FK_USERS_ID),
                ("permission_id", "permissions.id"),
                "assigned_at",
            ),
        ):
            if not self._table_exists(inspector, table):
                ops.create_table(
                    table,
                    Column(
                        left, String(36), ForeignKey(left_fk, ondelete="CASCADE"), primary_key=True
                    ),
                    Column(
                        right,
                        String(36),
                        ForeignKey(right_fk, ondelete="CASCADE"),
                        primary_key=True,
                    ),
                    Column(stamp, DateTime, nullable=False, server_default=func.now()),
                )
        if not self._table_exists(inspector, "api_keys"):
            ops.create_table(
                "api_keys",
                Column("id", String(36), primary_key=True),
                Column("name", String(255), nullable=False),
                Column("key_hash", String(256), nullable=False, unique=True, index=True),
                Column("key_preview", String(16), nullable=False),
                Column("tier", String(20), nullable=False, default="service", index=True),
                Column("scopes_json", Text, nullable=True),
                Column(
                    "organization_id",
                    String(36),
                    ForeignKey(FK_ORGANIZATIONS_ID, ondelete="CASCADE"),
                    nullable=True,
                    index=True,
                ),
                Column(
                    "user_id",
                    String(36),
                    ForeignKey(FK_USERS_ID, ondelete="CASCADE"),
                    nullable=True,
                    index=True,
                ),
                Column(
                    "parent_key_id",
                    String(36),
                    ForeignKey("api_keys.id", ondelete="SET NULL"),
                    nullable=True,
                    index=True,
                ),
                Column("is_active", Boolean, nullable=False, default=True),
                Column("expires_at", DateTime, nullable=True, index=True),
                Column("created_at", DateTime, nullable=False, server_default=func.now()),
                Column("last_used_at", DateTime, nullable=True),
                Column("revoked_at", DateTime, nullable=True),
                Column("created_by", String(36), nullable=True),
                Column("metadata_json", Text, nullable=True),
            )
        if not self._table_exists(inspector, "third_party_integrations"):
            ops.create_table(
                "third_party_integrations",
                Column("id", String(36), primary_key=True),
                Column(
                    "organization_id",
                    String(36),
                    ForeignKey(FK_ORGANIZATIONS_ID, ondelete="CASCADE"),
                    nullable=False,
                    index=True,
                ),
                Column(
                    "user_id",
                    String(36),
                    ForeignKey(FK_USERS_ID, ondelete="CASCADE"),
                    nullable=False,
                    index=True,
                ),
                Column("connector", String(100), nullable=False),
                Column("user_identifier", String(255), nullable=False),
                Column("encrypted_auth_string", Text, nullable=False),
                Column("scopes_json", Text, nullable=True),
                Column("is_selected", Boolean, nullable=False, default=False),
                Column("is_active", Boolean, nullable=False, default=True),
                Column("metadata_json", Text, nullable=True),
                Column("created_at", DateTime, nullable=False, server_default=func.now()),
                Column("updated_at", DateTime, nullable=True),
                UniqueConstraint(
                    "organization_id",
                    "user_id",
                    "connector",
                    "user_identifier",
                    name="uq_third_party_integration",
                ),
                Index(
                    "ix_third_party_org_user_connector", "organization_id", "user_id", "connector"
                ),
                Index("ix_third_party_connector", "connector"),
            )

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        # Reverse creation order: every table goes before the tables its foreign keys name.
        for table in [
            "third_party_integrations",
            "api_keys",
            "user_permissions",
            "role_permissions",
            "user_roles",
            "user_organizations",
            "sessions",
            "local_credentials",
            "external_identities",
            "users",
            "permissions",
            "roles",
            "organizations",
        ]:
            if self._table_exists(inspector, table):
                ops.drop_table(table)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: This will DROP ALL Korva tables!",
            "All data will be PERMANENTLY DELETED:",
            "  - All users and their profiles",
            "  - All organizations",
            "  - All roles and permissions",
            "  - All API keys",
            "  - All third-party integrations",
            "  - All sessions and credentials",
        ]
