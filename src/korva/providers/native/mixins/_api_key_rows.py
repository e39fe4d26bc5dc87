"""Rows of the API key table: reading a stored key, the rules a new key's fields must meet, and
the statements that the API key store runs against the table."""

from __future__ import annotations

import hashlib
import json
import logging
from datetime import UTC, datetime, timedelta
from typing import Any, NoReturn, cast

from sqlalchemy import (
    ColumnElement,
    ScalarSelect,
    Select,
    Table,
    TextClause,
    Update,
    and_,
    bindparam,
    or_,
    select,
    text,
    update,
)

from korva.core.exceptions import ConfigurationError, ValidationError
from korva.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)
from korva.core.types.result import ErrorCode, Result
from korva.providers.native._driver import DriverStatement, schema_table
from korva.providers.native.mappers import _aware_utc
from korva.providers.native.mixins._entitlement import belongs_to
from korva.providers.native.mixins._sql import JSON
from korva.providers.native.models import ApiKeyModel, UserModel

# Advisory transaction lock that serialises bootstraps: the count of active platform keys and
# the insert of the first one happen under it ("korvaboo" as a big-endian 64-bit integer).
BOOTSTRAP_LOCK_KEY = int.from_bytes(b"korvaboo", "big", signed=True)

# How far `last_used_at` may lag behind a key's latest use: a validation writes the stamp only
# over one at least this old, so a busy key costs one UPDATE a second, not one per request.
LAST_USED_PRECISION = timedelta(seconds=1)


# The text a new key's row keeps, by the issuing call's argument names.
KEY_FIELDS: dict[str, Any] = {
    "name": ApiKeyModel.name,
    "organization_id": ApiKeyModel.organization_id,
    "user_id": ApiKeyModel.user_id,
    "parent_key_id": ApiKeyModel.parent_key_id,
    "scopes": JSON,
    "metadata": JSON,
    "bound_jkt": ApiKeyModel.bound_jkt,
}

# A stored key, named by its identifier within an organization (or any, given none).
KEY_KEYS: dict[str, Any] = {
    "key_id": ApiKeyModel.id,
    "organization_id": ApiKeyModel.organization_id,
}


class ApiKeyRotationError(ValidationError, ValueError):
    """A rotation of a key that does not exist (in the organization given) or was revoked.

    Korva's refusal of bad input, and still the ValueError that callers of a rotation catch.
    """

    def __init__(self, message: str, key_id: str) -> None:
        super().__init__(message, details={"key_id": key_id})


def key_not_found(key_id: str) -> ApiKeyRotationError:
    return ApiKeyRotationError(f"API key not found: {key_id}", key_id)


def key_revoked(key_id: str) -> ApiKeyRotationError:
    return ApiKeyRotationError(f"Cannot rotate revoked API key: {key_id}", key_id)


def no_key_to_rotate(provider: Any, arguments: Any, _: str) -> NoReturn:
    """A rotation of a key that cannot exist: the grace period is checked first, as for any
    unknown key."""
    provider._validate_grace_period(arguments["grace_period_seconds"])
    raise key_not_found(arguments["key_id"])


def naive_utc(value: datetime | None) -> datetime | None:
    # The schema holds naive UTC; an aware value is converted, never written with its offset lost.
    if value is None or value.tzinfo is None or value.utcoffset() is None:
        return value
    return value.astimezone(UTC).replace(tzinfo=None)


def key_preview(key: str) -> str:
    """The first 8 characters of a key, by which validation finds keys stored without a digest."""
    return key[:8] if len(key) >= 8 else key


def key_digest(key: str) -> str:
    """The SHA-256 of the whole key in lower-case hex, by which validation finds its row.

    A key is 256 random bits, so an unsalted digest reveals nothing a guess could use; the
    salted slow hash stays the check of the one row found.
    """
    return hashlib.sha256(key.encode("utf-8")).hexdigest()


