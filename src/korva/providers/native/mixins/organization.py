"""The native provider's organizations and memberships, kept in its PostgreSQL schema.

Every user has one primary organization (the ``organization_id`` of its row) and may join others
through membership rows, which carry the member's role within that organization. Each operation
awaits ``_ensure_tables()`` and works in a session of its own.

Concurrent calls answer as the same calls made one after another, at every isolation level: each
write is one write of the provider's rule (see `_writes`), which decides on rows it locks or on
the outcome of its own statement (an insert that skips an existing membership, a delete that
counts its rows), never on an earlier read, and returns the record its own transaction wrote.
"""

from __future__ import annotations

import logging
import uuid
from typing import TYPE_CHECKING, Any, NoReturn

from sqlalchemy import (
    Select,
    and_,
    delete,
    literal,
    literal_column,
    select,
    union_all,
    update,
)
from sqlalchemy.dialects.postgresql import insert as pg_insert
from sqlalchemy.exc import IntegrityError

from korva.core.exceptions import (
    OrganizationAlreadyExistsError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.types.inputs import OrganizationCreateInput, OrganizationUpdateInput
from korva.core.types.organization import Organization
from korva.providers.native._db_errors import (
    FOREIGN_KEY_VIOLATION,
    UNIQUE_VIOLATION,
    constraint_violation,
)
from korva.providers.native._writes import reads, writes
from korva.providers.native.mappers import (
    map_org_data_to_model_dict,
    map_organization_model_to_organization,
    map_user_model_to_user,
)
from korva.providers.native.mixins._api_key_rows import revoke_former_member_keys
from korva.providers.native.mixins._sql import (
    JSON,
    TEXT,
    affected_rows,
    check_paging,
    checks_text,
    database_clock,
    refuse_unfit,
    under,
    unknown_for_unstorable,
)
from korva.providers.native.models import (
    OrganizationModel,
    SSOPartnerModel,
    UserModel,
    UserOrganizationModel,
)
from korva.providers.native.utils import storable_text
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from korva.core.types.user import User
    from korva.providers.native.config import NativeConfig

logger = logging.getLogger(__name__)

# The caller's names of the columns that store a field under another name.
_FIELD_NAMES = {"metadata_json": "metadata", "settings_json": "settings"}

_SessionFactoryType = "async_sessionmaker[AsyncSession]"

# What a write answers when the database is out of reach or a conflict outlasts its runs, and a
# read when the database fails.
_UNAVAILABLE = "Organization store unavailable"

# The unique constraint on organizations.slug under the names a schema may give it.
_SLUG_CONSTRAINTS = frozenset({"organizations_slug_key", "uq_organizations_slug"})


# The text of an organization's creation or update record, with the column each is kept in.
_ORGANIZATION_FIELDS: dict[str, Any] = {
    "name": OrganizationModel.name,
    "slug": OrganizationModel.slug,
    "description": TEXT,
    "owner_id": OrganizationModel.owner_id,
    "settings": JSON,
    "metadata": JSON,
}

_MEMBER_KEYS: dict[str, Any] = {
    "organization_id": OrganizationModel.id,
    "user_id": UserModel.id,
}


def _no_organization(_: Any, arguments: Any, __: str) -> NoReturn:
    organization_id = arguments["organization_id"]
    raise OrganizationNotFoundError(
        f"Organization {organization_id} not found", organization_id=organization_id
    )


def _no_member(provider: Any, arguments: Any, path: str) -> NoReturn:
    # The organization is looked up before the user, as adding a member does.
    if path == "organization_id":
        _no_organization(provider, arguments, path)
    user_id = arguments["user_id"]
    raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)


def _is_membership(user_id: str, organization_id: str) -> Any:
    return and_(
        UserOrganizationModel.user_id == user_id,
        UserOrganizationModel.organization_id == organization_id,
    )


