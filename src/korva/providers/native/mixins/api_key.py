"""The native API key store: issue, validate, rotate, revoke, retrieve and list API keys.

Keys are stored as salted bcrypt or Argon2id hashes together with the SHA-256 digest of the whole
key: validation finds the one row by the digest and verifies it against the hash, so a key that
matches no stored key costs no slow hash. Keys stored before digests existed are still found by
their 8-character preview and get their digest on their next successful validation. The slow
hashing runs in worker threads; a bounded memo of keys that already verified against a stored
hash lets repeated validations of the same key skip the two verifications, and concurrent first
validations of one key wait for one verification. The row itself (with its owner's state) is
read every time, so revocation, expiry and grace hold at once; `last_used_at` is written at most
once a second per key.
"""

from __future__ import annotations

import asyncio
import base64
import functools
import json
import logging
import secrets
import uuid
from datetime import datetime, timedelta
from typing import TYPE_CHECKING, Any, cast

from korva import _engine
from korva.core.exceptions import ConfigurationError, PermissionDeniedError, ValidationError
from korva.core.types._attenuation import may_hand_down
from korva.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)
from korva.core.types.result import ErrorCode, Result
from korva.providers.native._db_errors import unavailable_on_outage
from korva.providers.native._driver import DriverSession, driver_engine
from korva.providers.native.mixins import _api_key_rows as rows
from korva.providers.native.mixins._entitlement import select_membership, select_owner_active
from korva.providers.native.mixins._rotation import GRACE_PERIOD_MAX_SECONDS, check_grace_period
from korva.providers.native.mixins._single_flight import SingleFlight
from korva.providers.native.mixins._sql import (
    JSON,
    affected_rows,
    checks_text,
    storable_text,
    unknown_for_unstorable,
)
from korva.providers.native.models import ApiKeyModel
from korva.providers.native.utils import storable_text as storable_values
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from collections.abc import Awaitable, Callable, Sequence

    from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker

    from korva.providers.native.config import NativeConfig
    from korva.providers.native.crypto import ApiKeyHasher, EncryptionBackend

logger = logging.getLogger(__name__)

_SessionFactoryType = "async_sessionmaker[AsyncSession]"
_BASE_MIXIN_REQUIRED = "Must be provided by base mixin"
# The longest grace period a rotation may give the replaced key (the rule lives in _rotation).
_GRACE_PERIOD_MAX_SECONDS = GRACE_PERIOD_MAX_SECONDS

# Entries of the validation memo per provider; least recently used ones go first.
_VALIDATION_MEMO_CAPACITY = 10000
# Verifications of distinct keys that concurrent validations may share at once, per provider.
_SHARED_VERIFICATIONS_CAPACITY = 1024
# An ORM row carries no owner state: it is read separately.
_NOT_READ = object()

_REDACTED = "[REDACTED]"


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


