"""The API key records of the native store: what every part of the store takes from the
provider base, a key's value and its stored forms, the record a stored row reads as, and the
look-ups of keys by identifier, owner, tier and parent.

The other parts of the API key store (issuance, validation, and the later life of a key) build on
this one; `NativeApiKeyMixin` composes them.
"""

from __future__ import annotations

import base64
import logging
import secrets
from typing import TYPE_CHECKING, Any

from korva.core.types.api_key import ApiKey, ApiKeyIdentity, ApiKeyTier
from korva.providers.native._writes import reads
from korva.providers.native.mixins import _api_key_rows as rows
from korva.providers.native.mixins._sql import unknown_for_unstorable
from korva.providers.native.models import ApiKeyModel
from korva.providers.native.utils import storable_text as storable_values

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from korva.providers.native.config import NativeConfig
    from korva.providers.native.crypto import ApiKeyHasher, EncryptionBackend

# Every part of the API key store logs under the name of the store's module, which is the name
# applications configure.
logger = logging.getLogger("korva.providers.native.mixins.api_key")

_BASE_MIXIN_REQUIRED = "Must be provided by base mixin"
# What the store's writes answer when the database is out of reach or a write keeps losing to
# concurrent ones, and its reads when the database fails (as validation does).
KEY_STORE_UNAVAILABLE = "API key store unavailable"


class ApiKeyRecords:
    """API keys of the native store and their look-ups; the base of the store's other parts."""

    config: NativeConfig
    _session_factory: async_sessionmaker[AsyncSession]

    def _get_hasher(self) -> ApiKeyHasher:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    def _get_encryption_backend(self) -> EncryptionBackend | None:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    async def _ensure_tables(self) -> None:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    def _generate_api_key(self) -> str:
        random_part = base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()
        return f"{self.config.api_key_prefix}_{random_part}"

    def _hash_api_key(self, key: str) -> str:
        return self._get_hasher().hash(key)

    def _get_key_preview(self, key: str) -> str:
        return rows.key_preview(key)

    def _model_to_api_key(self, model: ApiKeyModel) -> ApiKey:
        return rows.api_key_from_row(model, self._decode_scopes(model), logger)

    def _model_to_identity(self, model: ApiKeyModel) -> ApiKeyIdentity:
        return rows.identity_from_row(model, self._decode_scopes(model))

    @staticmethod
    def _decode_scopes(model: ApiKeyModel) -> Any:
        return rows.decode_scopes(model, logger)

    @reads(KEY_STORE_UNAVAILABLE)
    async def get_api_key(self, key_id: str, organization_id: str | None = None) -> ApiKey | None:
        if not storable_values(key_id, organization_id):
            return None
        await self._ensure_tables()
        async with self._session_factory() as session:
            model = (
                await session.execute(rows.select_key(key_id, organization_id))
            ).scalar_one_or_none()
            if model is None:
                return None
            return self._model_to_api_key(model)

    @unknown_for_unstorable(list)
    @reads(KEY_STORE_UNAVAILABLE)
    async def list_api_keys(
        self,
        organization_id: str | None = None,
        user_id: str | None = None,
        tier: ApiKeyTier | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            statement = rows.select_keys(organization_id, user_id, tier, include_revoked)
            models = (await session.execute(statement)).scalars().all()
            return [self._model_to_api_key(model) for model in models]

    @unknown_for_unstorable(list)
    @reads(KEY_STORE_UNAVAILABLE)
    async def get_api_keys_by_tier(
        self,
        tier: ApiKeyTier,
        organization_id: str | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        return await self.list_api_keys(
            organization_id=organization_id, tier=tier, include_revoked=include_revoked
        )

    @unknown_for_unstorable(list)
    @reads(KEY_STORE_UNAVAILABLE)
    async def get_child_keys(
        self, parent_key_id: str, include_revoked: bool = False
    ) -> list[ApiKey]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            statement = rows.select_child_keys(parent_key_id, include_revoked)
            models = (await session.execute(statement)).scalars().all()
            return [self._model_to_api_key(model) for model in models]