def _join(user_id: str, organization_id: str, role: str | None, *, set_role: bool) -> Any:
    """Insert the membership, begun at the database's clock (the one a delegation's beginning
    is read from, whatever the workers' clocks); an existing one gets the role when
    ``set_role``, else stays as it is. Returns whether the row was inserted, when it was
    inserted or given the role, no row when it was left alone. The conflict is settled by the
    database, on rows committed whenever."""
    statement = pg_insert(UserOrganizationModel).values(
        user_id=user_id, organization_id=organization_id, role=role, joined_at=database_clock()
    )
    keys = [UserOrganizationModel.user_id, UserOrganizationModel.organization_id]
    if set_role:
        statement = statement.on_conflict_do_update(
            index_elements=keys, set_={"role": statement.excluded.role}
        )
    else:
        statement = statement.on_conflict_do_nothing(index_elements=keys)
    # A row version no transaction has replaced is a new row, not one given the role.
    return statement.returning(literal_column("xmax = 0"))


def _is_slug_conflict(error: IntegrityError) -> bool:
    found = constraint_violation(error)
    if found is None or found.sqlstate != UNIQUE_VIOLATION or found.constraint_name is None:
        return False
    return found.constraint_name in _SLUG_CONSTRAINTS or "slug" in found.constraint_name


def _refused_owner(error: IntegrityError, org_data: dict[str, Any]) -> ValidationError | None:
    """The refusal of an owner that is no user: the only reference an organization row holds."""
    found = constraint_violation(error)
    if found is None or found.sqlstate != FOREIGN_KEY_VIOLATION:
        return None
    return ValidationError(
        f"owner_id '{org_data.get('owner_id')}' does not reference an existing user",
        details={"field": "owner_id"},
    )


def _still_in_use(error: IntegrityError, organization_id: str) -> ValidationError | None:
    """The refusal to delete an organization that rows of other tables still need: users whose
    primary organization it is, or agents it operates. Both references restrict deletion."""
    found = constraint_violation(error)
    if found is None or found.sqlstate != FOREIGN_KEY_VIOLATION:
        return None
    name = found.constraint_name or ""
    holders = "agents" if "agent" in name else "users" if "user" in name else "users or agents"
    return ValidationError(
        f"Organization {organization_id} still has {holders}; move or delete them first",
        details={"organization_id": organization_id},
    )


def _any_partner(organization_id: str) -> Select[Any]:
    """One SSO partner of the organization, if it has any. Partner rows hold no database
    reference to their organization (it may live outside this schema), so no foreign key
    refuses the deletion for them."""
    return select(SSOPartnerModel.id).where(SSOPartnerModel.org_id == organization_id).limit(1)


# The largest row count a LIMIT is bound with (the statement binds it as an integer).
_MAX_ROWS = 2**31 - 1


def _member_page(organization_id: str, offset: int, limit: int | None) -> Select[Any]:
    """A page of the organization's members: users whose primary organization it is, by user
    identifier, then users with a membership row and another primary organization, by user
    identifier; each user once.

    Each part reads at most its first ``offset + limit`` identifiers in the order of an index
    (users by organization and identifier, memberships by organization and user), and only the
    page's own users are read whole: a page costs its depth, not the organization's size. An OR
    of the two conditions would read every user and membership.
    """
    depth = None if limit is None else min(max(offset or 0, 0) + limit, _MAX_ROWS)
    primary = (
        select(UserModel.id.label("user_id"), literal(0).label("part"))
        .where(UserModel.organization_id == organization_id)
        .order_by(UserModel.id)
        .limit(depth)
    )
    # The member's own row says whether it is a primary member, listed in the first part. Read
    # by key for each membership in turn: an anti-join over the primary members would be free
    # to read them all, which a plan made without the organization's size does.
    others = (
        select(UserOrganizationModel.user_id, literal(1).label("part"))
        .join(UserModel, UserModel.id == UserOrganizationModel.user_id)
        .where(
            UserOrganizationModel.organization_id == organization_id,
            UserModel.organization_id != organization_id,
        )
        .order_by(UserOrganizationModel.user_id)
        .limit(depth)
    )
    members = union_all(primary, others).subquery("members")
    page = (
        select(members)
        .order_by(members.c.part, members.c.user_id)
        .offset(offset)
        .limit(limit)
        .subquery("page")
    )
    return (
        select(UserModel)
        .join(page, UserModel.id == page.c.user_id)
        .order_by(page.c.part, page.c.user_id)
    )


