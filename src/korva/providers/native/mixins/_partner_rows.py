"""Rows of the partner table: reading a stored partner, writing a new one, and the statements
that the partner registry runs against the table."""

from __future__ import annotations

import json
import logging
from typing import TYPE_CHECKING, Any

from sqlalchemy import Select, Update, select, update

from korva.core.types.result import ErrorCode, Result
from korva.core.types.sso import SSOMode, SSOPartner, SSOPartnerCreate, SSOUserProvisioning
from korva.providers.native._db_errors import constraint_violation
from korva.providers.native.mappers import _aware_utc
from korva.providers.native.mixins._sql import JSON
from korva.providers.native.models import SSOPartnerModel

if TYPE_CHECKING:
    from datetime import datetime

    from sqlalchemy.exc import IntegrityError

# The three allowlists a stored row may hold, with the column each is kept in.
ALLOWLIST_COLUMNS = {
    "allowed_email_domains": "allowed_email_domains_json",
    "allowed_origins": "allowed_origins_json",
    "allowed_source_ips": "allowed_source_ips_json",
}
# The allowlists where None means "no restriction" (an empty origin list means the same).
NULLABLE_LISTS = ("allowed_email_domains", "allowed_source_ips", "allowed_roles")


# The text of a registration or an update that the partner's row keeps.
PARTNER_FIELDS: dict[str, Any] = {
    "partner_name": SSOPartnerModel.partner_name,
    "org_id": SSOPartnerModel.org_id,
    "allowed_origins": JSON,
    "metadata": JSON,
    "allowed_email_domains": JSON,
    "allowed_source_ips": JSON,
    "allowed_roles": JSON,
}


def no_partner(prefix: str = "Partner not found: ") -> Any:
    """The answer for a partner identifier that no row can hold: the not-found result of the
    operation, whose message starts with ``prefix``."""

    def answer(_: Any, arguments: Any, __: str) -> Result[Any]:
        return Result.err_from_code(ErrorCode.PARTNER_NOT_FOUND, prefix + arguments["partner_id"])

    return answer


def no_consumer_key(_: Any, arguments: Any, __: str) -> Result[Any]:
    return Result.err_from_code(
        ErrorCode.PARTNER_NOT_FOUND,
        f"Partner not found for consumer_key: {shown_key(arguments['consumer_key'])}",
    )


def shown_key(consumer_key: str) -> str:
    """The part of a consumer key that messages may show."""
    return f"{consumer_key[:8]}..."


def json_text(value: Any) -> str:
    return json.dumps(value)


def json_or_null(value: list[str] | None) -> str | None:
    return None if value is None else json_text(value)


def partner_from_row(model: SSOPartnerModel, log: logging.Logger) -> SSOPartner:
    """The record of a stored partner; JSON that cannot be read is logged through the store's
    logger `log` and read as no value."""
    allowed_origins: Any = []
    if model.allowed_origins_json:
        try:
            allowed_origins = json.loads(model.allowed_origins_json)
        except json.JSONDecodeError:
            log.warning("Failed to parse allowed_origins JSON for partner " + model.id)
            allowed_origins = []
    metadata: Any = {}
    if model.metadata_json:
        try:
            metadata = json.loads(model.metadata_json)
        except json.JSONDecodeError:
            log.warning("Failed to parse metadata JSON for partner " + model.id)
            metadata = {}
    nullable: dict[str, Any] = {}
    for field in NULLABLE_LISTS:
        stored = getattr(model, f"{field}_json")
        nullable[field] = None
        if stored is not None:
            try:
                nullable[field] = json.loads(stored)
            except json.JSONDecodeError:
                log.warning(f"Failed to parse {field} JSON for partner " + model.id)
    return SSOPartner(
        id=model.id,
        org_id=model.org_id,
        partner_name=model.partner_name,
        consumer_key=model.consumer_key,
        allowed_origins=allowed_origins,
        sso_mode=SSOMode(model.sso_mode),
        user_provisioning=SSOUserProvisioning(model.user_provisioning),
        metadata=metadata,
        allowed_email_domains=nullable["allowed_email_domains"],
        allowed_source_ips=nullable["allowed_source_ips"],
        max_users=model.max_users,
        allowed_roles=nullable["allowed_roles"],
        is_active=model.is_active,
        created_at=_aware_utc(model.created_at),
        updated_at=_aware_utc(model.updated_at),
    )


