"""Table models of the native provider's PostgreSQL schema.

The models name no database schema: the native provider's engine translates the default schema to
"korva" and puts it first on the search path. All timestamps are naive UTC values. Structured values
are JSON text in ``Text`` columns ending in ``_json``; the models never encode or decode them.
"""

import uuid
from datetime import datetime

from sqlalchemy import (
    Boolean,
    DateTime,
    ForeignKey,
    ForeignKeyConstraint,
    Index,
    Integer,
    LargeBinary,
    String,
    Text,
    UniqueConstraint,
    event,
    func,
    text,
)
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column, relationship
from sqlalchemy.schema import DropConstraint

FK_USERS_ID = "users.id"
FK_ORGANIZATIONS_ID = "organizations.id"


class Base(DeclarativeBase):
    """Declarative base of the native provider's table models."""


def generate_uuid() -> str:
    """Return a new random identifier in its 36-character text form."""
    return str(uuid.uuid4())


def _not_a_plain_drop(
    ddl: object,
    target: object,
    bind: object,
    tables: object = None,
    state: object = None,
    **kw: object,
) -> bool:
    return not isinstance(ddl, DropConstraint) or ddl.if_exists


def _dropped_if_exists(constraint: ForeignKeyConstraint) -> None:
    """Have ``drop_all`` drop a use_alter key with IF EXISTS: schemas made before the key was
    declared lack it, and the plain ALTER TABLE ... DROP CONSTRAINT would fail there and stop the
    whole drop. The condition switches the plain statement off; the listener runs the IF EXISTS
    one at the same point. What ``create_all`` makes is unchanged."""
    constraint.ddl_if(callable_=_not_a_plain_drop)
    event.listen(constraint, "before_drop", DropConstraint(constraint, if_exists=True))


# --- identity ---------------------------------------------------------------------------------


class UserModel(Base):
    """A person; belongs to exactly one primary organization."""

    __tablename__ = "users"

    id: Mapped[str] = mapped_column(String(36), primary_key=True, default=generate_uuid)
    username: Mapped[str] = mapped_column(String(100), nullable=False)
    display_name: Mapped[str | None] = mapped_column(String(100), nullable=True)
    email: Mapped[str | None] = mapped_column(String(255), nullable=True)
    first_name: Mapped[str | None] = mapped_column(String(100), nullable=True)
    last_name: Mapped[str | None] = mapped_column(String(100), nullable=True)
    avatar_url: Mapped[str | None] = mapped_column(Text, nullable=True)
    is_active: Mapped[bool] = mapped_column(Boolean, nullable=False, default=True)
    is_verified: Mapped[bool] = mapped_column(Boolean, nullable=False, default=False)
    organization_id: Mapped[str] = mapped_column(
        String(36),
        ForeignKey(FK_ORGANIZATIONS_ID, ondelete="RESTRICT"),
        nullable=False,
        index=True,
    )
    metadata_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    updated_at: Mapped[datetime | None] = mapped_column(
        DateTime, nullable=True, onupdate=func.now()
    )
    last_login_at: Mapped[datetime | None] = mapped_column(DateTime, nullable=True)

    # Usernames and e-mail addresses are unique within an organization, not system-wide.
    __table_args__ = (
        UniqueConstraint("username", "organization_id", name="uq_users_username_org"),
        UniqueConstraint("email", "organization_id", name="uq_users_email_org"),
        # Sign-in and the e-mail look-ups compare lower-cased e-mails within an organization.
        Index("ix_users_org_email_lower", "organization_id", text("lower(email)")),
        # An organization's primary members in identifier order: a page of members reads only
        # its own rows.
        Index("ix_users_org_id", "organization_id", "id"),
    )

    external_identities: Mapped[list["ExternalIdentityModel"]] = relationship(
        "ExternalIdentityModel", back_populates="user", cascade="all, delete-orphan"
    )


