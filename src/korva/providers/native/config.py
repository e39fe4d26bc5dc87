"""Settings of the native (PostgreSQL) provider, their security rules and deployment reports."""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, Self

from pydantic import BaseModel, ConfigDict, Field, model_validator

from korva import _engine
from korva.core._signing_keys import (
    _DEFAULT_DEV_SECRET_KEY,
    _MIN_SECRET_LENGTH,
    is_development_environment,
    require_signing_key,
    signing_key_refused,
)
from korva.core.crypto_config import _KEY_GENERATION_CODE, CryptoConfig
from korva.utils._database_url import mask_database_url, redact_database_url

if TYPE_CHECKING:
    from korva.core.verification import VerificationResult

__all__ = [
    "NativeConfig",
    "PostgreSQLConfig",
    "is_development_environment",
    "require_signing_key",
    "signing_key_refused",
]


_ERR_DEFAULT_SECRET = (
    "SECURITY ERROR: The built-in default secret_key cannot be used outside development. "
    "For local development, set ENV=development (or ENVIRONMENT=development) and re-run. "
    "For production, provide your own secure random secret_key of at least 32 characters "
    "(via an environment variable or a secrets manager)."
)
_ERR_PARTNER_REGISTRY_ENCRYPTION = (
    "SECURITY ERROR: encryption_key or crypto_config.encryption_keys is required when "
    "enable_partner_registry=True in production. HMAC signature validation requires encrypted "
    "consumer secrets. See CryptoConfig documentation for key generation instructions. "
    f"Generate a key with: {_KEY_GENERATION_CODE}"
)
# Third-party integrations are on by default, so a bare production set-up meets this first.
_ERR_THIRD_PARTY_ENCRYPTION = (
    "SECURITY ERROR: encryption_key or crypto_config.encryption_keys is required when "
    "enable_third_party_provider=True in production. Third-party credentials must be encrypted "
    "at rest. See CryptoConfig documentation for key generation instructions. "
    f"Generate a key with: {_KEY_GENERATION_CODE} (or set enable_third_party_provider=False "
    "when the service stores no third-party credentials)"
)


def _mask_url(url: str) -> str:
    """The URL with its password replaced by "***" (greedy to the last "@": over-masks, never
    leaks)."""
    return mask_database_url(url)


def _redact_password(text: str, url: str) -> str:
    """`text` with the URL masked where it appears whole and its password where it stands as a
    URL's password; never as a bare substring, which would garble the text's own words."""
    return redact_database_url(text, url)


