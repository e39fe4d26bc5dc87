"""Shared base of every native provider class: engine, sessions, first-use preparation and
shutdown."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from sqlalchemy import text
from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

from korva.core.exceptions import ConfigurationError
from korva.providers.native._connection import create_async_engine
from korva.providers.native._lost_connections import guard_pool
from korva.providers.native._writes import NativeSessions, writes
from korva.providers.native.mappers import PROVIDER_TYPE
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    import asyncio

    from sqlalchemy.ext.asyncio import AsyncEngine

    from korva.providers.native.config import NativeConfig
    from korva.providers.native.crypto import ApiKeyHasher, EncryptionBackend

logger = logging.getLogger(__name__)


class NativeBaseMixin:
    """Base of the native provider classes: the only native mixin with a constructor."""

    config: NativeConfig
    _engine: AsyncEngine
    _session_factory: async_sessionmaker[AsyncSession]
    _tables_created: bool
    _hasher: ApiKeyHasher | None
    _encryption_backend: EncryptionBackend | None

    def __init__(self, config: NativeConfig) -> None:
        if not config.database_url:
            raise ConfigurationError("PostgreSQL database_url is required")
        if config.enable_auth_hosting and not config.secret_key:
            raise ConfigurationError(
                "secret_key is required when enable_auth_hosting is True. Provide a secure "
                "random string (min 32 chars) for JWT signing."
            )
        self.config = config

        from korva.providers.native.migrations import KORVA_SCHEMA

        engine_kwargs: dict[str, Any] = {
            "echo": config.echo_sql,
            # Statement parameters carry password and key hashes, ciphertexts and addresses:
            # keep them out of database error texts, which reach logs and result messages.
            "hide_parameters": True,
            "execution_options": {"schema_translate_map": {None: KORVA_SCHEMA}},
        }
        if getattr(config, "use_null_pool", False):
            from sqlalchemy.pool import NullPool

            engine_kwargs["poolclass"] = NullPool
        else:
            from korva.providers.native._loop_pool import LoopBoundPool

            # Its connections are used only on the loop that opened them (see `_loop_pool`).
            engine_kwargs["poolclass"] = LoopBoundPool
            engine_kwargs["pool_size"] = config.pool_size
            engine_kwargs["max_overflow"] = config.max_overflow
            engine_kwargs["pool_timeout"] = config.pool_timeout
            engine_kwargs["pool_recycle"] = config.pool_recycle
        engine_kwargs["connect_args"] = {
            "server_settings": {"search_path": f"{KORVA_SCHEMA},public"}
        }

        self._engine = create_async_engine(config.database_url, **engine_kwargs)
        # Connections the server closed while pooled (a restart) are replaced, not used.
        guard_pool(self._engine)
        # Sessions opened inside a write run at read committed (see `_writes`).
        self._session_factory = NativeSessions(self._engine)
        self._tables_created = False
        self._hasher = None
        self._encryption_backend = None

    @property
    def engine(self) -> AsyncEngine:
        """The provider's engine, so other components can share its connection pool."""
        return self._engine

    def owning_loop(self) -> asyncio.AbstractEventLoop | None:
        """The event loop the provider's pooled connections live on, once it has connected, while
        that loop is open: synchronous callers run the provider's coroutines there."""
        owning = getattr(self._engine.pool, "owning_loop", None)
        return owning() if owning is not None else None

    @property
    def provider_type(self) -> str:
        return PROVIDER_TYPE

    @property
    def provider_id(self) -> str:
        return "postgresql"

    def _get_hasher(self) -> ApiKeyHasher:
        if self._hasher is not None:
            return self._hasher
        from korva.providers.native.crypto import create_hasher

        self._hasher = create_hasher(self.config.crypto_config)
        logger.debug("Initialized API key hasher: " + self._hasher.algorithm_name)
        return self._hasher

    def _get_encryption_backend(self) -> EncryptionBackend | None:
        if self._encryption_backend is not None:
            return self._encryption_backend
        crypto_config = self.config.crypto_config
        if crypto_config.has_encryption_keys():
            from korva.providers.native.crypto import create_encryption_backend

            self._encryption_backend = create_encryption_backend(crypto_config)
            if self._encryption_backend is not None:
                backend = self._encryption_backend
                logger.debug(
                    f"Initialized encryption backend: {backend.algorithm_name} "
                    f"(active version: {backend.active_version})"
                )
                logger.debug(
                    "Reminder: changing encryption_algorithm requires re-encrypting all "
                    "existing data. If you have switched algorithms, decrypt all data with the "
                    "old algorithm and re-encrypt with the new one before deploying."
                )
        elif self.config.encryption_key:
            from korva.providers.native.crypto import VersionedFernet

            self._encryption_backend = VersionedFernet.from_single_key(self.config.encryption_key)
            logger.debug("Initialized Fernet with single key (legacy mode)")
        return self._encryption_backend

    async def _ensure_tables(self) -> None:
        if self._tables_created or not self.config.auto_create_tables:
            return
        import asyncio

        from korva.providers.native.config import _dispose_sync_engines
        from korva.providers.native.migrations import MigrationRunner

        runner = MigrationRunner(self._engine)

        def migrate() -> list[int]:
            # The runner's own synchronous engine goes with every attempt, failed or not.
            try:
                return runner.run_migrations()
            finally:
                _dispose_sync_engines(runner)

        loop = asyncio.get_running_loop()
        applied = await loop.run_in_executor(None, migrate)
        if applied:
            logger.info(f"Applied {len(applied)} migration(s): {applied}")
        else:
            logger.debug("No pending migrations")
        logger.info("PostgreSQL tables ready")
        if self.config.auto_create_default_org:
            await self._ensure_default_organization()
        if self.config.auto_seed_standard_roles:
            await self._seed_standard_roles()
        # Ready only once the seed is in place: a failed seed is tried again by the next call
        # (whose migration run then finds nothing pending) instead of leaving this instance
        # without its roles until a restart.
        self._tables_created = True

    @writes()
    async def _seed_standard_roles(self) -> None:
        from sqlalchemy import select
        from sqlalchemy.dialects.postgresql import insert

        from korva.core.roles.standard import StandardRole
        from korva.providers.native.models import RoleModel, generate_uuid

        seeds = [
            (StandardRole.ORG_MEMBER.value, "Organization member with basic access"),
            (StandardRole.ORG_ADMIN.value, "Organization administrator"),
            (StandardRole.PLATFORM_ADMIN.value, "Platform administrator"),
        ]
        async with self._session_factory() as session:
            for name, description in seeds:
                found = await session.execute(select(RoleModel).where(RoleModel.name == name))
                if found.scalar_one_or_none() is not None:
                    continue
                # A concurrent start may have inserted the role since the select: its row
                # counts as already present.
                inserted = await session.execute(
                    insert(RoleModel)
                    .values(
                        id=generate_uuid(),
                        name=name,
                        description=description,
                        created_at=_utcnow_naive(),
                    )
                    .on_conflict_do_nothing(index_elements=[RoleModel.name])
                    .returning(RoleModel.id)
                )
                if inserted.scalar_one_or_none() is not None:
                    logger.info("Seeded standard role: " + name)
            await session.commit()

    @writes("Organization store unavailable")
    async def _ensure_default_organization(self) -> None:
        from sqlalchemy import select
        from sqlalchemy.dialects.postgresql import insert

        from korva.providers.native.models import OrganizationModel

        org_id = self.config.default_org_id
        async with self._session_factory() as session:
            found = await session.execute(
                select(OrganizationModel).where(OrganizationModel.id == org_id)
            )
            if found.scalar_one_or_none() is not None:
                return
            # Only an identifier conflict (a concurrent start) counts as present; a slug held
            # by another organization still fails.
            inserted = await session.execute(
                insert(OrganizationModel)
                .values(
                    id=org_id,
                    name=self.config.default_org_name,
                    slug=org_id,
                    created_at=_utcnow_naive(),
                )
                .on_conflict_do_nothing(index_elements=[OrganizationModel.id])
                .returning(OrganizationModel.id)
            )
            created = inserted.scalar_one_or_none() is not None
            await session.commit()
            if created:
                logger.info("Created default organization: " + org_id)

    async def initialize(self) -> None:
        """Prepare the database now (migrations and seeding) instead of on first use."""
        await self._ensure_tables()

    async def health_check(self) -> bool:
        try:
            async with self._session_factory() as session:
                await session.execute(text("SELECT 1"))
        except Exception as exc:
            from korva.providers.native.config import _redact_password

            logger.error(
                "PostgreSQL health check failed: "
                + _redact_password(str(exc), self.config.database_url)
            )
            return False
        return True

    async def close(self) -> None:
        close_audit_buffer = getattr(self, "_close_audit_buffer", None)
        try:
            if close_audit_buffer is not None:
                await close_audit_buffer()
        finally:
            # The pool is released even when the audit buffer fails to close.
            await self._engine.dispose()
        logger.info("Native provider connection pool closed")


# Deprecated name of the same class.
PostgreSQLBaseMixin = NativeBaseMixin