def digest_to_fill(model: ApiKeyModel, now: datetime) -> tuple[str, str] | None:
    """For a row that a key just matched on the preview path: the digest column that key
    belongs in and the stored hash it matched (the fill's guard), or None when that column is
    filled already or the row cannot tell which of its two keys matched.

    The key's digest is in neither column of the row (the digest look-up would have found it),
    so a filled column names the other key.
    """
    if not previous_key_in_grace(model, now):
        # Only the current key is accepted outside a grace period.
        return None if model.key_digest is not None else ("key_digest", model.key_hash)
    if model.key_digest is not None:
        if model.previous_key_digest is None:
            return "previous_key_digest", cast(str, model.previous_key_hash)
        return None
    if model.previous_key_digest is not None:
        return "key_digest", model.key_hash
    return None


# -- rules -----------------------------------------------------------------------------------


def check_tier_constraints(
    tier: ApiKeyTier, organization_id: str | None, user_id: str | None
) -> Result[None]:
    """Whether the organization and user fit the tier (a VALIDATION_ERROR naming the rule)."""
    checks = (
        (
            tier.requires_organization_id and organization_id is None,
            "requires organization_id",
            "requires_organization_id",
        ),
        (
            tier.forbids_organization_id and organization_id is not None,
            "forbids organization_id",
            "forbids_organization_id",
        ),
        (tier.requires_user_id and user_id is None, "requires user_id", "requires_user_id"),
        (tier.forbids_user_id and user_id is not None, "forbids user_id", "forbids_user_id"),
    )
    for failed, rule, constraint in checks:
        if failed:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"Tier '{tier.value}' {rule}",
                details={"tier": tier.value, "constraint": constraint},
            )
    return Result.ok(None)


def check_binding_consistency(binding_mode: KeyBindingMode, bound_jkt: str | None) -> None:
    """A sender-constrained key names its thumbprint; a bearer key names none."""
    if binding_mode != KeyBindingMode.BEARER and not bound_jkt:
        raise ConfigurationError(
            f"bound_jkt is required when binding_mode is '{binding_mode.value}' "
            "(a sender-constrained key must be bound to a client key thumbprint)."
        )
    if binding_mode == KeyBindingMode.BEARER and bound_jkt:
        raise ConfigurationError("bound_jkt must be None when binding_mode is 'bearer'.")


# -- reading rows ----------------------------------------------------------------------------


def decode_scopes(model: ApiKeyModel, log: logging.Logger) -> Any:
    """The stored scopes; text that cannot be read is logged through the store's logger `log`
    and read as none."""
    scopes: Any = []
    if model.scopes_json:
        try:
            scopes = json.loads(model.scopes_json)
        except json.JSONDecodeError:
            log.warning("Failed to parse scopes JSON for key %s", model.id)
            scopes = []
    return scopes


def api_key_from_row(model: ApiKeyModel, scopes: Any, log: logging.Logger) -> ApiKey:
    """The record of a stored key; metadata that cannot be read is logged through `log`."""
    metadata: Any = {}
    if model.metadata_json:
        try:
            metadata = json.loads(model.metadata_json)
        except json.JSONDecodeError:
            log.warning("Failed to parse metadata JSON for key %s", model.id)
            metadata = {}
    storage_mode = KeyStorageMode(model.storage_mode or KeyStorageMode.HASHED.value)
    is_retrievable = (
        storage_mode == KeyStorageMode.ENCRYPTED
        and model.is_active is True
        and model.key_encrypted is not None
    )
    tier = ApiKeyTier(model.tier)
    binding_mode = KeyBindingMode(model.binding_mode or KeyBindingMode.BEARER.value)
    return ApiKey(
        id=model.id,
        name=model.name,
        key_preview=model.key_preview,
        tier=tier,
        scopes=scopes,
        organization_id=model.organization_id,
        user_id=model.user_id,
        parent_key_id=model.parent_key_id,
        is_active=model.is_active,
        expires_at=_aware_utc(model.expires_at),
        created_at=_aware_utc(model.created_at),
        last_used_at=_aware_utc(model.last_used_at),
        revoked_at=_aware_utc(model.revoked_at),
        created_by=model.created_by,
        storage_mode=storage_mode,
        is_retrievable=is_retrievable,
        binding_mode=binding_mode,
        bound_jkt=model.bound_jkt,
        metadata=metadata,
    )