class ExternalIdentityModel(Base):
    """Link between a local user and an identity asserted by an outside identity provider."""

    __tablename__ = "external_identities"

    id: Mapped[str] = mapped_column(String(36), primary_key=True, default=generate_uuid)
    # Indexed: deleting a user finds its identities by this key.
    user_id: Mapped[str] = mapped_column(
        String(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), nullable=False, index=True
    )
    provider_type: Mapped[str] = mapped_column(String(50), nullable=False)
    provider_id: Mapped[str] = mapped_column(String(100), nullable=False)
    external_id: Mapped[str] = mapped_column(String(255), nullable=False)
    email: Mapped[str | None] = mapped_column(String(255), nullable=True)
    username: Mapped[str | None] = mapped_column(String(100), nullable=True)
    display_name: Mapped[str | None] = mapped_column(String(100), nullable=True)
    attributes_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    linked_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, server_default=func.now())
    last_used_at: Mapped[datetime | None] = mapped_column(DateTime, nullable=True)

    # One outside identity links to at most one user in the whole database.
    __table_args__ = (
        UniqueConstraint(
            "provider_type", "provider_id", "external_id", name="uq_external_identity"
        ),
    )

    user: Mapped["UserModel"] = relationship("UserModel", back_populates="external_identities")


class LocalCredentialModel(Base):
    """Password credential of a user who signs in with the native provider; one per user."""

    __tablename__ = "local_credentials"

    user_id: Mapped[str] = mapped_column(
        String(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), primary_key=True
    )
    hashed_secret: Mapped[str] = mapped_column(Text, nullable=False)
    algo: Mapped[str] = mapped_column(String(20), nullable=False, default="argon2id")
    salt: Mapped[str | None] = mapped_column(String(255), nullable=True)
    updated_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now(), onupdate=func.now()
    )

    user: Mapped["UserModel"] = relationship("UserModel")


class SessionModel(Base):
    """One issued session; its id is the access token's jti."""

    __tablename__ = "sessions"

    id: Mapped[str] = mapped_column(String(36), primary_key=True, default=generate_uuid)
    # Indexed: listing, revoking and ending a user's sessions (and deleting the user) find them
    # by this key.
    user_id: Mapped[str] = mapped_column(
        String(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), nullable=False, index=True
    )
    access_token_hash: Mapped[str | None] = mapped_column(String(64), nullable=True, index=True)
    expires_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, index=True)
    is_revoked: Mapped[bool] = mapped_column(Boolean, nullable=False, default=False)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    revoked_at: Mapped[datetime | None] = mapped_column(DateTime, nullable=True)

    user: Mapped["UserModel"] = relationship("UserModel")


# --- tenancy and access control ----------------------------------------------------------------


class OrganizationModel(Base):
    """A tenant. The id may be given (the default organization), so don't assume a UUID."""

    __tablename__ = "organizations"

    id: Mapped[str] = mapped_column(String(36), primary_key=True, default=generate_uuid)
    name: Mapped[str] = mapped_column(String(255), nullable=False)
    slug: Mapped[str] = mapped_column(String(100), nullable=False, unique=True)
    description: Mapped[str | None] = mapped_column(Text, nullable=True)
    is_active: Mapped[bool] = mapped_column(
        Boolean, nullable=False, default=True, server_default="true"
    )
    # Users and organizations refer to each other, so this key is added after both tables exist.
    # Indexed: deleting a user clears it from the organizations it owns.
    owner_id: Mapped[str | None] = mapped_column(
        String(36),
        ForeignKey(
            FK_USERS_ID, ondelete="SET NULL", name="fk_organizations_owner_id", use_alter=True
        ),
        nullable=True,
        index=True,
    )
    settings_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    metadata_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    # The organization store sets this itself whenever it applies changes.
    updated_at: Mapped[datetime | None] = mapped_column(DateTime, nullable=True)


# Older models made organizations without the owner's key.
_dropped_if_exists(
    next(
        key
        for key in Base.metadata.tables["organizations"].foreign_key_constraints
        if key.name == "fk_organizations_owner_id"
    )
)


class UserOrganizationModel(Base):
    """An additional membership of a user in an organization."""

    __tablename__ = "user_organizations"

    # The key leads with the user; listing an organization's members and deleting the
    # organization look rows up by the organization.
    __table_args__ = (Index("ix_user_organizations_org_user", "organization_id", "user_id"),)

    user_id: Mapped[str] = mapped_column(
        String(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), primary_key=True
    )
    organization_id: Mapped[str] = mapped_column(
        String(36), ForeignKey(FK_ORGANIZATIONS_ID, ondelete="CASCADE"), primary_key=True
    )
    joined_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, server_default=func.now())
    # The member's role in this organization; None for memberships written before it existed.
    role: Mapped[str | None] = mapped_column(String(100), nullable=True)


