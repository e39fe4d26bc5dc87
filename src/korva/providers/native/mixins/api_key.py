"""The native API key store: issue, validate, rotate, revoke, retrieve and list API keys.

Issuing a key, with the rules a new key meets, is written here; the store's other parts have a
module each: the key records and their look-ups (`_api_key_records`), validation
(`_api_key_validation`), and rotation, revocation and secret retrieval (`_api_key_lifecycle`).
"""

from __future__ import annotations

import asyncio
import json
import uuid
from datetime import datetime, timedelta
from typing import TYPE_CHECKING, Any, cast

from korva.core.exceptions import ConfigurationError, PermissionDeniedError, ValidationError
from korva.core.types._attenuation import may_hand_down
from korva.core.types.api_key import ApiKey, ApiKeyTier, KeyBindingMode, KeyStorageMode
from korva.core.types.result import ErrorCode, Result
from korva.providers.native._writes import reads, writes
from korva.providers.native.mixins import _api_key_records as records
from korva.providers.native.mixins import _api_key_rows as rows
from korva.providers.native.mixins._api_key_lifecycle import ApiKeyLifecycle
from korva.providers.native.mixins._api_key_records import KEY_STORE_UNAVAILABLE, logger
from korva.providers.native.mixins._api_key_validation import ApiKeyValidation
from korva.providers.native.mixins._entitlement import hold_membership, select_membership
from korva.providers.native.mixins._rotation import GRACE_PERIOD_MAX_SECONDS
from korva.providers.native.mixins._sql import JSON, checks_text, hold_row
from korva.providers.native.models import ApiKeyModel, OrganizationModel, UserModel
from korva.providers.native.utils import storable_text as storable_values
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession

    from korva.providers.native.crypto import EncryptionBackend

# The type of `_session_factory` that the provider base supplies; a label, never evaluated.
_SessionFactoryType = "async_sessionmaker[AsyncSession]"
# The message of the stubs that stand for the members the provider base supplies.
_BASE_MIXIN_REQUIRED = records._BASE_MIXIN_REQUIRED
# The longest grace period a rotation may give the replaced key (the rule lives in _rotation).
_GRACE_PERIOD_MAX_SECONDS = GRACE_PERIOD_MAX_SECONDS

_REDACTED = "[REDACTED]"

# Raised by a key rotation refused for its key; also a ValueError.
ApiKeyRotationError = rows.ApiKeyRotationError


class ScopeInheritanceError(ValidationError):
    """A child key would hold scopes that its parent key does not."""

    def __init__(self, invalid_scopes: list[str], message: str | None = None) -> None:
        self.invalid_scopes = invalid_scopes
        if message is None:
            message = f"Child scopes exceed parent: {', '.join(invalid_scopes)}"
        super().__init__(message)


class TierValidationError(ValidationError):
    """A key's tier does not fit the organization and user it is issued for."""

    def __init__(self, tier: ApiKeyTier, message: str) -> None:
        self.tier = tier
        super().__init__(message)


def _not_a_member(user_id: str, organization_id: str) -> ValidationError:
    return ValidationError(f"User {user_id} does not belong to organization {organization_id}")


