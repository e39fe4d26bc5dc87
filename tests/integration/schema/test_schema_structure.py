"""What `Base.metadata.create_all` builds in PostgreSQL, read back with the inspector and compared
with the expected tables, columns, keys, constraints and indexes."""

from __future__ import annotations

import re
import uuid

import pytest
from sqlalchemy import TIMESTAMP, Engine, inspect
from sqlalchemy.orm import RelationshipDirection

from korva.providers.native import models
from korva.providers.native.models import Base, generate_uuid


def V(n: int) -> str:
    return f"VARCHAR({n})"


T, B, INT, D = "TEXT", "BOOLEAN", "INTEGER", "TIMESTAMP WITHOUT TIME ZONE"
NOW = "now()"
NULL, NOT_NULL = True, False

# table -> columns in order: (name, type, nullable, server default)
COLUMNS: dict[str, list[tuple[str, str, bool, str | None]]] = {
    "users": [
        ("id", V(36), NOT_NULL, None),
        ("username", V(100), NOT_NULL, None),
        ("display_name", V(100), NULL, None),
        ("email", V(255), NULL, None),
        ("first_name", V(100), NULL, None),
        ("last_name", V(100), NULL, None),
        ("avatar_url", T, NULL, None),
        ("is_active", B, NOT_NULL, None),
        ("is_verified", B, NOT_NULL, None),
        ("organization_id", V(36), NOT_NULL, None),
        ("metadata_json", T, NULL, None),
        ("created_at", D, NOT_NULL, NOW),
        ("updated_at", D, NULL, None),
        ("last_login_at", D, NULL, None),
    ],
    "external_identities": [
        ("id", V(36), NOT_NULL, None),
        ("user_id", V(36), NOT_NULL, None),
        ("provider_type", V(50), NOT_NULL, None),
        ("provider_id", V(100), NOT_NULL, None),
        ("external_id", V(255), NOT_NULL, None),
        ("email", V(255), NULL, None),
        ("username", V(100), NULL, None),
        ("display_name", V(100), NULL, None),
        ("attributes_json", T, NULL, None),
        ("linked_at", D, NOT_NULL, NOW),
        ("last_used_at", D, NULL, None),
    ],
    "local_credentials": [
        ("user_id", V(36), NOT_NULL, None),
        ("hashed_secret", T, NOT_NULL, None),
        ("algo", V(20), NOT_NULL, None),
        ("salt", V(255), NULL, None),
        ("updated_at", D, NOT_NULL, NOW),
    ],
    "sessions": [
        ("id", V(36), NOT_NULL, None),
        ("user_id", V(36), NOT_NULL, None),
        ("access_token_hash", V(64), NULL, None),
        ("expires_at", D, NOT_NULL, None),
        ("is_revoked", B, NOT_NULL, None),
        ("created_at", D, NOT_NULL, NOW),
        ("revoked_at", D, NULL, None),
    ],
    "organizations": [
        ("id", V(36), NOT_NULL, None),
        ("name", V(255), NOT_NULL, None),
        ("slug", V(100), NOT_NULL, None),
        ("description", T, NULL, None),
        ("is_active", B, NOT_NULL, "true"),
        ("owner_id", V(36), NULL, None),
        ("settings_json", T, NULL, None),
        ("metadata_json", T, NULL, None),
        ("created_at", D, NOT_NULL, NOW),
        ("updated_at", D, NULL, None),
    ],
    "user_organizations": [
        ("user_id", V(36), NOT_NULL, None),
        ("organization_id", V(36), NOT_NULL, None),
        ("joined_at", D, NOT_NULL, NOW),
        ("role", V(100), NULL, None),
    ],
    **{
        table: [
            ("id", V(36), NOT_NULL, None),
            ("name", V(100), NOT_NULL, None),
            ("description", T, NULL, None),
            ("created_at", D, NOT_NULL, NOW),
        ]
        for table in ("roles", "permissions")
    },
    "user_roles": [
        ("user_id", V(36), NOT_NULL, None),
        ("role_id", V(36), NOT_NULL, None),
        ("assigned_at", D, NOT_NULL, NOW),
    ],
    "role_permissions": [
        ("role_id", V(36), NOT_NULL, None),
        ("permission_id", V(36), NOT_NULL, None),
        ("assigned_at", D, NOT_NULL, NOW),
    ],
    "user_permissions": [
        ("user_id", V(36), NOT_NULL, None),
        ("permission_id", V(36), NOT_NULL, None),
        ("assigned_at", D, NOT_NULL, NOW),
    ],
    "api_keys": [
        ("id", V(36), NOT_NULL, None),
        ("name", V(255), NOT_NULL, None),
        ("key_hash", V(256), NOT_NULL, None),
        ("key_preview", V(16), NOT_NULL, None),
        ("tier", V(20), NOT_NULL, None),
        ("scopes_json", T, NULL, None),
        ("organization_id", V(36), NULL, None),
        ("user_id", V(36), NULL, None),
        ("parent_key_id", V(36), NULL, None),
        ("is_active", B, NOT_NULL, None),
        ("expires_at", D, NULL, None),
        ("created_at", D, NOT_NULL, NOW),
        ("last_used_at", D, NULL, None),
        ("revoked_at", D, NULL, None),
        ("created_by", V(36), NULL, None),
        ("metadata_json", T, NULL, None),
        ("key_encrypted", T, NULL, None),
        ("storage_mode", V(20), NOT_NULL, "'hashed'::character varying"),
        ("previous_key_hash", V(256), NULL, None),
        ("previous_key_preview", V(16), NULL, None),
        ("previous_key_expires_at", D, NULL, None),
        ("previous_key_encrypted", T, NULL, None),
        ("binding_mode", V(16), NOT_NULL, "'bearer'::character varying"),
        ("bound_jkt", V(64), NULL, None),
        ("key_digest", V(64), NULL, None),
        ("previous_key_digest", V(64), NULL, None),
    ],
    "third_party_integrations": [
        ("id", V(36), NOT_NULL, None),
        ("organization_id", V(36), NOT_NULL, None),
        ("user_id", V(36), NOT_NULL, None),
        ("connector", V(100), NOT_NULL, None),
        ("user_identifier", V(255), NOT_NULL, None),
        ("encrypted_auth_string", T, NOT_NULL, None),
        ("scopes_json", T, NULL, None),
        ("is_selected", B, NOT_NULL, None),
        ("is_active", B, NOT_NULL, None),
        ("metadata_json", T, NULL, None),
        ("created_at", D, NOT_NULL, NOW),
        ("updated_at", D, NULL, None),
    ],
    "agents": [
        ("id", V(255), NOT_NULL, None),
        ("name", V(255), NOT_NULL, None),
        ("agent_type", V(20), NOT_NULL, None),
        ("model", V(100), NULL, None),
        ("owner_user_id", V(36), NOT_NULL, None),
        ("operator_org_id", V(36), NOT_NULL, None),
        ("status", V(20), NOT_NULL, "'active'::character varying"),
        ("max_delegation_depth", INT, NOT_NULL, "3"),
        ("allowed_scopes_json", T, NULL, None),
        ("metadata_json", T, NULL, None),
        ("created_at", D, NOT_NULL, NOW),
        ("updated_at", D, NULL, None),
        ("revoked_at", D, NULL, None),
    ],
    "sso_partners": [
        ("id", V(36), NOT_NULL, None),
        ("org_id", V(36), NULL, None),
        ("partner_name", V(255), NOT_NULL, None),
        ("consumer_key", V(255), NOT_NULL, None),
        ("consumer_secret_hash", V(256), NOT_NULL, None),
        ("consumer_secret_encrypted", T, NULL, None),
        ("previous_secret_hash", V(256), NULL, None),
        ("previous_secret_encrypted", T, NULL, None),
        ("previous_secret_expires_at", D, NULL, None),
        ("allowed_origins_json", T, NULL, None),
        ("sso_mode", V(20), NOT_NULL, "'idp_initiated'::character varying"),
        ("user_provisioning", V(20), NOT_NULL, "'jit'::character varying"),
        ("metadata_json", T, NULL, None),
        ("allowed_email_domains_json", T, NULL, None),
        ("allowed_source_ips_json", T, NULL, None),
        ("max_users", INT, NULL, None),
        ("allowed_roles_json", T, NULL, None),
        ("is_active", B, NOT_NULL, "true"),
        ("created_at", D, NOT_NULL, NOW),
        ("updated_at", D, NULL, None),
    ],
    "audit_events": [
        ("id", V(36), NOT_NULL, None),
        ("event_type", V(50), NOT_NULL, None),
        ("severity", V(10), NOT_NULL, None),
        ("timestamp", D, NOT_NULL, NOW),
        ("user_id", V(255), NULL, None),
        ("organization_id", V(36), NULL, None),
        ("provider_type", V(50), NULL, None),
        ("provider_id", V(100), NULL, None),
        ("ip_address", V(45), NULL, None),
        ("user_agent", V(512), NULL, None),
        ("resource_id", V(255), NULL, None),
        ("details_json", T, NULL, None),
        ("error_code", V(100), NULL, None),
        ("message", T, NULL, None),
        ("trace_id", V(32), NULL, None),
        ("span_id", V(16), NULL, None),
        ("created_at", D, NOT_NULL, NOW),
    ],
    "dpop_replay": [
        ("key", "BYTEA", NOT_NULL, None),
        ("expires_at", D, NOT_NULL, None),
    ],
}