class RoleModel(Base):
    """A role; roles are global, their names unique across the database."""

    __tablename__ = "roles"

    id: Mapped[str] = mapped_column(String(36), primary_key=True, default=generate_uuid)
    name: Mapped[str] = mapped_column(String(100), nullable=False, unique=True)
    description: Mapped[str | None] = mapped_column(Text, nullable=True)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )


class PermissionModel(Base):
    """A permission; global like roles, named "resource:action" by convention."""

    __tablename__ = "permissions"

    id: Mapped[str] = mapped_column(String(36), primary_key=True, default=generate_uuid)
    name: Mapped[str] = mapped_column(String(100), nullable=False, unique=True)
    description: Mapped[str | None] = mapped_column(Text, nullable=True)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )


class UserRoleModel(Base):
    """A role assigned to a user."""

    __tablename__ = "user_roles"

    user_id: Mapped[str] = mapped_column(
        String(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), primary_key=True
    )
    # Indexed: the key leads with the user, and deleting a role finds its assignments by role.
    role_id: Mapped[str] = mapped_column(
        String(36), ForeignKey("roles.id", ondelete="CASCADE"), primary_key=True, index=True
    )
    assigned_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )


class RolePermissionModel(Base):
    """A permission granted to a role."""

    __tablename__ = "role_permissions"

    role_id: Mapped[str] = mapped_column(
        String(36), ForeignKey("roles.id", ondelete="CASCADE"), primary_key=True
    )
    permission_id: Mapped[str] = mapped_column(
        String(36), ForeignKey("permissions.id", ondelete="CASCADE"), primary_key=True
    )
    assigned_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )


class UserPermissionModel(Base):
    """A permission granted to a user directly, not through a role."""

    __tablename__ = "user_permissions"

    user_id: Mapped[str] = mapped_column(
        String(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), primary_key=True
    )
    permission_id: Mapped[str] = mapped_column(
        String(36), ForeignKey("permissions.id", ondelete="CASCADE"), primary_key=True
    )
    assigned_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )


# --- machine credentials -----------------------------------------------------------------------


class ApiKeyModel(Base):
    """One API key, stored as a hash (plus a ciphertext when retrievable).

    Rotation keeps the replaced key in the ``previous_key_`` columns for a grace period.
    """

    __tablename__ = "api_keys"

    # Validation finds a key in grace by its preview or digest; few rows have one.
    __table_args__ = (
        Index(
            "ix_api_keys_prev_key_preview",
            "previous_key_preview",
            postgresql_where=text("previous_key_preview IS NOT NULL"),
        ),
        Index(
            "ix_api_keys_prev_key_digest",
            "previous_key_digest",
            postgresql_where=text("previous_key_digest IS NOT NULL"),
        ),
    )

    id: Mapped[str] = mapped_column(String(36), primary_key=True, default=generate_uuid)
    name: Mapped[str] = mapped_column(String(255), nullable=False)
    key_hash: Mapped[str] = mapped_column(String(256), nullable=False, unique=True, index=True)
    # Indexed: every API key validation looks rows up by preview.
    key_preview: Mapped[str] = mapped_column(String(16), nullable=False, index=True)
    # "service" is no ApiKeyTier; the key store always writes the tier, so this only fills rows
    # written by other means.
    tier: Mapped[str] = mapped_column(String(20), nullable=False, default="service", index=True)
    scopes_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    organization_id: Mapped[str | None] = mapped_column(
        String(36),
        ForeignKey(FK_ORGANIZATIONS_ID, ondelete="CASCADE"),
        nullable=True,
        index=True,
    )
    user_id: Mapped[str | None] = mapped_column(
        String(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), nullable=True, index=True
    )
    parent_key_id: Mapped[str | None] = mapped_column(
        String(36), ForeignKey("api_keys.id", ondelete="SET NULL"), nullable=True, index=True
    )
    is_active: Mapped[bool] = mapped_column(Boolean, nullable=False, default=True)
    expires_at: Mapped[datetime | None] = mapped_column(DateTime, nullable=True, index=True)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    last_used_at: Mapped[datetime | None] = mapped_column(DateTime, nullable=True)
    revoked_at: Mapped[datetime | None] = mapped_column(DateTime, nullable=True)
    created_by: Mapped[str | None] = mapped_column(String(36), nullable=True)
    metadata_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    key_encrypted: Mapped[str | None] = mapped_column(Text, nullable=True)
    storage_mode: Mapped[str] = mapped_column(
        String(20), nullable=False, default="hashed", server_default="hashed"
    )
    previous_key_hash: Mapped[str | None] = mapped_column(String(256), nullable=True)
    previous_key_preview: Mapped[str | None] = mapped_column(String(16), nullable=True)
    previous_key_expires_at: Mapped[datetime | None] = mapped_column(DateTime, nullable=True)
    previous_key_encrypted: Mapped[str | None] = mapped_column(Text, nullable=True)
    binding_mode: Mapped[str] = mapped_column(
        String(16), nullable=False, default="bearer", server_default="bearer"
    )
    bound_jkt: Mapped[str | None] = mapped_column(String(64), nullable=True)
    # SHA-256 (hex) of the whole key and of the key in grace: validation finds a key by one
    # indexed equality instead of verifying every key that shares its preview. Null for keys
    # stored before digests existed, until their next successful validation.
    key_digest: Mapped[str | None] = mapped_column(
        String(64), nullable=True, unique=True, index=True
    )
    previous_key_digest: Mapped[str | None] = mapped_column(String(64), nullable=True)

    organization: Mapped["OrganizationModel | None"] = relationship(
        "OrganizationModel", foreign_keys=[organization_id]
    )
    user: Mapped["UserModel | None"] = relationship("UserModel", foreign_keys=[user_id])
    parent_key: Mapped["ApiKeyModel | None"] = relationship(
        "ApiKeyModel", remote_side=[id], foreign_keys=[parent_key_id]
    )


