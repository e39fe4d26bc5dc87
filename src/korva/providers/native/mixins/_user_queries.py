"""Statements of the native user store over users, their external identities, credentials and
organizations. Users are always looked up within one organization."""

from __future__ import annotations

import functools
import uuid
from collections.abc import Sequence
from datetime import datetime, timedelta
from typing import Any

from sqlalchemy import (
    Delete,
    Select,
    Update,
    and_,
    case,
    delete,
    exists,
    func,
    or_,
    select,
    update,
)
from sqlalchemy.dialects.postgresql import Insert
from sqlalchemy.dialects.postgresql import insert as pg_insert

from korva.core.types.auth import ExternalIdentity
from korva.providers.native.mappers import map_external_identity_to_model_dict
from korva.providers.native.models import (
    AgentModel,
    ApiKeyModel,
    ExternalIdentityModel,
    LocalCredentialModel,
    OrganizationModel,
    SessionModel,
    ThirdPartyIntegrationModel,
    UserModel,
    UserOrganizationModel,
)


def in_organization(user_id: str, organization_id: str) -> Any:
    """The condition: this user, of this organization."""
    return and_(UserModel.id == user_id, UserModel.organization_id == organization_id)


def select_user_where(condition: Any, organization_id: str) -> Select[UserModel]:
    return select(UserModel).where(and_(condition, UserModel.organization_id == organization_id))


@functools.cache
def _email_type() -> Any:
    from pydantic import EmailStr, TypeAdapter

    return TypeAdapter(EmailStr)


def email_as_given_to_sign_in(email: str) -> str:
    """`email` as a user's creation and a sign-in receive it, read as an e-mail address (blanks
    trimmed, the domain in lower case), so that a look-up by it finds the user a sign-in with it
    finds; text that is no such address stays as it is."""
    from pydantic import ValidationError

    try:
        return str(_email_type().validate_python(email))
    except ValidationError:
        return email


def select_users_by_email(email: str, organization_id: str) -> Select[UserModel]:
    """Users of the organization whose e-mail is `email` without regard to letter case, the one
    stored exactly so first; two at most, enough to tell one match from several."""
    return (
        select(UserModel)
        .where(
            and_(
                func.lower(UserModel.email) == func.lower(email),
                UserModel.organization_id == organization_id,
            )
        )
        .order_by((UserModel.email == email).desc())
        .limit(2)
    )


def pick_email_match(rows: Sequence[UserModel], email: str) -> UserModel | None:
    """The user an e-mail names among the rows of `select_users_by_email`: the only one, or of
    several spellings the one stored exactly as given; none when they differ from it only by
    case (no one of them is meant more than another)."""
    if len(rows) == 1:
        return rows[0]
    if rows and rows[0].email == email:
        return rows[0]
    return None


def select_user_id(user_id: str, organization_id: str) -> Select[Any]:
    """The user's id when the user belongs to the organization (no row otherwise)."""
    return select(UserModel.id).where(in_organization(user_id, organization_id))


# What holds on to a user beyond the rows of its creation (its roles): each would go with the
# user's deletion, or lose its owner.
_HOLDS_A_USER = (
    ExternalIdentityModel.user_id,
    SessionModel.user_id,
    UserOrganizationModel.user_id,
    LocalCredentialModel.user_id,
    ApiKeyModel.user_id,
    AgentModel.owner_user_id,
    ThirdPartyIntegrationModel.user_id,
    OrganizationModel.owner_id,
)


def delete_unclaimed(user_id: str, organization_id: str) -> Delete:
    """Delete the user of the organization when nothing holds on to it: no identity link,
    session, membership, password, API key, agent, integration or organization of its own."""
    return delete(UserModel).where(
        in_organization(user_id, organization_id),
        *(~exists().where(column == user_id) for column in _HOLDS_A_USER),
    )


def select_user_id_anywhere(user_id: str) -> Select[Any]:
    """The user's id in whichever organization (no row for an unknown user)."""
    return select(UserModel.id).where(UserModel.id == user_id)


def new_identity_row(external_identity: ExternalIdentity, user_id: str) -> ExternalIdentityModel:
    """A new row linking the outside identity to the user."""
    identity_dict = map_external_identity_to_model_dict(external_identity, user_id)
    identity_dict["id"] = str(uuid.uuid4())
    return ExternalIdentityModel(**identity_dict)


