"""Validation of API keys in the native store: the identity a presented key stands for.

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
import functools
from datetime import datetime
from typing import TYPE_CHECKING, Any, cast

from korva import _engine
from korva.core.types.api_key import ApiKeyIdentity
from korva.providers.native._db_errors import unavailable_on_database_error
from korva.providers.native._driver import DriverSession, driver_engine
from korva.providers.native.mixins import _api_key_rows as rows
from korva.providers.native.mixins._api_key_records import ApiKeyRecords
from korva.providers.native.mixins._entitlement import select_owner_active
from korva.providers.native.mixins._single_flight import SingleFlight
from korva.providers.native.mixins._sql import storable_text
from korva.providers.native.models import ApiKeyModel
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from collections.abc import Sequence

    from sqlalchemy.ext.asyncio import AsyncEngine

# Entries of the validation memo per provider; least recently used ones go first.
_VALIDATION_MEMO_CAPACITY = 10000
# Verifications of distinct keys that concurrent validations may share at once, per provider.
_SHARED_VERIFICATIONS_CAPACITY = 1024
# An ORM row carries no owner state: it is read separately.
_NOT_READ = object()


class ApiKeyValidation(ApiKeyRecords):
    """The validation of presented keys against the stored ones."""

    # A failing database (out of reach, refusing the statement, or losing the use stamp's
    # transaction to concurrent ones past the retries) is no answer about the key: "invalid
    # key" would turn every client away, and the driver's own error would leak out as a server
    # fault of another kind.
    @unavailable_on_database_error("API key store unavailable")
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
            is not ApiKeyValidation._cleanup_expired_grace_period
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
        stock = type(self)._check_key_match is ApiKeyValidation._check_key_match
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
            if rows.expired(model.expires_at, now) or model.revoked_at is not None:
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

    @staticmethod
    def _previous_key_in_grace(model: ApiKeyModel, now: datetime) -> bool:
        return rows.previous_key_in_grace(model, now)

    def _api_key_memo(self) -> Any:
        memo = getattr(self, "_api_key_validation_memo", None)
        if memo is None:
            memo = _engine.ApiKeyMemo(capacity=_VALIDATION_MEMO_CAPACITY)
            self._api_key_validation_memo = memo
        return memo

    def _api_key_flights(self) -> SingleFlight:
        flights: SingleFlight | None = getattr(self, "_api_key_shared_verifications", None)
        if flights is None:
            flights = SingleFlight(_SHARED_VERIFICATIONS_CAPACITY)
            self._api_key_shared_verifications = flights
        return flights


async def _owner_active(session: Any, model: Any) -> bool:
    """Whether the key's user is active: read with the row on the request path, otherwise
    through ``session`` (an ORM session)."""
    known = getattr(model, "owner_is_active", _NOT_READ)
    if known is not _NOT_READ:
        return known is True
    found = await session.execute(select_owner_active(model.user_id))
    return found.scalar_one_or_none() is True