def identity_from_row(model: ApiKeyModel, scopes: Any) -> ApiKeyIdentity:
    return ApiKeyIdentity(
        api_key_id=model.id,
        name=model.name,
        tier=ApiKeyTier(model.tier),
        scopes=scopes,
        organization_id=model.organization_id,
        user_id=model.user_id,
        parent_key_id=model.parent_key_id,
        binding_mode=KeyBindingMode(model.binding_mode or KeyBindingMode.BEARER.value),
        bound_jkt=model.bound_jkt,
    )


def expired(expires_at: datetime | None, now: datetime) -> bool:
    """Whether a key expiring at `expires_at` has ended by `now` (both naive UTC): it ends at
    that instant, as a rotation's grace period and a token's `exp` do."""
    return expires_at is not None and now >= expires_at


def previous_key_in_grace(model: ApiKeyModel, now: datetime) -> bool:
    return (
        model.previous_key_hash is not None
        and model.previous_key_expires_at is not None
        and model.previous_key_expires_at > now
    )


# -- statements ------------------------------------------------------------------------------


def bootstrap_lock() -> TextClause:
    """Takes the bootstrap lock until the transaction ends (bind `key` to BOOTSTRAP_LOCK_KEY)."""
    return text("SELECT pg_advisory_xact_lock(:key)")


def select_active_platform_keys() -> Select[ApiKeyModel]:
    return select(ApiKeyModel).where(
        ApiKeyModel.tier == ApiKeyTier.PLATFORM.value,
        ApiKeyModel.is_active.is_(True),
    )


def _found_by_digest(c: Any, digest: Any, now: Any) -> ColumnElement[bool]:
    """Active keys whose current key, or previous one still in its grace, has `digest` (over
    the columns `c` of the model's table or of its schema-named copy)."""
    return and_(
        c.is_active.is_(True),
        or_(
            c.key_digest == digest,
            and_(c.previous_key_digest == digest, c.previous_key_expires_at > now),
        ),
    )


def _found_by_preview(c: Any, preview: Any, now: Any) -> ColumnElement[bool]:
    """Active keys stored without a digest whose current preview, or previous one still in its
    grace, is `preview`. A key with a digest is found by it alone, so a wrong key sharing its
    preview costs no slow hash."""
    return and_(
        c.is_active.is_(True),
        or_(
            and_(c.key_digest.is_(None), c.key_preview == preview),
            and_(
                c.previous_key_digest.is_(None),
                c.previous_key_preview == preview,
                c.previous_key_expires_at > now,
            ),
        ),
    )


def _stamp_due_row(c: Any, key_id: Any, stale_before: Any) -> ScalarSelect[Any]:
    """The key's id when its use stamp is older than `stale_before` (or missing) and no other
    transaction holds its row: a held row is skipped, not waited for, so a request never
    queues behind a lock (a rotation delivering its new value, a revocation, another stamp)
    for its use stamp."""
    return (
        select(c.id)
        .where(c.id == key_id, or_(c.last_used_at.is_(None), c.last_used_at <= stale_before))
        .with_for_update(skip_locked=True)
        .scalar_subquery()
    )


_model_columns = cast(Table, ApiKeyModel.__table__).c


def select_by_digest(digest: str, now: datetime) -> Select[ApiKeyModel]:
    """The active key whose current key, or previous one still in its grace, has `digest`."""
    return select(ApiKeyModel).where(_found_by_digest(_model_columns, digest, now))


def select_candidates(preview: str, now: datetime) -> Select[ApiKeyModel]:
    """Active keys stored without a digest whose current preview, or previous one still in its
    grace, is `preview`."""
    return select(ApiKeyModel).where(_found_by_preview(_model_columns, preview, now))