class NativeApiKeyMixin:
    """API keys of the three tiers in the native PostgreSQL store."""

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
    def _validate_binding_consistency(binding_mode: KeyBindingMode, bound_jkt: str | None) -> None:
        rows.check_binding_consistency(binding_mode, bound_jkt)

    @checks_text(refuse=rows.KEY_FIELDS)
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
            session.add(model)
            await session.commit()
            await session.refresh(model)
            api_key = self._model_to_api_key(model)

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
    async def create_bootstrap_key(
        self, name: str, scopes: list[str] | None = None
    ) -> tuple[ApiKey, str]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            # Held until this transaction ends, so a concurrent bootstrap counts only after this
            # one's key is committed (or abandoned). The count runs in the same session: a
            # second connection per waiting bootstrap could drain the pool.
            await session.execute(rows.bootstrap_lock(), {"key": rows.BOOTSTRAP_LOCK_KEY})
            existing = (await session.execute(rows.select_active_platform_keys())).scalars().all()
            if existing:
                raise ValueError(
                    f"Cannot create bootstrap key: {len(existing)} PLATFORM key(s) already "
                    "exist. Use rotate_api_key() to rotate an existing key."
                )
            used_scopes = ["keys:create", "org:admin"] if scopes is None else scopes

            plain_key = self._generate_api_key()
            key_hash = await asyncio.to_thread(self._hash_api_key, plain_key)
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
            session.add(model)
            await session.commit()
            await session.refresh(model)
            api_key = self._model_to_api_key(model)

        logger.info(
            "Created bootstrap PLATFORM key",
            extra={"key_id": key_id, "key_name": name, "scopes": used_scopes},
        )
        return api_key, plain_key

    def _check_key_match(self, key: str, model: ApiKeyModel, now: datetime) -> bool:
        # Always two full verifications, so the time taken does not tell whether the key was
        # recently rotated.
        matched_current = self._get_hasher().verify(key, model.key_hash)
        has_valid_previous = self._previous_key_in_grace(model, now)
        verify_target = model.previous_key_hash if has_valid_previous else model.key_hash
        matched_previous_raw = self._get_hasher().verify(key, cast(str, verify_target))
        matched_previous = matched_previous_raw and has_valid_previous
        # Remember what verified, so the next request with this key skips both verifications.
        if matched_current:
            self._api_key_memo().remember(key, model.key_hash)
        elif matched_previous:
            self._api_key_memo().remember(key, cast(str, model.previous_key_hash))
        return matched_current or matched_previous

    async def _cleanup_expired_grace_period(
        self, session: Any, model: ApiKeyModel, now: datetime
    ) -> None:
        if model.previous_key_expires_at is None or model.previous_key_expires_at > now:
            return
        if isinstance(session, DriverSession):
            # The request path: the statement commits by itself.
            await session.execute(rows.CLEAR_EXPIRED_GRACE, {"key_id": model.id, "now": now})
            return
        await session.execute(rows.clear_expired_previous_key(model.id, now))
        await session.commit()

    # An outage is no answer about the key: "invalid key" would turn every client away, and
    # the driver's own error would leak out as a server fault of another kind.
    @unavailable_on_outage("API key store unavailable")
    async def validate_api_key(self, key: str) -> ApiKeyIdentity | None:
        await self._ensure_tables()
        # No stored key can hold a NUL or a lone surrogate: such input is simply not a key.
        if not storable_text(key):
            return None
        digest = rows.key_digest(key)
        now = _utcnow_naive()
        engine = self._validation_engine()
        if engine is not None:
            # On the driver, each statement its own transaction: the row found by the digest
            # (with its owner's state), then at most the use stamp of the key that matched.
            async with DriverSession(engine) as db:
                found = await db.fetch(rows.VALIDATION_BY_DIGEST, {"digest": digest, "now": now})
                if found:
                    return await self._match_candidate(key, digest, found, now, db)
                legacy = await db.fetch(
                    rows.VALIDATION_CANDIDATES,
                    {"preview": self._get_key_preview(key), "now": now},
                )
                return await self._match_candidate(key, digest, legacy, now, db, fill_digest=True)
        async with self._session_factory() as session:
            by_digest = rows.select_by_digest(digest, now)
            models = list((await session.execute(by_digest)).scalars().all())
            if models:
                return await self._match_candidate(key, digest, models, now, session)
            statement = rows.select_candidates(self._get_key_preview(key), now)
            candidates = list((await session.execute(statement)).scalars().all())
            return await self._match_candidate(
                key, digest, candidates, now, session, fill_digest=True
            )

    def _validation_engine(self) -> AsyncEngine | None:
        # The grace clean-up hook takes the session it runs in; an override of it gets one.
        if (
            type(self)._cleanup_expired_grace_period
            is not NativeApiKeyMixin._cleanup_expired_grace_period
        ):
            return None
        return driver_engine(self)

    async def _match_candidate(
        self,
        key: str,
        digest: str,
        candidates: Sequence[Any],
        now: datetime,
        session: Any,
        *,
        fill_digest: bool = False,
    ) -> ApiKeyIdentity | None:
        """The identity of the candidate row that ``key`` matches, its use stamped through
        ``session`` (an ORM session, or a `DriverSession`).

        With ``fill_digest`` the candidates were found by preview (rows stored without a
        digest): the row that matches gets ``digest``, so the next validation finds it by it."""
        # A subclass that decides matches itself is always asked: the memo and the shared
        # verification only stand in for this class's own verification.
        stock = type(self)._check_key_match is NativeApiKeyMixin._check_key_match
        remembered = self._memo_match_index(key, candidates, now) if stock else None
        for index, model in enumerate(candidates):
            if remembered is not None:
                matched = index == remembered
            else:
                if isinstance(session, DriverSession):
                    # No pooled connection waits on a slow hash.
                    await session.release()
                matched = await self._verify_candidate(key, digest, model, now, shared=stock)
            if not matched:
                await self._cleanup_expired_grace_period(session, model, now)
                continue
            if (model.expires_at is not None and now > model.expires_at) or (
                model.revoked_at is not None
            ):
                return None
            if model.user_id is not None and not await _owner_active(session, model):
                # A deactivated user's personal keys stop with the account.
                return None
            wrote = fill_digest and await self._fill_digest(session, model, digest, now)
            if rows.stamp_due(model.last_used_at, now):
                wrote = True
                if isinstance(session, DriverSession):
                    await session.execute(
                        rows.STAMP_LAST_USED,
                        {
                            "key_id": model.id,
                            "now": now,
                            "stale_before": now - rows.LAST_USED_PRECISION,
                        },
                    )
                else:
                    await session.execute(rows.touch_last_used(model.id, now))
            if wrote and not isinstance(session, DriverSession):
                await session.commit()
            return self._model_to_identity(model)
        return None

    async def _verify_candidate(
        self, key: str, digest: str, model: Any, now: datetime, *, shared: bool
    ) -> bool:
        """`_check_key_match` in a worker thread; with ``shared``, concurrent validations of
        the same key against the same stored hashes wait for one run of it."""
        if not shared:
            return await asyncio.to_thread(self._check_key_match, key, model, now)
        previous = model.previous_key_hash if self._previous_key_in_grace(model, now) else None
        flight = (digest, model.id, model.key_hash, previous)
        return await self._api_key_flights().run(
            flight, functools.partial(self._check_key_match, key, model, now)
        )

    @staticmethod
    async def _fill_digest(session: Any, model: Any, digest: str, now: datetime) -> bool:
        """Write the digest into the row's column for the key that matched; whether a
        statement was sent (an ORM session still has to commit it)."""
        fill = rows.digest_to_fill(model, now)
        if fill is None:
            return False
        column, matched_hash = fill
        parameters = {"key_id": model.id, "matched_hash": matched_hash, "digest": digest}
        if isinstance(session, DriverSession):
            await session.execute(rows.FILL_DIGEST[column], parameters)
        else:
            await session.execute(rows.FILL_DIGEST[column].statement, parameters)
        return True

    async def _check_issuance_tenant(
        self, organization_id: str | None, user_id: str | None, parent_key_id: str | None
    ) -> None:
        """A key is issued within one organization: an issuing (parent) key below the platform
        tier issues only for its own organization, and a key's user belongs to the key's
        organization."""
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
                found = await session.execute(
                    select_membership(cast(str, user_id), cast(str, organization_id))
                )
                member = bool(found.scalar())
        if (
            parent is not None
            and parent.tier != ApiKeyTier.PLATFORM.value
            and parent.organization_id != organization_id
        ):
            raise PermissionDeniedError(
                f"API key {parent_key_id} issues keys only for its own organization",
                permission="keys:create",
            )
        if checks_user and not member:
            raise ValidationError(
                f"User {user_id} does not belong to organization {organization_id}"
            )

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

    @checks_text(unknown=rows.KEY_KEYS, answer=lambda *_: False)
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

    def _validate_grace_period(self, grace_period_seconds: int | None) -> None:
        check_grace_period(grace_period_seconds)

    def _build_grace_period_values(
        self, model: ApiKeyModel, grace_period_seconds: int | None
    ) -> dict[str, Any]:
        if grace_period_seconds is None or grace_period_seconds <= 0:
            return {}
        values: dict[str, Any] = {
            "previous_key_hash": model.key_hash,
            "previous_key_preview": model.key_preview,
            "previous_key_expires_at": _utcnow_naive() + timedelta(seconds=grace_period_seconds),
            "previous_key_digest": model.key_digest,
        }
        if model.key_encrypted:
            values["previous_key_encrypted"] = model.key_encrypted
        return values

    @checks_text(unknown=rows.KEY_KEYS, answer=rows.no_key_to_rotate)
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
        async with self._session_factory() as session:
            statement = rows.select_key(key_id, organization_id)
            # The row lock orders this rotation against concurrent rotations and revocations:
            # a revocation that commits first is seen below, one that comes later waits.
            model = (await session.execute(statement.with_for_update())).scalar_one_or_none()
            if model is None:
                raise ValueError(f"API key not found: {key_id}")
            if model.revoked_at is not None:
                raise ValueError(f"Cannot rotate revoked API key: {key_id}")

            new_key = self._generate_api_key()
            new_hash = await asyncio.to_thread(self._hash_api_key, new_key)
            values: dict[str, Any] = {
                "key_hash": new_hash,
                "key_preview": self._get_key_preview(new_key),
                "key_digest": rows.key_digest(new_key),
                **self._build_grace_period_values(model, grace_period_seconds),
            }
            storage_mode = KeyStorageMode(model.storage_mode or KeyStorageMode.HASHED.value)
            if storage_mode == KeyStorageMode.ENCRYPTED:
                backend = self._get_encryption_backend()
                if backend is None:
                    raise ConfigurationError(
                        f"Cannot rotate ENCRYPTED-mode key {key_id}: no encryption keys are "
                        "configured. Set encryption_keys in CryptoConfig or encryption_key in "
                        "NativeConfig."
                    )
                values["key_encrypted"] = backend.encrypt(new_key)
            else:
                values["key_encrypted"] = None

            await session.execute(rows.rotate_key(key_id, values))
            if before_commit is not None:
                await before_commit(new_key)
            await session.commit()
            reloaded = (await session.execute(rows.select_key(key_id, None))).scalar_one()
            api_key = self._model_to_api_key(reloaded)

        logger.info(
            "Rotated API key",
            extra={
                "key_id": key_id,
                "organization_id": organization_id,
                "grace_period_seconds": grace_period_seconds,
            },
        )
        return api_key, new_key

    @checks_text(unknown=rows.KEY_KEYS, answer=lambda *_: None)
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

    @unknown_for_unstorable(list)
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

    def validate_tier_constraints(
        self, tier: ApiKeyTier, organization_id: str | None, user_id: str | None
    ) -> Result[None]:
        return rows.check_tier_constraints(tier, organization_id, user_id)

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

    @unknown_for_unstorable(list)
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
    async def get_child_keys(
        self, parent_key_id: str, include_revoked: bool = False
    ) -> list[ApiKey]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            statement = rows.select_child_keys(parent_key_id, include_revoked)
            models = (await session.execute(statement)).scalars().all()
            return [self._model_to_api_key(model) for model in models]

    @staticmethod
    def _decode_scopes(model: ApiKeyModel) -> Any:
        return rows.decode_scopes(model, logger)

    def _api_key_flights(self) -> SingleFlight:
        flights: SingleFlight | None = getattr(self, "_api_key_shared_verifications", None)
        if flights is None:
            flights = SingleFlight(_SHARED_VERIFICATIONS_CAPACITY)
            self._api_key_shared_verifications = flights
        return flights

    def _api_key_memo(self) -> Any:
        memo = getattr(self, "_api_key_validation_memo", None)
        if memo is None:
            memo = _engine.ApiKeyMemo(capacity=_VALIDATION_MEMO_CAPACITY)
            self._api_key_validation_memo = memo
        return memo

    @staticmethod
    def _previous_key_in_grace(model: ApiKeyModel, now: datetime) -> bool:
        return rows.previous_key_in_grace(model, now)

    def _memo_match_index(self, key: str, candidates: Sequence[Any], now: datetime) -> int | None:
        """The position of the candidate that this key already verified against, if any."""
        memo = self._api_key_memo()
        if len(memo) == 0:
            return None
        for index, model in enumerate(candidates):
            if memo.check(key, model.key_hash):
                return index
            if self._previous_key_in_grace(model, now) and memo.check(
                key, cast(str, model.previous_key_hash)
            ):
                return index
        return None


async def _owner_active(session: Any, model: Any) -> bool:
    """Whether the key's user is active: read with the row on the request path, otherwise
    through ``session`` (an ORM session)."""
    known = getattr(model, "owner_is_active", _NOT_READ)
    if known is not _NOT_READ:
        return known is True
    found = await session.execute(select_owner_active(model.user_id))
    return found.scalar_one_or_none() is True


PostgreSQLApiKeyMixin = NativeApiKeyMixin