class NativeApiKeyMixin(ApiKeyValidation, ApiKeyLifecycle):
    """API keys of the three tiers in the native PostgreSQL store."""

    @staticmethod
    def _validate_binding_consistency(binding_mode: KeyBindingMode, bound_jkt: str | None) -> None:
        rows.check_binding_consistency(binding_mode, bound_jkt)

    @checks_text(refuse=rows.KEY_FIELDS)
    @writes(KEY_STORE_UNAVAILABLE)
    async def create_api_key(
        self,
        name: str,
        tier: ApiKeyTier = ApiKeyTier.ORGANIZATION,
        organization_id: str | None = None,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        user_id: str | None = None,
        parent_key_id: str | None = None,
        metadata: dict[str, Any] | None = None,
        storage_mode: KeyStorageMode = KeyStorageMode.HASHED,
        binding_mode: KeyBindingMode = KeyBindingMode.BEARER,
        bound_jkt: str | None = None,
    ) -> tuple[ApiKey, str]:
        await self._ensure_tables()

        tier_check = self.validate_tier_constraints(tier, organization_id, user_id)
        if tier_check.is_err:
            raise TierValidationError(tier, tier_check.error.message)

        self._validate_binding_consistency(binding_mode, bound_jkt)
        await self._check_issuance_tenant(organization_id, user_id, parent_key_id)

        if parent_key_id and scopes:
            inheritance = await self.validate_scope_inheritance(
                parent_key_id, scopes, organization_id
            )
            if inheritance.is_err:
                error = inheritance.error
                invalid = (error.details or {}).get("invalid_scopes", scopes)
                raise ScopeInheritanceError(invalid, error.message)

        encrypted = storage_mode == KeyStorageMode.ENCRYPTED
        if encrypted and self._get_encryption_backend() is None:
            raise ConfigurationError(
                "Encryption keys must be configured to use ENCRYPTED storage mode. "
                "Set encryption_keys in CryptoConfig or encryption_key in NativeConfig."
            )

        expires_at = rows.naive_utc(expires_at)
        default_days = self.config.api_key_default_expiry_days
        if expires_at is None and default_days:
            expires_at = _utcnow_naive() + timedelta(days=default_days)

        plain_key = self._generate_api_key()
        key_hash = await asyncio.to_thread(self._hash_api_key, plain_key)
        key_preview = self._get_key_preview(plain_key)
        key_id = str(uuid.uuid4())

        key_encrypted = None
        if encrypted:
            backend = cast("EncryptionBackend", self._get_encryption_backend())
            key_encrypted = backend.encrypt(plain_key)

        scopes_json = json.dumps(scopes) if scopes else None
        metadata_json = json.dumps(metadata) if metadata else None

        async with self._session_factory() as session:
            await self._hold_issuance_rows(session, organization_id, user_id, parent_key_id)
            model = ApiKeyModel(
                id=key_id,
                name=name,
                key_hash=key_hash,
                key_preview=key_preview,
                key_digest=rows.key_digest(plain_key),
                tier=tier.value,
                scopes_json=scopes_json,
                organization_id=organization_id,
                user_id=user_id,
                parent_key_id=parent_key_id,
                is_active=True,
                expires_at=expires_at,
                metadata_json=metadata_json,
                key_encrypted=key_encrypted,
                storage_mode=storage_mode.value,
                binding_mode=binding_mode.value,
                bound_jkt=bound_jkt,
            )
            api_key = await self._insert_key(session, model)

        logger.info(
            "Created API key",
            extra={
                "key_id": key_id,
                "tier": tier.value,
                "storage_mode": storage_mode.value,
                "organization_id": organization_id,
                "user_id": _REDACTED if user_id else None,
            },
        )
        return api_key, plain_key

    @checks_text(refuse={"name": ApiKeyModel.name, "scopes": JSON})
    @writes(KEY_STORE_UNAVAILABLE)
    async def create_bootstrap_key(
        self, name: str, scopes: list[str] | None = None
    ) -> tuple[ApiKey, str]:
        await self._ensure_tables()
        # Made before the transaction opens, so that none idles through the slow hash.
        plain_key = self._generate_api_key()
        key_hash = await asyncio.to_thread(self._hash_api_key, plain_key)
        async with self._session_factory() as session:
            # Held until this transaction ends, so a concurrent bootstrap counts only after this
            # one's key is committed (or abandoned): at read committed the count below sees it.
            # The count runs in the same session: a second connection per waiting bootstrap
            # could drain the pool.
            await session.execute(rows.bootstrap_lock(), {"key": rows.BOOTSTRAP_LOCK_KEY})
            existing = (await session.execute(rows.select_active_platform_keys())).scalars().all()
            if existing:
                raise ValueError(
                    f"Cannot create bootstrap key: {len(existing)} PLATFORM key(s) already "
                    "exist. Use rotate_api_key() to rotate an existing key."
                )
            used_scopes = ["keys:create", "org:admin"] if scopes is None else scopes
            key_preview = self._get_key_preview(plain_key)
            key_id = str(uuid.uuid4())

            model = ApiKeyModel(
                id=key_id,
                name=name,
                key_hash=key_hash,
                key_preview=key_preview,
                key_digest=rows.key_digest(plain_key),
                tier=ApiKeyTier.PLATFORM.value,
                scopes_json=json.dumps(used_scopes),
                organization_id=None,
                user_id=None,
                parent_key_id=None,
                is_active=True,
                expires_at=None,
                metadata_json=json.dumps({"bootstrap": True, "created_via": "cli"}),
            )
            api_key = await self._insert_key(session, model)

        logger.info(
            "Created bootstrap PLATFORM key",
            extra={"key_id": key_id, "key_name": name, "scopes": used_scopes},
        )
        return api_key, plain_key

    async def _insert_key(self, session: AsyncSession, model: ApiKeyModel) -> ApiKey:
        """Write the new key's row and commit; the record is the row as this transaction wrote
        it, read before the commit (a deletion may take the row as soon as it is committed)."""
        session.add(model)
        await session.flush()
        await session.refresh(model)
        api_key = self._model_to_api_key(model)
        await session.commit()
        return api_key

    async def _hold_issuance_rows(
        self,
        session: AsyncSession,
        organization_id: str | None,
        user_id: str | None,
        parent_key_id: str | None,
    ) -> None:
        """Lock the rows a new key refers to until it is written, and check again what a
        concurrent deletion may have changed since the checks before: a deletion of the user,
        the organization or the parent key that commits first is seen here and refused as if
        it had come before the call; one that comes later waits, and takes the new key along.
        """
        org_found = True
        if organization_id is not None:
            held = await session.execute(hold_row(OrganizationModel, organization_id))
            org_found = held.first() is not None
        if user_id is not None:
            held = await session.execute(hold_row(UserModel, user_id))
            if held.first() is None and organization_id is None:
                raise ValidationError(f"User {user_id} not found", details={"user_id": user_id})
            if organization_id is not None and not await self._holds_membership(
                session, user_id, organization_id
            ):
                raise _not_a_member(user_id, organization_id)
        elif not org_found:
            raise ValidationError(
                f"Organization not found: {organization_id}",
                details={"organization_id": organization_id},
            )
        if parent_key_id:
            parent = (await session.execute(rows.hold_issuing_key(parent_key_id))).first()
            if parent is None:
                raise ValidationError(
                    f"Parent key not found: {parent_key_id}",
                    details={"parent_key_id": parent_key_id},
                )
            is_active, revoked_at, expires_at = parent
            rows.refuse_spent_parent(
                parent_key_id, is_active, revoked_at, expires_at, _utcnow_naive()
            )

    @staticmethod
    async def _is_member(session: AsyncSession, user_id: str, organization_id: str) -> bool:
        return bool((await session.execute(select_membership(user_id, organization_id))).scalar())

    @classmethod
    async def _holds_membership(
        cls, session: AsyncSession, user_id: str, organization_id: str
    ) -> bool:
        """Whether the user belongs to the organization, a membership row that makes it so
        locked until the new key is written: the member's removal waits for the key and then
        revokes it with their others, or commits first and is seen here."""
        if (await session.execute(hold_membership(user_id, organization_id))).first():
            return True
        return await cls._is_member(session, user_id, organization_id)

    async def _check_issuance_tenant(
        self, organization_id: str | None, user_id: str | None, parent_key_id: str | None
    ) -> None:
        """A key is issued within one organization: an issuing (parent) key below the platform
        tier issues only for its own organization, a revoked or expired one for none, and a
        key's user belongs to the key's organization."""
        if parent_key_id is not None and not storable_values(parent_key_id):
            parent_key_id = None  # names no stored key
        checks_user = user_id is not None and organization_id is not None
        if not parent_key_id and not checks_user:
            return
        parent: ApiKeyModel | None = None
        member = False
        # Both reads in one session.
        async with self._session_factory() as session:
            if parent_key_id:
                found = await session.execute(rows.select_key(parent_key_id, None))
                parent = found.scalar_one_or_none()
            if checks_user and storable_values(user_id, organization_id):
                member = await self._is_member(
                    session, cast(str, user_id), cast(str, organization_id)
                )
        if (
            parent is not None
            and parent.tier != ApiKeyTier.PLATFORM.value
            and parent.organization_id != organization_id
        ):
            raise PermissionDeniedError(
                f"API key {parent_key_id} issues keys only for its own organization",
                permission="keys:create",
            )
        if parent is not None:
            # Checked again under the row's lock as the key is written; refused here before
            # the new key's slow hash.
            rows.refuse_spent_parent(
                cast(str, parent_key_id),
                parent.is_active,
                parent.revoked_at,
                parent.expires_at,
                _utcnow_naive(),
            )
        if checks_user and not member:
            raise _not_a_member(cast(str, user_id), cast(str, organization_id))

    def validate_tier_constraints(
        self, tier: ApiKeyTier, organization_id: str | None, user_id: str | None
    ) -> Result[None]:
        return rows.check_tier_constraints(tier, organization_id, user_id)

    @reads(KEY_STORE_UNAVAILABLE)
    async def validate_scope_inheritance(
        self,
        parent_key_id: str,
        child_scopes: list[str],
        organization_id: str | None = None,
    ) -> Result[None]:
        parent = await self.get_api_key(parent_key_id, None)
        if parent is None:
            return Result.err_from_code(
                ErrorCode.API_KEY_NOT_FOUND,
                f"Parent key not found: {parent_key_id}",
                details={"parent_key_id": parent_key_id},
            )
        if "*" in parent.scopes:
            return Result.ok(None)
        # The gates' matcher decides, so a parent holding "svc:*" may hand on "svc:read"; a
        # wildcard goes on only as itself, never wider than the parent.
        invalid = [scope for scope in child_scopes if not may_hand_down(parent.scopes, scope)]
        if invalid:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"Child scopes exceed parent: {', '.join(invalid)}",
                details={"invalid_scopes": invalid, "parent_key_id": parent_key_id},
            )
        return Result.ok(None)


PostgreSQLApiKeyMixin = NativeApiKeyMixin