class ThirdPartyIntegrationModel(Base):
    """A user's account at an outside service, with its credential encrypted."""

    __tablename__ = "third_party_integrations"

    # A user may hold several accounts of one connector, each once.
    __table_args__ = (
        UniqueConstraint(
            "organization_id",
            "user_id",
            "connector",
            "user_identifier",
            name="uq_third_party_integration",
        ),
        Index("ix_third_party_org_user_connector", "organization_id", "user_id", "connector"),
        Index("ix_third_party_connector", "connector"),
    )

    id: Mapped[str] = mapped_column(String(36), primary_key=True, default=generate_uuid)
    organization_id: Mapped[str] = mapped_column(
        String(36),
        ForeignKey(FK_ORGANIZATIONS_ID, ondelete="CASCADE"),
        nullable=False,
        index=True,
    )
    user_id: Mapped[str] = mapped_column(
        String(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), nullable=False, index=True
    )
    connector: Mapped[str] = mapped_column(String(100), nullable=False)
    user_identifier: Mapped[str] = mapped_column(String(255), nullable=False)
    encrypted_auth_string: Mapped[str] = mapped_column(Text, nullable=False)
    scopes_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    is_selected: Mapped[bool] = mapped_column(Boolean, nullable=False, default=False)
    is_active: Mapped[bool] = mapped_column(Boolean, nullable=False, default=True)
    metadata_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    updated_at: Mapped[datetime | None] = mapped_column(
        DateTime, nullable=True, onupdate=func.now()
    )

    organization: Mapped["OrganizationModel"] = relationship(
        "OrganizationModel", foreign_keys=[organization_id]
    )
    user: Mapped["UserModel"] = relationship("UserModel", foreign_keys=[user_id])


class AgentModel(Base):
    """A registered AI agent. Its id ("agent:<org>:<slug>") is supplied by the agent store."""

    __tablename__ = "agents"

    __table_args__ = (
        UniqueConstraint("name", "operator_org_id", name="uq_agent_name_org"),
        Index("ix_agents_org_status", "operator_org_id", "status"),
    )

    id: Mapped[str] = mapped_column(String(255), primary_key=True)
    name: Mapped[str] = mapped_column(String(255), nullable=False)
    agent_type: Mapped[str] = mapped_column(String(20), nullable=False, index=True)
    model: Mapped[str | None] = mapped_column(String(100), nullable=True)
    owner_user_id: Mapped[str] = mapped_column(
        String(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), nullable=False, index=True
    )
    operator_org_id: Mapped[str] = mapped_column(
        String(36),
        ForeignKey(FK_ORGANIZATIONS_ID, ondelete="RESTRICT"),
        nullable=False,
        index=True,
    )
    status: Mapped[str] = mapped_column(
        String(20), nullable=False, default="active", server_default="active", index=True
    )
    max_delegation_depth: Mapped[int] = mapped_column(
        Integer, nullable=False, default=3, server_default="3"
    )
    allowed_scopes_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    metadata_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    updated_at: Mapped[datetime | None] = mapped_column(
        DateTime, nullable=True, onupdate=func.now()
    )
    revoked_at: Mapped[datetime | None] = mapped_column(DateTime, nullable=True)

    owner: Mapped["UserModel"] = relationship("UserModel", foreign_keys=[owner_user_id])
    organization: Mapped["OrganizationModel"] = relationship(
        "OrganizationModel", foreign_keys=[operator_org_id]
    )