def _slug_chars(text: str) -> str:
    # Letters and numbers of any script, and "-"; str.isalnum is exactly that test.
    return "".join(ch for ch in text if ch == "-" or ch.isalnum())


def _make_slug(org_data: dict[str, Any], name: str) -> str:
    given = org_data.get("slug")
    slug = _slug_chars(given.lower().strip("-")) if given else ""
    if not slug:
        slug = _slug_chars(name.lower().replace(" ", "-"))
    if not slug:
        raise ValueError("Cannot generate a valid slug from the organization name")
    return slug


class NativeOrganizationMixin:
    """Organization store of the native provider; composed after ``NativeBaseMixin``."""

    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    def _model_to_organization(self, model: OrganizationModel) -> Organization:
        return map_organization_model_to_organization(model)

    @staticmethod
    def _apply_org_updates(model: OrganizationModel, org_data: dict[str, Any]) -> None:
        for column, value in map_org_data_to_model_dict(org_data).items():
            setattr(model, column, value)
        model.updated_at = _utcnow_naive()

    # -- organization records ----------------------------------------------------------------

    # The slug made from the name and the identifier are checked with the columns below.
    @checks_text(refuse=under("org_data", _ORGANIZATION_FIELDS))
    @writes(_UNAVAILABLE)
    async def create_organization(
        self, org_data: OrganizationCreateInput | dict[str, Any]
    ) -> Organization:
        await self._ensure_tables()  # type: ignore[attr-defined]
        if isinstance(org_data, OrganizationCreateInput):
            org_data = org_data.to_dict()
        name = org_data.get("name")
        if not name:
            raise ValueError("Organization name is required")
        slug = _make_slug(org_data, name)
        org_id = org_data.get("id") or str(uuid.uuid4())
        refuse_unfit(
            OrganizationModel,
            {"name": name, "slug": slug, **map_org_data_to_model_dict(org_data), "id": org_id},
            _FIELD_NAMES,
        )
        async with self._session_factory() as session:
            try:
                columns = map_org_data_to_model_dict(org_data)
                model = OrganizationModel(
                    id=org_id,
                    name=name,
                    slug=slug,
                    description=columns.get("description"),
                    is_active=columns.get("is_active", True),
                    owner_id=columns.get("owner_id"),
                    settings_json=columns.get("settings_json"),
                    metadata_json=columns.get("metadata_json"),
                    created_at=_utcnow_naive(),
                )
                session.add(model)
                await session.flush()
                # The row as this transaction wrote it, read before the commit: a deletion may
                # follow the commit at once.
                await session.refresh(model)
                created = self._model_to_organization(model)
                await session.commit()
                logger.info(f"Created organization {org_id} with slug {slug}")
                return created
            except IntegrityError as exc:
                await session.rollback()
                if _is_slug_conflict(exc):
                    raise OrganizationAlreadyExistsError(
                        f"Organization with slug '{slug}' already exists"
                    ) from exc
                refused = _refused_owner(exc, org_data)
                if refused is not None:
                    raise refused from exc
                raise OrganizationAlreadyExistsError("Organization already exists") from exc

    @checks_text(
        refuse=under("org_data", _ORGANIZATION_FIELDS),
        unknown={"organization_id": OrganizationModel.id},
        answer=_no_organization,
    )
    @writes(_UNAVAILABLE)
    async def update_organization(
        self, organization_id: str, org_data: OrganizationUpdateInput | dict[str, Any]
    ) -> Organization:
        await self._ensure_tables()  # type: ignore[attr-defined]
        if isinstance(org_data, OrganizationUpdateInput):
            org_data = org_data.to_dict()
        async with self._session_factory() as session:
            # Locked: a concurrent deletion either waits for this update or is seen by it.
            model = (
                await session.execute(
                    select(OrganizationModel)
                    .where(OrganizationModel.id == organization_id)
                    .with_for_update(key_share=True)
                )
            ).scalar_one_or_none()
            if model is None:
                raise OrganizationNotFoundError(
                    f"Organization {organization_id} not found", organization_id=organization_id
                )
            self._apply_org_updates(model, org_data)
            try:
                await session.flush()
                # The record this transaction wrote, taken before the commit: a deletion may
                # follow the commit at once.
                await session.refresh(model)
                updated = self._model_to_organization(model)
                await session.commit()
            except IntegrityError as exc:
                await session.rollback()
                if _is_slug_conflict(exc):
                    raise OrganizationAlreadyExistsError(
                        f"Organization with slug '{org_data.get('slug')}' already exists"
                    ) from exc
                refused = _refused_owner(exc, org_data)
                if refused is not None:
                    raise refused from exc
                raise
            logger.info(f"Updated organization {organization_id}")
            return updated

    @checks_text(unknown={"organization_id": OrganizationModel.id}, answer=_no_organization)
    @writes(_UNAVAILABLE)
    async def delete_organization(self, organization_id: str) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            # Locked: of concurrent deletions one deletes, and the others then find no row.
            model = (
                await session.execute(
                    select(OrganizationModel.id)
                    .where(OrganizationModel.id == organization_id)
                    .with_for_update()
                )
            ).scalar_one_or_none()
            if model is None:
                raise OrganizationNotFoundError(
                    f"Organization {organization_id} not found", organization_id=organization_id
                )
            # Read under the lock: a registration holds the organization's row until its partner
            # is in, so one registered while this runs is seen here, or finds no organization.
            if (await session.execute(_any_partner(organization_id))).first() is not None:
                raise ValidationError(
                    f"Organization {organization_id} still has SSO partners; delete them first",
                    details={"organization_id": organization_id},
                )
            try:
                await session.execute(
                    delete(UserOrganizationModel).where(
                        UserOrganizationModel.organization_id == organization_id
                    )
                )
                await session.execute(
                    delete(OrganizationModel).where(OrganizationModel.id == organization_id)
                )
                await session.commit()
            except IntegrityError as exc:
                # Rolled back whole: the organization keeps its memberships.
                await session.rollback()
                refused = _still_in_use(exc, organization_id)
                if refused is not None:
                    raise refused from exc
                raise
            logger.info(f"Deleted organization {organization_id}")
            return True

    @reads(_UNAVAILABLE)
    async def get_organization(self, organization_id: str) -> Organization | None:
        if not storable_text(organization_id):
            return None
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            model = (
                await session.execute(
                    select(OrganizationModel).where(OrganizationModel.id == organization_id)
                )
            ).scalar_one_or_none()
            return None if model is None else self._model_to_organization(model)

    @reads(_UNAVAILABLE)
    async def get_organization_by_slug(self, slug: str) -> Organization | None:
        if not storable_text(slug):
            return None
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            model = (
                await session.execute(
                    select(OrganizationModel).where(OrganizationModel.slug == slug)
                )
            ).scalar_one_or_none()
            return None if model is None else self._model_to_organization(model)

    @reads(_UNAVAILABLE)
    async def list_organizations(self, offset: int = 0, limit: int = 100) -> list[Organization]:
        check_paging(offset=offset, limit=limit)
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            # Newest first; the identifier breaks ties so pages neither skip nor repeat rows.
            rows = (
                await session.execute(
                    select(OrganizationModel)
                    .order_by(OrganizationModel.created_at.desc(), OrganizationModel.id)
                    .offset(offset)
                    .limit(limit)
                )
            ).scalars()
            return [self._model_to_organization(row) for row in rows.all()]

    # -- membership --------------------------------------------------------------------------

    @checks_text(
        refuse={"role": UserOrganizationModel.role}, unknown=_MEMBER_KEYS, answer=_no_member
    )
    @writes(_UNAVAILABLE)
    async def add_user_to_organization(
        self, user_id: str, organization_id: str, role: str | None = None
    ) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            # Both rows are share-locked: neither can be deleted before the membership is in.
            org = (
                await session.execute(
                    select(OrganizationModel.id)
                    .where(OrganizationModel.id == organization_id)
                    .with_for_update(read=True, key_share=True)
                )
            ).scalar_one_or_none()
            if org is None:
                raise OrganizationNotFoundError(
                    f"Organization {organization_id} not found", organization_id=organization_id
                )
            user = (
                await session.execute(
                    select(UserModel.id)
                    .where(UserModel.id == user_id)
                    .with_for_update(read=True, key_share=True)
                )
            ).scalar_one_or_none()
            if user is None:
                raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
            # A removal of the membership under way ends first (the lock waits for a deletion,
            # and for nothing else): the new membership's beginning is stamped after it, so no
            # token minted before the removal counts as minted since.
            await session.execute(
                select(UserOrganizationModel.user_id)
                .where(_is_membership(user_id, organization_id))
                .with_for_update(read=True, key_share=True)
            )
            inserted = (
                await session.execute(_join(user_id, organization_id, role, set_role=bool(role)))
            ).scalar_one_or_none()
            if inserted is None:
                return False  # a member already, and no role to set
            await session.commit()
            # An existing membership keeps the time it was joined.
            if inserted:
                suffix = f" with role {role}" if role else ""
                logger.info(f"Added user {user_id} to organization {organization_id}{suffix}")
            return True

    @checks_text(unknown=_MEMBER_KEYS, answer=lambda *_: False)
    @writes(_UNAVAILABLE)
    async def remove_user_from_organization(self, user_id: str, organization_id: str) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            # The user's own organization (its row names it) is not left by deleting a membership
            # row: the user would stay a member with all it holds there, so the call is refused.
            home = (
                await session.execute(
                    select(UserModel.organization_id).where(UserModel.id == user_id)
                )
            ).scalar_one_or_none()
            if home == organization_id:
                raise ValidationError(
                    f"User {user_id} cannot be removed from organization {organization_id}: "
                    "it is the user's primary organization",
                    details={"user_id": user_id, "organization_id": organization_id},
                )
            result = await session.execute(
                delete(UserOrganizationModel).where(_is_membership(user_id, organization_id))
            )
            # What the member held in the organization ends with the membership, in its
            # transaction: their personal API keys there. A key being issued to them holds the
            # membership row, so the deletion above waits for it and this sees it; a key being
            # rotated holds its row, and this waits for the rotation.
            ended = await session.execute(
                revoke_former_member_keys(user_id, organization_id, _utcnow_naive())
            )
            await session.commit()
            removed = affected_rows(result) > 0
            if removed:
                logger.info(f"Removed user {user_id} from organization {organization_id}")
            if revoked := affected_rows(ended):
                logger.info(
                    f"Revoked {revoked} API key(s) of user {user_id} in organization "
                    f"{organization_id}, which the user no longer belongs to"
                )
            return removed

    @unknown_for_unstorable(list)
    @reads(_UNAVAILABLE)
    async def get_organization_members(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        """Members by primary organization or by membership row, each once, at most ``limit``:
        primary members first, then the others, each group by user identifier."""
        check_paging(offset=offset, limit=limit)
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            rows = (await session.execute(_member_page(organization_id, offset, limit))).scalars()
            return [map_user_model_to_user(row) for row in rows.all()]

    @checks_text(
        refuse={"role": UserOrganizationModel.role}, unknown=_MEMBER_KEYS, answer=_no_member
    )
    @writes(_UNAVAILABLE)
    async def set_user_organization_role(
        self, user_id: str, organization_id: str, role: str
    ) -> bool:
        if await self._set_member_role(user_id, organization_id, role):
            logger.info(f"Updated role for user {user_id} in org {organization_id} to {role}")
            return True
        # No membership: adding it works in a session of its own, after the one above closed,
        # so one call never holds two pooled connections at once.
        return await self.add_user_to_organization(user_id, organization_id, role)

    async def _set_member_role(self, user_id: str, organization_id: str, role: str) -> bool:
        """Set the role of an existing membership; false when there is none."""
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            updated = (
                await session.execute(
                    update(UserOrganizationModel)
                    .where(_is_membership(user_id, organization_id))
                    .values(role=role)
                    .returning(UserOrganizationModel.user_id)
                )
            ).first()
            if updated is None:
                return False
            await session.commit()
            return True


PostgreSQLOrganizationMixin = NativeOrganizationMixin
