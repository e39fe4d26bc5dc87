"""The life of an API key in the native store after its issuance: rotation to a new value (with
a grace period for the old one), revocation, and retrieval of the value of a key stored
encrypted."""

from __future__ import annotations

import asyncio
from datetime import timedelta
from typing import TYPE_CHECKING, Any

from korva.core.exceptions import ConfigurationError
from korva.core.types.api_key import ApiKey, KeyStorageMode
from korva.providers.native._writes import reads, writes
from korva.providers.native.mixins import _api_key_rows as rows
from korva.providers.native.mixins._api_key_records import (
    KEY_STORE_UNAVAILABLE,
    ApiKeyRecords,
    logger,
)
from korva.providers.native.mixins._rotation import check_grace_period
from korva.providers.native.mixins._sql import affected_rows, checks_text
from korva.providers.native.models import ApiKeyModel
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from collections.abc import Awaitable, Callable

    from korva.providers.native.crypto import EncryptionBackend


class ApiKeyLifecycle(ApiKeyRecords):
    """Rotation, revocation and secret retrieval of issued keys."""

    @checks_text(unknown=rows.KEY_KEYS, answer=rows.no_key_to_rotate)
    @writes(KEY_STORE_UNAVAILABLE)
    async def rotate_api_key(
        self,
        key_id: str,
        organization_id: str | None = None,
        grace_period_seconds: int | None = None,
        *,
        before_commit: Callable[[str], Awaitable[object]] | None = None,
    ) -> tuple[ApiKey, str]:
        """Give the key a new value; returns the updated key and the new plain value.

        `before_commit`, when given, is awaited with the new plain value after the change is
        written and before it is committed: a caller that must deliver the value somewhere
        does so while the old value still works. When it raises, the rotation is rolled back
        and the exception propagates.
        """
        await self._ensure_tables()
        self._validate_grace_period(grace_period_seconds)
        # The slow hash runs before the rotation's transaction opens, so that no transaction
        # idles through it (a role's idle_in_transaction_session_timeout would end it). A short
        # read first refuses a key that cannot be rotated without paying for the hash.
        async with self._session_factory() as session:
            found = await session.execute(rows.select_key(key_id, organization_id))
            self._check_rotatable(key_id, found.scalar_one_or_none())
        new_key = self._generate_api_key()
        new_hash = await asyncio.to_thread(self._hash_api_key, new_key)
        async with self._session_factory() as session:
            statement = rows.select_key(key_id, organization_id)
            # The row lock orders this rotation against concurrent rotations, revocations and
            # the deletion of the key's user or organization: one that commits first is seen
            # here, one that comes later waits.
            model = (await session.execute(statement.with_for_update())).scalar_one_or_none()
            model, backend = self._check_rotatable(key_id, model)
            values: dict[str, Any] = {
                "key_hash": new_hash,
                "key_preview": self._get_key_preview(new_key),
                "key_digest": rows.key_digest(new_key),
                **self._build_grace_period_values(model, grace_period_seconds),
            }
            values["key_encrypted"] = None if backend is None else backend.encrypt(new_key)

            # The locked row is unrevoked: the update writes it, and its answer is the key as
            # this rotation leaves it (a deletion may take the row once it commits).
            rotated = (await session.execute(rows.rotate_key(key_id, values))).scalar_one()
            api_key = self._model_to_api_key(rotated)
            if before_commit is not None:
                await before_commit(new_key)
            await session.commit()

        logger.info(
            "Rotated API key",
            extra={
                "key_id": key_id,
                "organization_id": organization_id,
                "grace_period_seconds": grace_period_seconds,
            },
        )
        return api_key, new_key

    def _check_rotatable(
        self, key_id: str, model: ApiKeyModel | None
    ) -> tuple[ApiKeyModel, EncryptionBackend | None]:
        """The key's row when the key can be rotated (it exists in the organization given and
        is not revoked), with the backend that encrypts its new value: None for a HASHED key,
        and a refusal for an ENCRYPTED key without encryption keys."""
        if model is None:
            raise rows.key_not_found(key_id)
        if model.revoked_at is not None:
            raise rows.key_revoked(key_id)
        storage_mode = KeyStorageMode(model.storage_mode or KeyStorageMode.HASHED.value)
        if storage_mode != KeyStorageMode.ENCRYPTED:
            return model, None
        backend = self._get_encryption_backend()
        if backend is None:
            raise ConfigurationError(
                f"Cannot rotate ENCRYPTED-mode key {key_id}: no encryption keys are "
                "configured. Set encryption_keys in CryptoConfig or encryption_key in "
                "NativeConfig."
            )
        return model, backend

    def _validate_grace_period(self, grace_period_seconds: int | None) -> None:
        check_grace_period(grace_period_seconds)

    def _build_grace_period_values(
        self, model: ApiKeyModel, grace_period_seconds: int | None
    ) -> dict[str, Any]:
        """The previous-key columns as the rotation leaves them: the value it replaces, in
        grace, or nothing at all. Without grace no older value is kept, so a rotation made
        because a value leaked also ends a value an earlier rotation left in grace.

        No ciphertext of the replaced value is kept: in grace it is checked against its hash
        alone, so nothing retired can be read back, during the grace period or after it."""
        if grace_period_seconds is None or grace_period_seconds <= 0:
            return dict(rows.NO_PREVIOUS_KEY)
        return {
            "previous_key_hash": model.key_hash,
            "previous_key_preview": model.key_preview,
            "previous_key_expires_at": _utcnow_naive() + timedelta(seconds=grace_period_seconds),
            "previous_key_digest": model.key_digest,
            "previous_key_encrypted": None,
        }

    @checks_text(unknown=rows.KEY_KEYS, answer=lambda *_: False)
    @writes(KEY_STORE_UNAVAILABLE)
    async def revoke_api_key(self, key_id: str, organization_id: str | None = None) -> bool:
        await self._ensure_tables()
        async with self._session_factory() as session:
            statement = rows.revoke_key(key_id, organization_id, _utcnow_naive())
            result = await session.execute(statement)
            await session.commit()
            revoked = affected_rows(result) > 0
        if revoked:
            logger.info(
                "Revoked API key", extra={"key_id": key_id, "organization_id": organization_id}
            )
        return revoked

    @checks_text(unknown=rows.KEY_KEYS, answer=lambda *_: None)
    @reads(KEY_STORE_UNAVAILABLE)
    async def retrieve_api_key_secret(
        self, key_id: str, organization_id: str | None = None
    ) -> str | None:
        await self._ensure_tables()
        async with self._session_factory() as session:
            model = (
                await session.execute(rows.select_key(key_id, organization_id))
            ).scalar_one_or_none()
        if model is None or not model.is_active or model.key_encrypted is None:
            return None
        backend = self._get_encryption_backend()
        if backend is None:
            logger.warning(
                "Cannot retrieve API key secret: no encryption keys configured",
                extra={"key_id": key_id},
            )
            return None
        try:
            plain_key = backend.decrypt(model.key_encrypted)
        except Exception:  # noqa: BLE001 - every decryption failure is the same refusal
            logger.error("Failed to decrypt API key secret", extra={"key_id": key_id})
            return None
        logger.info(
            "API key secret retrieved",
            extra={
                "key_id": key_id,
                "key_preview": model.key_preview,
                "organization_id": model.organization_id,
            },
        )
        return plain_key