class NativeConfig(BaseModel):
    """Settings of the native provider; refuses insecure combinations outside development."""

    # Secrets never appear as input values in validation errors.
    model_config = ConfigDict(hide_input_in_errors=True)

    database_url: str = Field(
        description=(
            "PostgreSQL connection URL (e.g., postgresql+asyncpg://user:password@host/database)"
        )
    )
    pool_size: int = Field(default=5, description="Connection pool size")
    max_overflow: int = Field(default=10, description="Maximum connections above pool size")
    pool_timeout: int = Field(
        default=30, description="Timeout for getting a connection from pool (seconds)"
    )
    pool_recycle: int = Field(default=1800, description="Seconds before connection is recycled")
    echo_sql: bool = Field(default=False, description="Whether to log SQL statements")
    users_table_name: str = Field(default="users", description="Name of the users table")
    external_identities_table_name: str = Field(
        default="external_identities", description="Name of the external identities table"
    )
    api_keys_table_name: str = Field(default="api_keys", description="Name of the api_keys table")
    db_schema: str | None = Field(
        default="korva",
        description=(
            "Database schema name. DEPRECATED: This field is ignored - Korva always uses the "
            "'korva' schema for convention over configuration."
        ),
    )
    auto_create_tables: bool = Field(
        default=True, description="Whether to auto-create tables on startup"
    )
    enable_auth_hosting: bool = Field(
        default=True,
        description="Whether to host authentication (passwords/sessions) locally",
    )
    use_null_pool: bool = Field(
        default=False,
        description="Whether to use NullPool (required for Django runserver/sync environments)",
    )
    secret_key: str = Field(
        default=_DEFAULT_DEV_SECRET_KEY,
        description="Secret key for JWT signing. IMPORTANT: Change this in production!",
    )
    token_expiry_hours: int = Field(default=1, description="JWT token expiry time in hours")
    enable_api_key_provider: bool = Field(
        default=True, description="Whether to enable the API key provider"
    )
    api_key_default_expiry_days: int | None = Field(
        default=None, description="Default expiry in days for API keys (None = no expiry)"
    )
    api_key_prefix: str = Field(
        default="korva",
        description="Prefix for generated API keys (e.g., 'korva' -> 'korva_xxx...')",
    )
    encryption_key: str | None = Field(
        default=None,
        description=(
            "Encryption key for third-party integration auth_string encryption. Generate with: "
            "from korva.providers.native.crypto import VersionedFernet; "
            "VersionedFernet.generate_key(). NOTE: This is legacy single-key mode (always uses "
            "Fernet). Prefer crypto_config.encryption_keys for versioned key rotation with "
            "algorithm selection. Store securely (env var or secrets manager)."
        ),
    )
    enable_third_party_provider: bool = Field(
        default=True, description="Whether to enable the third-party integration provider"
    )
    enable_partner_registry: bool = Field(
        default=False, description="Whether to enable the SSO partner registry provider"
    )
    enable_audit_log: bool = Field(
        default=True,
        description=(
            "Enable persistent audit logging to the database. Defaults to True because IAM "
            "audit is a security-by-default concern: losing compliance-relevant events silently "
            "is riskier than the overhead of writing them. Set to False to opt out (e.g., for "
            "test environments or when audit is handled by an external system). When True, "
            "audit events are written to the audit_events table and IAMGateway auto-wires a "
            "DatabaseAuditHandler from any provider that composes NativeAuditMixin."
        ),
    )
    audit_batch_size: int = Field(
        default=50, description="Number of audit events to buffer before flushing to database."
    )
    audit_flush_interval_seconds: float = Field(
        default=5.0,
        description="Maximum seconds to buffer audit events before flushing to database.",
    )
    audit_table_name: str = Field(
        default="audit_events", description="Name of the audit events table in the korva schema."
    )
    audit_close_timeout_seconds: float = Field(
        default=10.0,
        gt=0.0,
        allow_inf_nan=False,
        description=(
            "Longest time, in seconds, that closing the provider waits for the audit writes "
            "under way (a locked table, a stuck server); then they are cancelled, on the "
            "server too, and the number of events not stored is logged."
        ),
    )
    auto_create_default_org: bool = Field(
        default=True, description="Whether to auto-create the default organization on startup"
    )
    default_org_id: str = Field(
        default="default",
        description="ID for the default organization (created when auto_create_default_org=True)",
    )
    default_org_name: str = Field(
        default="Default Organization", description="Display name for the default organization"
    )
    auto_seed_standard_roles: bool = Field(
        default=True,
        description=(
            "Whether to seed standard roles (org_member, org_admin, platform_admin) on startup"
        ),
    )
    auto_assign_default_role: str | None = Field(
        default="org_member",
        description=(
            "Default role to auto-assign when create_user() is called with empty roles. Set to "
            "None to disable. The role must exist in the database (standard roles are seeded "
            "when auto_seed_standard_roles=True)."
        ),
    )
    crypto_config: CryptoConfig = Field(
        default_factory=CryptoConfig,
        description=(
            "Cryptographic configuration for API key hashing and data encryption. See "
            "CryptoConfig for options including hash algorithm (bcrypt/argon2) and versioned "
            "encryption keys."
        ),
    )

    def __repr_args__(self) -> Iterator[tuple[str | None, Any]]:
        # The signing and encryption keys stay out of reprs; the URL shows without its password.
        for name, value in super().__repr_args__():
            if name in ("secret_key", "encryption_key"):
                continue
            if name == "database_url" and isinstance(value, str):
                value = _mask_url(value)
            yield name, value

    @model_validator(mode="after")
    def validate_security_settings(self) -> Self:
        development = is_development_environment()
        if not development and self.enable_auth_hosting:
            if self.secret_key == _DEFAULT_DEV_SECRET_KEY:
                raise ValueError(_ERR_DEFAULT_SECRET)
            if len(self.secret_key) < _MIN_SECRET_LENGTH:
                raise ValueError(
                    f"SECURITY ERROR: secret_key is too short ({len(self.secret_key)} chars). "
                    "Use at least 32 characters for production security."
                )
        has_encryption = self._has_encryption()
        if not development and self.enable_partner_registry and not has_encryption:
            raise ValueError(_ERR_PARTNER_REGISTRY_ENCRYPTION)
        if not development and self.enable_third_party_provider and not has_encryption:
            raise ValueError(_ERR_THIRD_PARTY_ENCRYPTION)
        return self

    def _has_encryption(self) -> bool:
        if self.encryption_key:
            return True
        return self.crypto_config.has_encryption_keys()

    @classmethod
    def from_env(cls, database_url: str, **kwargs: Any) -> Self:
        """A record of this class from the arguments (only ENV/ENVIRONMENT are read)."""
        return cls(database_url=database_url, **kwargs)

    # -- configuration checks -------------------------------------------------------------

    def verify(self) -> VerificationResult:
        """Every finding about these settings, without touching the database."""
        from korva.core.verification import VerificationResult

        result = VerificationResult()
        self._verify_database_url(result)
        self._verify_secret_key(result)
        self._verify_encryption_key(result)
        self._verify_pool_and_token_settings(result)
        return result

    def _verify_database_url(self, result: VerificationResult) -> None:
        result.add_check("database_url_format")
        if not self.database_url:
            result.add_error(
                field="database_url",
                message="Database URL is required",
                suggestion="Provide a PostgreSQL connection URL",
            )
            return
        # libpq's short form means what postgresql:// means to the provider and `korva db`.
        if not self.database_url.startswith(
            ("postgresql://", "postgres://", "postgresql+asyncpg://")
        ):
            excerpt = _mask_url(self.database_url)[:30]
            result.add_error(
                field="database_url",
                message=f"Invalid database URL format: {excerpt}...",
                suggestion="URL should start with 'postgresql://' or 'postgresql+asyncpg://'",
            )
            return
        # The reading the provider, `korva db` and the migration runner make of it: a URL they
        # refuse is refused here too, in the same words (which quote none of its values).
        from korva.core.exceptions import ConfigurationError
        from korva.providers.native._connection import async_url

        try:
            async_url(self.database_url)
        except ImportError:
            pass  # no database toolkit: the connection check says so
        except ConfigurationError as exc:
            result.add_error(field="database_url", message=str(exc))

    def _verify_secret_key(self, result: VerificationResult) -> None:
        if not self.enable_auth_hosting:
            return
        result.add_check("secret_key_not_default")
        if self.secret_key == _DEFAULT_DEV_SECRET_KEY:
            result.add_warning(
                field="secret_key",
                message="Using default secret key - this is insecure for production",
                suggestion="Generate a secure random key (min 32 characters)",
            )
        result.add_check("secret_key_length")
        if len(self.secret_key) < _MIN_SECRET_LENGTH:
            result.add_warning(
                field="secret_key",
                message=f"Secret key is too short ({len(self.secret_key)} chars)",
                suggestion="Use at least 32 characters for security",
            )

    def _verify_encryption_key(self, result: VerificationResult) -> None:
        result.add_check("encryption_key_format")
        if self.encryption_key:
            self._validate_fernet_key(result)
        result.add_check("encryption_key_required")
        if self.enable_third_party_provider and not self._has_encryption():
            result.add_warning(
                field="encryption_key",
                message="Third-party provider enabled but no encryption key provided",
                suggestion="Configure encryption_key or crypto_config.encryption_keys",
            )

    def _validate_fernet_key(self, result: VerificationResult) -> None:
        # The engine's own Fernet, which encrypts with the key: every install judges a key
        # alike, with or without the cryptography package.
        try:
            _engine.Fernet(self.encryption_key or "")
        except (ValueError, TypeError) as exc:
            result.add_error(
                field="encryption_key",
                message=f"Invalid Fernet key format: {exc}",
                suggestion=f"Generate with: {_KEY_GENERATION_CODE}",
            )

    def _verify_pool_and_token_settings(self, result: VerificationResult) -> None:
        result.add_check("pool_settings")
        if self.pool_size < 1:
            result.add_error(
                field="pool_size",
                message=f"Invalid pool_size: {self.pool_size}",
                suggestion="pool_size must be at least 1",
            )
        if self.max_overflow < 0:
            result.add_error(
                field="max_overflow",
                message=f"Invalid max_overflow: {self.max_overflow}",
                suggestion="max_overflow must be >= 0",
            )
        result.add_check("token_expiry")
        if self.token_expiry_hours < 1:
            result.add_warning(
                field="token_expiry_hours",
                message=f"Token expiry is very short: {self.token_expiry_hours} hour(s)",
                suggestion="Consider at least 1 hour for usability",
            )

    # -- connection checks ----------------------------------------------------------------

    async def verify_connection(self) -> VerificationResult:
        """`verify()`'s findings plus reachability, the schema and pending migrations."""
        result = self.verify()
        url = self.database_url

        result.add_check("database_connection")
        try:
            from sqlalchemy import text

            from korva.providers.native._connection import create_async_engine

            engine = create_async_engine(url, pool_pre_ping=True)
            try:
                async with engine.connect() as conn:
                    await conn.execute(text("SELECT 1"))
            finally:
                await engine.dispose()
        except ImportError as exc:
            result.add_error(
                field="database_url",
                message=f"SQLAlchemy async not available: {_redact_password(str(exc), url)}",
                suggestion="Install: pip install sqlalchemy[asyncio] asyncpg",
            )
            return result
        except Exception as exc:
            result.add_error(
                field="database_url",
                message=f"Cannot connect to database: {_redact_password(str(exc), url)}",
                suggestion="Check database URL, credentials, and network connectivity",
            )
            return result

        result.add_check("schema_exists")
        try:
            from sqlalchemy import text

            from korva.providers.native._connection import create_async_engine
            from korva.providers.native.migrations import KORVA_SCHEMA

            engine = create_async_engine(url)
            try:
                async with engine.connect() as conn:
                    found = await conn.execute(
                        text(
                            "SELECT schema_name FROM information_schema.schemata "
                            "WHERE schema_name = :schema"
                        ),
                        {"schema": KORVA_SCHEMA},
                    )
                    exists = found.scalar() is not None
            finally:
                await engine.dispose()
            if not exists:
                result.add_warning(
                    field="schema",
                    message=f"Korva schema '{KORVA_SCHEMA}' does not exist",
                    suggestion="Run migrations with: korva db upgrade",
                )
        except Exception as exc:
            result.add_warning(
                field="schema",
                message=f"Could not check schema: {_redact_password(str(exc), url)}",
            )

        result.add_check("migration_version")
        try:
            from korva.providers.native._connection import create_async_engine
            from korva.providers.native.migrations import MigrationRunner

            engine = create_async_engine(url)
            try:
                runner = MigrationRunner(engine)
                try:
                    current = runner.get_current_version()
                    pending = runner.get_pending_migrations()
                    incomplete = runner.get_incomplete_migrations()
                finally:
                    _dispose_sync_engines(runner)
            finally:
                await engine.dispose()
            if pending:
                result.add_warning(
                    field="migrations",
                    message=(f"Schema version {current}, {len(pending)} pending migration(s)"),
                    suggestion="Run: korva db upgrade",
                )
            for migration, missing in incomplete:
                result.add_warning(
                    field="migrations",
                    message=(
                        f"Schema version {migration.version} is recorded, but part of it is "
                        f"missing: {', '.join(missing)}"
                    ),
                    suggestion="Run: korva db upgrade (it builds them again)",
                )
        except Exception as exc:
            result.add_warning(
                field="migrations",
                message=f"Could not check migrations: {_redact_password(str(exc), url)}",
            )
        return result


def _dispose_sync_engines(owner: object) -> None:
    """Dispose of every synchronous SQLAlchemy engine held on `owner` (the migration runner
    builds one for itself and offers no way to close it)."""
    from sqlalchemy.engine import Engine

    for value in list(getattr(owner, "__dict__", {}).values()):
        if isinstance(value, Engine):
            value.dispose()


# Legacy name of the same class.
PostgreSQLConfig = NativeConfig