# The previous-key columns of a row that keeps no older value.
NO_PREVIOUS_KEY: dict[str, None] = {
    "previous_key_hash": None,
    "previous_key_preview": None,
    "previous_key_expires_at": None,
    "previous_key_encrypted": None,
    "previous_key_digest": None,
}


def clear_expired_previous_key(key_id: str, now: datetime) -> Update:
    # The stored expiry is tested again in the statement: a rotation that committed since
    # the candidates were read has opened a fresh window, which must survive.
    return (
        update(ApiKeyModel)
        .where(
            ApiKeyModel.id == key_id,
            ApiKeyModel.previous_key_expires_at <= now,
        )
        .values(**NO_PREVIOUS_KEY)
    )


def stamp_due(last_used_at: datetime | None, now: datetime) -> bool:
    """Whether a validation at `now` writes the use stamp: the stored one is at least
    LAST_USED_PRECISION old (or missing)."""
    return last_used_at is None or last_used_at <= now - LAST_USED_PRECISION


def touch_last_used(key_id: str, now: datetime) -> Update:
    """Stamp the key's use at `now` unless it was stamped less than LAST_USED_PRECISION ago,
    or another transaction holds the row."""
    due = _stamp_due_row(_model_columns, key_id, now - LAST_USED_PRECISION)
    return update(ApiKeyModel).where(ApiKeyModel.id == due).values(last_used_at=now)


def select_key(key_id: str, organization_id: str | None) -> Select[ApiKeyModel]:
    """The key, within the organization when one is named."""
    statement = select(ApiKeyModel).where(ApiKeyModel.id == key_id)
    if organization_id is not None:
        statement = statement.where(ApiKeyModel.organization_id == organization_id)
    return statement


def _revoked(now: datetime) -> dict[str, Any]:
    """What a revocation writes: the key ends for good, and its ciphertexts with it."""
    return {
        "is_active": False,
        "revoked_at": now,
        "key_encrypted": None,
        "previous_key_encrypted": None,
    }


def revoke_key(key_id: str, organization_id: str | None, now: datetime) -> Update:
    """Revoke an active key (within the organization when one is named), dropping its
    ciphertexts."""
    statement = update(ApiKeyModel).where(ApiKeyModel.id == key_id, ApiKeyModel.is_active.is_(True))
    if organization_id is not None:
        statement = statement.where(ApiKeyModel.organization_id == organization_id)
    return statement.values(**_revoked(now))


def revoke_former_member_keys(user_id: str, organization_id: str, now: datetime) -> Update:
    """Revoke the user's active personal keys of the organization unless the user still
    belongs to it (as its primary organization, or by a membership row)."""
    return (
        update(ApiKeyModel)
        .where(
            ApiKeyModel.user_id == user_id,
            ApiKeyModel.organization_id == organization_id,
            ApiKeyModel.is_active.is_(True),
            ~belongs_to(user_id, organization_id),
        )
        .values(**_revoked(now))
    )


def hold_issuing_key(key_id: str) -> Select[bool, datetime | None, datetime | None]:
    """The state of a key that is to issue a child, share-locked until the transaction ends: a
    revocation, rotation or deletion of it waits for the child, or commits first and is seen."""
    return (
        select(ApiKeyModel.is_active, ApiKeyModel.revoked_at, ApiKeyModel.expires_at)
        .where(ApiKeyModel.id == key_id)
        .with_for_update(read=True)
    )


def refuse_spent_parent(
    parent_key_id: str,
    is_active: bool,
    revoked_at: datetime | None,
    expires_at: datetime | None,
    now: datetime,
) -> None:
    """A revoked or expired key issues no child (nor, so, any key below it)."""
    details = {"parent_key_id": parent_key_id}
    if revoked_at is not None or not is_active:
        raise ValidationError(f"Parent key revoked: {parent_key_id}", details=details)
    if expired(expires_at, now):
        raise ValidationError(f"Parent key expired: {parent_key_id}", details=details)