def select_identity(external_identity: ExternalIdentity) -> Select[ExternalIdentityModel]:
    return select(ExternalIdentityModel).where(
        and_(
            ExternalIdentityModel.provider_type == external_identity.provider_type,
            ExternalIdentityModel.provider_id == external_identity.provider_id,
            ExternalIdentityModel.external_id == external_identity.external_id,
        )
    )


# Sign-ins of one identity within this much of its last stamp leave the stamp as it is: a burst
# of them writes the row once, and none of them waits for (or, under repeatable read, conflicts
# with) another one's stamp.
IDENTITY_USE_PRECISION = timedelta(seconds=1)


def identity_use_due(last_used_at: datetime | None, now: datetime) -> bool:
    """Whether a sign-in at `now` stamps the identity's use."""
    return last_used_at is None or last_used_at <= now - IDENTITY_USE_PRECISION


def touch_identity(identity_id: Any, now: datetime) -> Update:
    """Stamp the identity's use at `now` unless a stamp less than IDENTITY_USE_PRECISION old
    is there, or another transaction holds the row (skipped, not waited for)."""
    identities = ExternalIdentityModel
    due = (
        select(identities.id)
        .where(
            identities.id == identity_id,
            or_(
                identities.last_used_at.is_(None),
                identities.last_used_at <= now - IDENTITY_USE_PRECISION,
            ),
        )
        .with_for_update(skip_locked=True)
        .scalar_subquery()
    )
    return update(identities).where(identities.id == due).values(last_used_at=now)


def delete_identity(user_id: str, provider_type: str, provider_id: str) -> Delete:
    return delete(ExternalIdentityModel).where(
        and_(
            ExternalIdentityModel.user_id == user_id,
            ExternalIdentityModel.provider_type == provider_type,
            ExternalIdentityModel.provider_id == provider_id,
        )
    )


def upsert_credential(user_id: str, hashed: str, algo: str, now: Any) -> Insert:
    """Set the user's password hash, inserting the credential row or replacing its hash."""
    statement = pg_insert(LocalCredentialModel).values(
        user_id=user_id, hashed_secret=hashed, algo=algo
    )
    return statement.on_conflict_do_update(
        index_elements=[LocalCredentialModel.user_id],
        set_={
            "hashed_secret": statement.excluded.hashed_secret,
            "algo": statement.excluded.algo,
            "updated_at": now,
        },
    )


def select_password_hash(user_id: str, organization_id: str) -> Select[Any]:
    """The stored password hash of the user, when the user belongs to the organization."""
    return (
        select(LocalCredentialModel.hashed_secret)
        .join(UserModel, UserModel.id == LocalCredentialModel.user_id)
        .where(
            and_(
                LocalCredentialModel.user_id == user_id,
                UserModel.organization_id == organization_id,
            )
        )
    )


def select_page(organization_id: str, offset: int, limit: int) -> Select[UserModel]:
    # A total order, so that consecutive pages neither skip nor repeat users.
    return (
        select(UserModel)
        .where(UserModel.organization_id == organization_id)
        .order_by(UserModel.created_at, UserModel.id)
        .offset(offset)
        .limit(limit)
    )


def select_matching(pattern: str, organization_id: str, limit: int) -> Select[UserModel]:
    """Users of the organization any of whose names or e-mail matches the ILIKE pattern."""
    return (
        select(UserModel)
        .where(
            and_(
                UserModel.organization_id == organization_id,
                or_(
                    UserModel.email.ilike(pattern),
                    UserModel.username.ilike(pattern),
                    UserModel.display_name.ilike(pattern),
                    UserModel.first_name.ilike(pattern),
                    UserModel.last_name.ilike(pattern),
                ),
            )
        )
        .limit(limit)
    )


def select_organization(organization_id: str) -> Select[OrganizationModel]:
    return select(OrganizationModel).where(OrganizationModel.id == organization_id)


def select_user_organizations(user_id: str) -> Select[OrganizationModel]:
    """The user's organizations: its primary one first, then those of its membership rows by
    identifier, each once (a membership row may name the primary organization too)."""
    home = select(UserModel.organization_id).where(UserModel.id == user_id).scalar_subquery()
    joined = select(UserOrganizationModel.organization_id).where(
        UserOrganizationModel.user_id == user_id
    )
    return (
        select(OrganizationModel)
        .where(or_(OrganizationModel.id == home, OrganizationModel.id.in_(joined)))
        .order_by(case((OrganizationModel.id == home, 0), else_=1), OrganizationModel.id)
    )
