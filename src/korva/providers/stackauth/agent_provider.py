"""Stack Auth provider with AI agents kept in the native PostgreSQL agent store."""

from __future__ import annotations

from typing import Any

from korva.core.exceptions import ConfigurationError
from korva.providers.native.config import NativeConfig
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.stackauth.agent_mixin import StackAuthAgentMixin
from korva.providers.stackauth.config import StackAuthConfig
from korva.providers.stackauth.provider import StackAuthProvider

_MIN_SECRET_KEY_LENGTH = 32


# The native agent mixin annotates `config` as a NativeConfig but never reads it; here `config`
# stays the StackAuthConfig.
class StackAuthAgentProvider(StackAuthProvider, StackAuthAgentMixin):  # type: ignore[misc]
    """People in Stack Auth, agents and delegation tokens in PostgreSQL.

    The agent store is a `NativeBaseMixin` held as `_db`, not inherited, so that `config` stays
    the `StackAuthConfig`.
    """

    def __init__(self, config: StackAuthConfig) -> None:
        if not config.database_url:
            raise ConfigurationError(
                "StackAuthAgentProvider requires config.database_url — agent identities are "
                "stored in PostgreSQL because Stack Auth has no agent primitive. Use "
                "StackAuthProvider instead if you do not need agent support."
            )
        if not config.secret_key:
            raise ConfigurationError(
                "StackAuthAgentProvider requires config.secret_key — it signs and validates "
                "delegation JWTs. Use the same value in every service that validates each "
                "other's delegation tokens."
            )
        if len(config.secret_key) < _MIN_SECRET_KEY_LENGTH:
            raise ConfigurationError(
                f"StackAuthAgentProvider secret_key must be at least {_MIN_SECRET_KEY_LENGTH} "
                "characters: it is the HS256 delegation-signing key, and a short one is "
                "offline-crackable from any observed delegation token. The PostgreSQL agent "
                "store disables auth_hosting, which is what skips NativeConfig's own length "
                "floor, so it is enforced here instead."
            )
        super().__init__(config)
        self._db_config = self._build_db_config(config)
        self._db = NativeBaseMixin(self._db_config)

    @staticmethod
    def _build_db_config(config: StackAuthConfig) -> NativeConfig:
        # Every native feature that Stack Auth already covers is off; with auth hosting, third
        # parties and partners off, NativeConfig's production checks do not apply.
        return NativeConfig(
            database_url=config.database_url or "",
            secret_key=config.secret_key or "",
            db_schema=config.db_schema,
            auto_create_tables=config.auto_create_tables,
            enable_auth_hosting=False,
            enable_api_key_provider=False,
            enable_third_party_provider=False,
            enable_partner_registry=False,
            enable_audit_log=False,
            auto_create_default_org=False,
            auto_seed_standard_roles=False,
        )

    @property
    def _session_factory(self) -> Any:  # type: ignore[override]
        return self._db._session_factory

    @property
    def engine(self) -> Any:
        return self._db.engine

    @property
    def db_config(self) -> NativeConfig:
        return self._db_config

    async def _ensure_tables(self) -> None:
        await self._db._ensure_tables()

    async def initialize(self) -> None:
        await self._db.initialize()

    async def health_check(self) -> bool:
        stackauth_healthy = await super().health_check()
        db_healthy = await self._db.health_check()
        return db_healthy if stackauth_healthy else False

    async def close(self) -> None:
        await super().close()
        await self._db.close()