PRIMARY_KEYS: dict[str, list[str]] = {
    "local_credentials": ["user_id"],
    "user_organizations": ["user_id", "organization_id"],
    "user_roles": ["user_id", "role_id"],
    "role_permissions": ["role_id", "permission_id"],
    "user_permissions": ["user_id", "permission_id"],
    "dpop_replay": ["key"],
}

# table -> {(local columns, referred table, ON DELETE)}; referred column is always "id"
FOREIGN_KEYS: dict[str, set[tuple[tuple[str, ...], str, str]]] = {
    "users": {(("organization_id",), "organizations", "RESTRICT")},
    "organizations": {(("owner_id",), "users", "SET NULL")},
    "external_identities": {(("user_id",), "users", "CASCADE")},
    "local_credentials": {(("user_id",), "users", "CASCADE")},
    "sessions": {(("user_id",), "users", "CASCADE")},
    "user_organizations": {
        (("user_id",), "users", "CASCADE"),
        (("organization_id",), "organizations", "CASCADE"),
    },
    "user_roles": {(("user_id",), "users", "CASCADE"), (("role_id",), "roles", "CASCADE")},
    "role_permissions": {
        (("role_id",), "roles", "CASCADE"),
        (("permission_id",), "permissions", "CASCADE"),
    },
    "user_permissions": {
        (("user_id",), "users", "CASCADE"),
        (("permission_id",), "permissions", "CASCADE"),
    },
    "api_keys": {
        (("organization_id",), "organizations", "CASCADE"),
        (("user_id",), "users", "CASCADE"),
        (("parent_key_id",), "api_keys", "SET NULL"),
    },
    "third_party_integrations": {
        (("organization_id",), "organizations", "CASCADE"),
        (("user_id",), "users", "CASCADE"),
    },
    "agents": {
        (("owner_user_id",), "users", "CASCADE"),
        (("operator_org_id",), "organizations", "RESTRICT"),
    },
}