def new_partner_row(
    partner: SSOPartnerCreate,
    partner_id: str,
    consumer_key: str,
    secret_hash: str,
    secret_encrypted: str | None,
) -> SSOPartnerModel:
    """The row of a newly registered, active partner."""
    return SSOPartnerModel(
        id=partner_id,
        org_id=partner.org_id,
        partner_name=partner.partner_name,
        consumer_key=consumer_key,
        consumer_secret_hash=secret_hash,
        consumer_secret_encrypted=secret_encrypted,
        allowed_origins_json=json_text(partner.allowed_origins)
        if partner.allowed_origins
        else None,
        sso_mode=partner.sso_mode.value,
        user_provisioning=partner.user_provisioning.value,
        metadata_json=json_text(partner.metadata) if partner.metadata else None,
        allowed_email_domains_json=json_or_null(partner.allowed_email_domains),
        allowed_source_ips_json=json_or_null(partner.allowed_source_ips),
        max_users=partner.max_users,
        allowed_roles_json=json_or_null(partner.allowed_roles),
        is_active=True,
    )


def unreadable_allowlists(model: SSOPartnerModel) -> set[str]:
    """The allowlists whose stored text cannot be decoded (the row mapping reads those as
    no restriction; a signature check must not)."""
    unreadable: set[str] = set()
    for field, column in ALLOWLIST_COLUMNS.items():
        stored = getattr(model, column)
        if stored is None or (stored == "" and field == "allowed_origins"):
            continue
        try:
            json.loads(stored)
        except json.JSONDecodeError:
            unreadable.add(field)
    return unreadable


def pg_error_metadata(e: IntegrityError) -> tuple[str | None, str | None]:
    """The constraint name and SQLSTATE behind an integrity error (either may be None).

    The driver error sits behind SQLAlchemy's: its `orig`, that error's cause (asyncpg's
    own exception, which alone names the constraint), and psycopg's diagnostics.
    """
    orig = getattr(e, "orig", None)
    if orig is None:
        return None, None
    found = constraint_violation(e)
    if found is not None:
        return found.constraint_name, found.sqlstate
    sqlstate = getattr(orig, "sqlstate", None) or getattr(orig, "pgcode", None)
    constraint_name = getattr(orig, "constraint_name", None)
    if constraint_name is None:
        diag = getattr(orig, "diag", None)
        if diag is not None:
            constraint_name = getattr(diag, "constraint_name", None)
    return constraint_name, sqlstate


# -- statements ------------------------------------------------------------------------------


def select_partner(partner_id: str) -> Select[SSOPartnerModel]:
    return select(SSOPartnerModel).where(SSOPartnerModel.id == partner_id)


def rewrite_partner(partner_id: str, values: dict[str, Any]) -> Any:
    """Write `values` to the partner; returns the row as written, over the copy the session
    holds."""
    return (
        update_partner(partner_id, values)
        .returning(SSOPartnerModel)
        .execution_options(populate_existing=True)
    )


def select_by_consumer_key(consumer_key: str) -> Select[SSOPartnerModel]:
    return select(SSOPartnerModel).where(SSOPartnerModel.consumer_key == consumer_key)


def update_partner(partner_id: str, values: dict[str, Any]) -> Update:
    return update(SSOPartnerModel).where(SSOPartnerModel.id == partner_id).values(**values)


def select_partners(organization_id: str | None, is_active: bool | None) -> Select[SSOPartnerModel]:
    """Partners of an organization and/or activity, newest first."""
    statement = select(SSOPartnerModel)
    if organization_id is not None:
        statement = statement.where(SSOPartnerModel.org_id == organization_id)
    if is_active is not None:
        statement = statement.where(SSOPartnerModel.is_active.is_(is_active))
    return statement.order_by(SSOPartnerModel.created_at.desc())


def clear_expired_previous_secret(partner_id: str, now: datetime) -> Any:
    """Forget the replaced secret once its window has ended; returns the row as written, over
    the copy the session holds (nothing when no row changed, the copy left as read).

    The expiry is tested again in the statement: a rotation that committed since the row was
    read has opened a fresh window, which must survive. `updated_at` is written here, not left
    to `onupdate`, which would expire it on the copy, read after its session has closed."""
    return (
        update(SSOPartnerModel)
        .where(
            SSOPartnerModel.id == partner_id,
            SSOPartnerModel.previous_secret_expires_at <= now,
        )
        .values(
            previous_secret_hash=None,
            previous_secret_encrypted=None,
            previous_secret_expires_at=None,
            updated_at=now,
        )
        .returning(SSOPartnerModel)
        .execution_options(populate_existing=True, synchronize_session=False)
    )


def set_partner_active(partner_id: str, active: bool, now: datetime) -> Update:
    """Turn the partner's activity to `active`; changes no row unless it was the opposite."""
    return (
        update(SSOPartnerModel)
        .where(SSOPartnerModel.id == partner_id, SSOPartnerModel.is_active.is_(not active))
        .values(is_active=active, updated_at=now)
    )
