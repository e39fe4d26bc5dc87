"""Whom a native operation may act on, and who may still act: a user's membership of an
organization, the platform-administrator flag in a user's metadata, and the statements that end a
user's sessions or read whether a key's owner is still active.

Operations that take an organization act only on users of it: a user belongs to an organization
as its primary organization or through a membership row.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from sqlalchemy import Select, Update, exists, or_, select, update

from korva.core.exceptions import PermissionDeniedError, ValidationError
from korva.core.roles.standard import StandardRole
from korva.core.types.user import PLATFORM_ADMIN_FLAG
from korva.providers.native.mappers import _decode_mapping, _encode
from korva.providers.native.models import SessionModel, UserModel, UserOrganizationModel

if TYPE_CHECKING:
    from datetime import datetime

    from sqlalchemy import ColumnElement


def belongs_to(user_id: Any, organization_id: str) -> ColumnElement[bool]:
    """The condition: the user (an identifier, or a column holding one) belongs to the
    organization, as its primary organization or as a member."""
    return or_(
        exists().where(UserModel.id == user_id, UserModel.organization_id == organization_id),
        exists().where(
            UserOrganizationModel.user_id == user_id,
            UserOrganizationModel.organization_id == organization_id,
        ),
    )


def select_membership(user_id: str, organization_id: str) -> Select[Any]:
    """One row when the user belongs to the organization, none otherwise."""
    return select(belongs_to(user_id, organization_id))


def hold_membership(user_id: str, organization_id: str) -> Select[Any]:
    """The user's membership row of the organization, locked until the transaction ends
    against its deletion (a removal under way is waited for, and at read committed its outcome
    is what the statement sees); no row when there is none."""
    return (
        select(UserOrganizationModel.user_id)
        .where(
            UserOrganizationModel.user_id == user_id,
            UserOrganizationModel.organization_id == organization_id,
        )
        .with_for_update(read=True, key_share=True)
    )


# -- sessions ----------------------------------------------------------------------------------


def end_sessions(user_id: str, now: datetime) -> Update:
    """Revoke every session of the user that is still open."""
    return (
        update(SessionModel)
        .where(SessionModel.user_id == user_id, SessionModel.is_revoked.is_(False))
        .values(is_revoked=True, revoked_at=now)
    )


# -- key owners ----------------------------------------------------------------------------------


def select_owner_active(user_id: str) -> Select[Any]:
    return select(UserModel.is_active).where(UserModel.id == user_id)


# -- platform administration -------------------------------------------------------------------


def refuse_platform_admin_grant(roles: list[str]) -> None:
    """Creating a user grants roles without a caller, so never platform administration: that is
    granted by a platform administrator through role assignment."""
    role = StandardRole.PLATFORM_ADMIN.value
    if role in roles:
        raise PermissionDeniedError(
            f"Role '{role}' is granted only by a platform administrator (assign_role)",
            permission="roles:assign",
        )


def refuse_platform_flag(metadata: dict[str, Any] | None) -> None:
    """New users never carry the platform-administrator flag in their metadata."""
    if metadata and PLATFORM_ADMIN_FLAG in metadata:
        raise ValidationError(_FLAG_REFUSED)


def keep_platform_flag(metadata: dict[str, Any], stored_json: str | None) -> dict[str, Any]:
    """The metadata to store in place of the user's stored metadata: the stored platform flag
    stays as it is. Naming the flag with another value (setting or clearing it) is refused."""
    stored = _decode_mapping(stored_json) or {}
    if PLATFORM_ADMIN_FLAG in metadata:
        if (
            PLATFORM_ADMIN_FLAG not in stored
            or stored[PLATFORM_ADMIN_FLAG] != metadata[PLATFORM_ADMIN_FLAG]
        ):
            raise ValidationError(_FLAG_REFUSED)
        return metadata
    if PLATFORM_ADMIN_FLAG in stored:
        return {**metadata, PLATFORM_ADMIN_FLAG: stored[PLATFORM_ADMIN_FLAG]}
    return metadata


def without_platform_flag(stored_json: str | None) -> tuple[bool, str | None]:
    """Whether the stored metadata holds the platform flag, and its text without the flag."""
    stored = _decode_mapping(stored_json)
    if not stored or PLATFORM_ADMIN_FLAG not in stored:
        return False, stored_json
    del stored[PLATFORM_ADMIN_FLAG]
    return True, _encode(stored) if stored else None


_FLAG_REFUSED = (
    f"Metadata key '{PLATFORM_ADMIN_FLAG}' cannot be set or cleared here: platform administration "
    f"is granted and taken away through the '{StandardRole.PLATFORM_ADMIN.value}' role"
)