# table -> {(name, columns)}; single-column "unique" without a name gets PostgreSQL's own name
UNIQUE_CONSTRAINTS: dict[str, set[tuple[str, tuple[str, ...]]]] = {
    "users": {
        ("uq_users_username_org", ("username", "organization_id")),
        ("uq_users_email_org", ("email", "organization_id")),
    },
    "external_identities": {
        ("uq_external_identity", ("provider_type", "provider_id", "external_id")),
    },
    "organizations": {("organizations_slug_key", ("slug",))},
    "roles": {("roles_name_key", ("name",))},
    "permissions": {("permissions_name_key", ("name",))},
    "third_party_integrations": {
        (
            "uq_third_party_integration",
            ("organization_id", "user_id", "connector", "user_identifier"),
        ),
    },
    "agents": {("uq_agent_name_org", ("name", "operator_org_id"))},
    "sso_partners": {
        ("uq_sso_partner_name_org", ("partner_name", "org_id")),
        ("sso_partners_consumer_key_key", ("consumer_key",)),
    },
}

# table -> {(name, columns, unique)}: indexes beyond primary keys and unique constraints
INDEXES: dict[str, set[tuple[str, tuple[str, ...], bool]]] = {
    "users": {
        ("ix_users_organization_id", ("organization_id",), False),
        ("ix_users_org_email_lower", ("organization_id", None), False),
        ("ix_users_org_id", ("organization_id", "id"), False),
    },
    "external_identities": {("ix_external_identities_user_id", ("user_id",), False)},
    "sessions": {
        ("ix_sessions_access_token_hash", ("access_token_hash",), False),
        ("ix_sessions_expires_at", ("expires_at",), False),
        ("ix_sessions_user_id", ("user_id",), False),
    },
    "organizations": {("ix_organizations_owner_id", ("owner_id",), False)},
    "user_organizations": {
        ("ix_user_organizations_org_user", ("organization_id", "user_id"), False)
    },
    "user_roles": {("ix_user_roles_role_id", ("role_id",), False)},
    "api_keys": {
        ("ix_api_keys_key_hash", ("key_hash",), True),
        ("ix_api_keys_key_preview", ("key_preview",), False),
        ("ix_api_keys_tier", ("tier",), False),
        ("ix_api_keys_organization_id", ("organization_id",), False),
        ("ix_api_keys_user_id", ("user_id",), False),
        ("ix_api_keys_parent_key_id", ("parent_key_id",), False),
        ("ix_api_keys_expires_at", ("expires_at",), False),
        ("ix_api_keys_key_digest", ("key_digest",), True),
        ("ix_api_keys_prev_key_preview", ("previous_key_preview",), False),
        ("ix_api_keys_prev_key_digest", ("previous_key_digest",), False),
    },
    "third_party_integrations": {
        ("ix_third_party_org_user_connector", ("organization_id", "user_id", "connector"), False),
        ("ix_third_party_connector", ("connector",), False),
        ("ix_third_party_integrations_organization_id", ("organization_id",), False),
        ("ix_third_party_integrations_user_id", ("user_id",), False),
    },
    "agents": {
        ("ix_agents_org_status", ("operator_org_id", "status"), False),
        ("ix_agents_agent_type", ("agent_type",), False),
        ("ix_agents_owner_user_id", ("owner_user_id",), False),
        ("ix_agents_operator_org_id", ("operator_org_id",), False),
        ("ix_agents_status", ("status",), False),
    },
    "sso_partners": {
        ("ix_sso_partners_org_active", ("org_id", "is_active"), False),
        ("ix_sso_partners_org_id", ("org_id",), False),
        ("ix_sso_partners_consumer_key", ("consumer_key",), True),
    },
    "audit_events": {
        ("ix_audit_events_event_type", ("event_type",), False),
        ("ix_audit_events_timestamp", ("timestamp",), False),
        ("ix_audit_events_user_id", ("user_id",), False),
        ("ix_audit_events_organization_id", ("organization_id",), False),
        ("ix_audit_events_resource_id", ("resource_id",), False),
        ("ix_audit_events_org_timestamp", ("organization_id", "timestamp"), False),
    },
    "dpop_replay": {("ix_dpop_replay_expires_at", ("expires_at",), False)},
}