def rotate_key(key_id: str, values: dict[str, Any]) -> Any:
    """Write a rotation's values unless the key was revoked meanwhile; returns the row as
    written (over the copy the session holds)."""
    return (
        update(ApiKeyModel)
        .where(ApiKeyModel.id == key_id, ApiKeyModel.revoked_at.is_(None))
        .values(**values)
        .returning(ApiKeyModel)
        .execution_options(populate_existing=True)
    )


def select_keys(
    organization_id: str | None,
    user_id: str | None,
    tier: ApiKeyTier | None,
    include_revoked: bool,
) -> Select[ApiKeyModel]:
    """Keys matching every filter given, newest first."""
    statement = select(ApiKeyModel)
    if organization_id is not None:
        statement = statement.where(ApiKeyModel.organization_id == organization_id)
    if user_id is not None:
        statement = statement.where(ApiKeyModel.user_id == user_id)
    if tier is not None:
        statement = statement.where(ApiKeyModel.tier == tier.value)
    if not include_revoked:
        statement = statement.where(ApiKeyModel.is_active.is_(True))
    return statement.order_by(ApiKeyModel.created_at.desc())


def select_child_keys(parent_key_id: str, include_revoked: bool) -> Select[ApiKeyModel]:
    statement = select(ApiKeyModel).where(ApiKeyModel.parent_key_id == parent_key_id)
    if not include_revoked:
        statement = statement.where(ApiKeyModel.is_active.is_(True))
    return statement.order_by(ApiKeyModel.created_at.desc())


# The validation path's statements, run on the driver (compiled once, prepared per
# connection). Their tables name the schema themselves.
_api_keys = schema_table(cast(Table, ApiKeyModel.__table__))
_users = schema_table(cast(Table, UserModel.__table__))
# A key's row comes with whether its user may still use it (NULL for a key without a user, or
# whose user is gone), so a personal key costs no second read.
_with_owner = select(_api_keys, _users.c.is_active.label("owner_is_active")).select_from(
    _api_keys.outerjoin(_users, _users.c.id == _api_keys.c.user_id)
)
# The request path: one indexed equality on the digest, then the row checks in Python.
VALIDATION_BY_DIGEST = DriverStatement(
    _with_owner.where(_found_by_digest(_api_keys.c, bindparam("digest"), bindparam("now")))
)
# Only for keys stored before digests existed (see _found_by_preview).
VALIDATION_CANDIDATES = DriverStatement(
    _with_owner.where(_found_by_preview(_api_keys.c, bindparam("preview"), bindparam("now")))
)
# Filling a digest on a key's first validation since digests exist, into the column of the key
# that matched; the stored hash that the key matched guards against a rotation committed
# meanwhile.
FILL_DIGEST = {
    digest_column: DriverStatement(
        update(_api_keys)
        .where(
            _api_keys.c.id == bindparam("key_id"),
            _api_keys.c[digest_column].is_(None),
            _api_keys.c[hash_column] == bindparam("matched_hash"),
        )
        .values({digest_column: bindparam("digest")})
    )
    for digest_column, hash_column in (
        ("key_digest", "key_hash"),
        ("previous_key_digest", "previous_key_hash"),
    )
}
# The use stamp, written only over a stamp at least LAST_USED_PRECISION old (`stale_before`):
# validations of a busy key between two stamps write nothing.
STAMP_LAST_USED = DriverStatement(
    update(_api_keys)
    .where(
        _api_keys.c.id
        == _stamp_due_row(_api_keys.c, bindparam("key_id"), bindparam("stale_before"))
    )
    .values(last_used_at=bindparam("now"))
)
# The stored expiry is tested again in the statement: a rotation that committed since the
# candidates were read has opened a fresh window, which must survive.
CLEAR_EXPIRED_GRACE = DriverStatement(
    update(_api_keys)
    .where(
        _api_keys.c.id == bindparam("key_id"),
        _api_keys.c.previous_key_expires_at <= bindparam("now"),
    )
    .values(**NO_PREVIOUS_KEY)
)