# --- federation and audit ----------------------------------------------------------------------


class SSOPartnerModel(Base):
    """A registered SSO partner. ``org_id`` deliberately has no foreign key."""

    __tablename__ = "sso_partners"

    __table_args__ = (
        UniqueConstraint("partner_name", "org_id", name="uq_sso_partner_name_org"),
        Index("ix_sso_partners_org_active", "org_id", "is_active"),
        Index("ix_sso_partners_consumer_key", "consumer_key", unique=True),
    )

    id: Mapped[str] = mapped_column(String(36), primary_key=True, default=generate_uuid)
    org_id: Mapped[str | None] = mapped_column(String(36), nullable=True, index=True)
    partner_name: Mapped[str] = mapped_column(String(255), nullable=False)
    # A unique constraint and a unique index of its own, as the table was first created.
    consumer_key: Mapped[str] = mapped_column(String(255), nullable=False, unique=True)
    consumer_secret_hash: Mapped[str] = mapped_column(String(256), nullable=False)
    consumer_secret_encrypted: Mapped[str | None] = mapped_column(Text, nullable=True)
    previous_secret_hash: Mapped[str | None] = mapped_column(String(256), nullable=True)
    previous_secret_encrypted: Mapped[str | None] = mapped_column(Text, nullable=True)
    previous_secret_expires_at: Mapped[datetime | None] = mapped_column(DateTime, nullable=True)
    allowed_origins_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    sso_mode: Mapped[str] = mapped_column(
        String(20), nullable=False, default="idp_initiated", server_default="idp_initiated"
    )
    user_provisioning: Mapped[str] = mapped_column(
        String(20), nullable=False, default="jit", server_default="jit"
    )
    metadata_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    allowed_email_domains_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    allowed_source_ips_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    max_users: Mapped[int | None] = mapped_column(Integer, nullable=True)
    allowed_roles_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    is_active: Mapped[bool] = mapped_column(
        Boolean, nullable=False, default=True, server_default="true"
    )
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    updated_at: Mapped[datetime | None] = mapped_column(
        DateTime, nullable=True, onupdate=func.now()
    )


class AuditEventModel(Base):
    """One audit event; append-only. No foreign keys, so events outlive what they describe."""

    __tablename__ = "audit_events"

    # An organization's events in time order.
    __table_args__ = (Index("ix_audit_events_org_timestamp", "organization_id", "timestamp"),)

    id: Mapped[str] = mapped_column(String(36), primary_key=True, default=generate_uuid)
    event_type: Mapped[str] = mapped_column(String(50), nullable=False, index=True)
    severity: Mapped[str] = mapped_column(String(10), nullable=False)
    timestamp: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now(), index=True
    )
    user_id: Mapped[str | None] = mapped_column(String(255), nullable=True, index=True)
    organization_id: Mapped[str | None] = mapped_column(String(36), nullable=True, index=True)
    provider_type: Mapped[str | None] = mapped_column(String(50), nullable=True)
    provider_id: Mapped[str | None] = mapped_column(String(100), nullable=True)
    ip_address: Mapped[str | None] = mapped_column(String(45), nullable=True)
    user_agent: Mapped[str | None] = mapped_column(String(512), nullable=True)
    resource_id: Mapped[str | None] = mapped_column(String(255), nullable=True, index=True)
    details_json: Mapped[str | None] = mapped_column(Text, nullable=True)
    error_code: Mapped[str | None] = mapped_column(String(100), nullable=True)
    message: Mapped[str | None] = mapped_column(Text, nullable=True)
    trace_id: Mapped[str | None] = mapped_column(String(32), nullable=True)
    span_id: Mapped[str | None] = mapped_column(String(16), nullable=True)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )


# --- proof of possession ------------------------------------------------------------------------


class DPoPReplayModel(Base):
    """One accepted DPoP proof or used server nonce, shared by every worker on the database: a
    32-byte digest, remembered until the proof or nonce could not pass again anyway."""

    __tablename__ = "dpop_replay"

    key: Mapped[bytes] = mapped_column(LargeBinary, primary_key=True)
    expires_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, index=True)