TABLES = list(COLUMNS)


@pytest.fixture(scope="module")
def inspector(schema_engine: Engine):
    with schema_engine.connect() as connection:
        yield inspect(connection)


def test_exactly_the_seventeen_tables(inspector, schema_name: str) -> None:
    assert len(TABLES) == 17
    assert list(Base.metadata.tables) == TABLES  # declaration order
    assert sorted(inspector.get_table_names(schema=schema_name)) == sorted(TABLES)
    assert Base.metadata.schema is None
    assert all(table.schema is None for table in Base.metadata.tables.values())


def _type_text(type_) -> str:
    if isinstance(type_, TIMESTAMP):
        return f"TIMESTAMP {'WITH' if type_.timezone else 'WITHOUT'} TIME ZONE"
    return str(type_)


@pytest.mark.parametrize("table", TABLES)
def test_columns(inspector, schema_name: str, table: str) -> None:
    found = [
        (c["name"], _type_text(c["type"]), c["nullable"], c["default"])
        for c in inspector.get_columns(table, schema=schema_name)
    ]
    assert found == COLUMNS[table]


@pytest.mark.parametrize("table", TABLES)
def test_primary_key(inspector, schema_name: str, table: str) -> None:
    pk = inspector.get_pk_constraint(table, schema=schema_name)
    assert pk["constrained_columns"] == PRIMARY_KEYS.get(table, ["id"])


@pytest.mark.parametrize("table", TABLES)
def test_foreign_keys(inspector, schema_name: str, table: str) -> None:
    found = set()
    for fk in inspector.get_foreign_keys(table, schema=schema_name):
        assert fk["referred_columns"] == ["id"]
        assert fk["referred_schema"] in (None, schema_name)
        found.add(
            (tuple(fk["constrained_columns"]), fk["referred_table"], fk["options"].get("ondelete"))
        )
    assert found == FOREIGN_KEYS.get(table, set())


@pytest.mark.parametrize("table", TABLES)
def test_unique_constraints(inspector, schema_name: str, table: str) -> None:
    found = {
        (u["name"], tuple(u["column_names"]))
        for u in inspector.get_unique_constraints(table, schema=schema_name)
    }
    assert found == UNIQUE_CONSTRAINTS.get(table, set())


@pytest.mark.parametrize("table", TABLES)
def test_indexes(inspector, schema_name: str, table: str) -> None:
    found = {
        (i["name"], tuple(i["column_names"]), i["unique"])
        for i in inspector.get_indexes(table, schema=schema_name)
        if not i.get("duplicates_constraint")
    }
    assert found == INDEXES.get(table, set())


# (model, attribute, target, direction, back_populates, cascade includes delete-orphan)
RELATIONSHIPS = [
    ("UserModel", "external_identities", "ExternalIdentityModel", "ONETOMANY", "user", True),
    ("ExternalIdentityModel", "user", "UserModel", "MANYTOONE", "external_identities", False),
    ("LocalCredentialModel", "user", "UserModel", "MANYTOONE", None, False),
    ("SessionModel", "user", "UserModel", "MANYTOONE", None, False),
    ("ApiKeyModel", "organization", "OrganizationModel", "MANYTOONE", None, False),
    ("ApiKeyModel", "user", "UserModel", "MANYTOONE", None, False),
    ("ApiKeyModel", "parent_key", "ApiKeyModel", "MANYTOONE", None, False),
    ("ThirdPartyIntegrationModel", "organization", "OrganizationModel", "MANYTOONE", None, False),
    ("ThirdPartyIntegrationModel", "user", "UserModel", "MANYTOONE", None, False),
    ("AgentModel", "owner", "UserModel", "MANYTOONE", None, False),
    ("AgentModel", "organization", "OrganizationModel", "MANYTOONE", None, False),
]


def test_relationships() -> None:
    expected = {(m, a) for m, a, *_ in RELATIONSHIPS}
    declared = {
        (mapper.class_.__name__, rel.key)
        for mapper in Base.registry.mappers
        for rel in mapper.relationships
    }
    assert declared == expected
    for model, attr, target, direction, back, orphan in RELATIONSHIPS:
        rel = inspect(getattr(models, model)).relationships[attr]
        assert rel.mapper.class_.__name__ == target
        assert rel.direction is RelationshipDirection[direction]
        assert rel.back_populates == back
        assert rel.cascade.delete_orphan is orphan
        assert rel.lazy == "select"


def test_model_module_names() -> None:
    assert models.FK_USERS_ID == "users.id"
    assert models.FK_ORGANIZATIONS_ID == "organizations.id"
    names = [
        "UserModel",
        "ExternalIdentityModel",
        "LocalCredentialModel",
        "SessionModel",
        "OrganizationModel",
        "UserOrganizationModel",
        "RoleModel",
        "PermissionModel",
        "UserRoleModel",
        "RolePermissionModel",
        "UserPermissionModel",
        "ApiKeyModel",
        "ThirdPartyIntegrationModel",
        "AgentModel",
        "SSOPartnerModel",
        "AuditEventModel",
        "DPoPReplayModel",
    ]
    assert [getattr(models, n).__tablename__ for n in names] == TABLES


def test_generate_uuid() -> None:
    ids = {generate_uuid() for _ in range(100)}
    assert len(ids) == 100
    for value in ids:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", value)
        assert str(uuid.UUID(value)) == value
