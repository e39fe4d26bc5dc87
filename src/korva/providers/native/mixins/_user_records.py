"""The user records of the native store: looking a user up, creating, changing, deleting and
listing users, and the organizations a user belongs to.

The other parts of the user store (passwords, external identities, roles and permissions) build
on this one; `NativeUserStoreMixin` composes them.
"""

from __future__ import annotations

import json
import logging
import uuid
from typing import TYPE_CHECKING, Any

from sqlalchemy import delete, select, update
from sqlalchemy.exc import IntegrityError

from korva.core.exceptions import RoleNotFoundError, UserNotFoundError
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.organization import Organization
from korva.core.types.user import User
from korva.providers.native._writes import reads, writes
from korva.providers.native.mappers import (
    map_organization_model_to_organization,
    map_user_data_to_model_dict,
    map_user_model_to_user,
)
from korva.providers.native.mixins import _user_fields as fields
from korva.providers.native.mixins import _user_queries as users
from korva.providers.native.mixins import _user_roles as roles_sql
from korva.providers.native.mixins._entitlement import (
    keep_platform_flag,
    refuse_platform_admin_grant,
    refuse_platform_flag,
)
from korva.providers.native.mixins._sql import (
    affected_rows,
    check_paging,
    checks_text,
    refuse_unfit,
    under,
)
from korva.providers.native.mixins._user_creation import (
    generate_username_if_missing as _generate_username_if_missing,
)
from korva.providers.native.mixins._user_creation import (
    raise_creation_conflict as _handle_user_creation_integrity_error,
)
from korva.providers.native.mixins._user_creation import taken_value
from korva.providers.native.models import (
    ExternalIdentityModel,
    LocalCredentialModel,
    UserModel,
    UserRoleModel,
)
from korva.providers.native.utils import sanitize_search_query, storable_text

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from korva.core.crypto_config import PasswordHashAlgorithm
    from korva.providers.native.config import NativeConfig

# Every part of the user store logs under the name of the store's module, which is the name
# applications configure.
logger = logging.getLogger("korva.providers.native.mixins.user_store")

# The caller's names of the columns that store a field under another name.
_FIELD_NAMES = {"metadata_json": "metadata"}

# What a read of organizations answers when the database fails, as the organization store's do.
_ORGANIZATIONS_UNAVAILABLE = "Organization store unavailable"


class UserRecords:
    """Users of the native store, their look-ups and their records; the base of the user
    store's other parts."""

    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    # -- helpers -----------------------------------------------------------------------------

    async def _load_user_roles(self, session: AsyncSession, user_id: str) -> list[str]:
        result = await session.execute(roles_sql.select_user_role_names(user_id))
        return [row[0] for row in result.all()]

    def _enhance_user_with_roles(self, user: User, roles: list[str]) -> User:
        return user.model_copy(update={"roles": roles})

    async def _assign_roles_to_user(
        self, session: AsyncSession, user_id: str, role_names: list[str]
    ) -> list[str]:
        assigned: list[str] = []
        for name in dict.fromkeys(role_names):
            # Share-locked: a concurrent deletion of the role waits for this creation, or this
            # creation finds the role gone.
            role = (
                await session.execute(
                    roles_sql.select_role(name).with_for_update(read=True, key_share=True)
                )
            ).scalar_one_or_none()
            if role is None:
                raise RoleNotFoundError(
                    f"Role '{name}' not found in database", details={"role": name}
                )
            session.add(UserRoleModel(user_id=user_id, role_id=role.id))
            assigned.append(name)
        return assigned

    # -- lookups -----------------------------------------------------------------------------

    async def _get_user_where(self, condition: Any, organization_id: str) -> User | None:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            row = (
                await session.execute(users.select_user_where(condition, organization_id))
            ).scalar_one_or_none()
            if row is None:
                return None
            roles = await self._load_user_roles(session, row.id)
            return self._enhance_user_with_roles(map_user_model_to_user(row), roles)

    @reads()
    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        if not storable_text(user_id, organization_id):
            return None
        return await self._get_user_where(UserModel.id == user_id, organization_id)

    @reads()
    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        """The user of the organization with this e-mail, without regard to letter case: the
        user a sign-in with this address finds."""
        if not storable_text(email, organization_id):
            return None
        email = users.email_as_given_to_sign_in(email)
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            found = await session.execute(users.select_users_by_email(email, organization_id))
            row = users.pick_email_match(found.scalars().all(), email)
            if row is None:
                return None
            roles = await self._load_user_roles(session, row.id)
            return self._enhance_user_with_roles(map_user_model_to_user(row), roles)

    @reads()
    async def get_user_by_username(self, username: str, organization_id: str) -> User | None:
        if not storable_text(username, organization_id):
            return None
        return await self._get_user_where(UserModel.username == username, organization_id)

    # -- creation ----------------------------------------------------------------------------

    @checks_text(refuse=fields.CREATION, unknown=fields.ROLES, answer=fields.no_requested_role)
    async def _prepare_user_creation(
        self, user_data: UserCreateInput, organization_id: str
    ) -> tuple[dict[str, Any], dict[str, Any], ExternalIdentity | None, list[str]]:
        user_dict = user_data.to_dict()
        user_dict["organization_id"] = organization_id
        await self._ensure_tables()  # type: ignore[attr-defined]
        external_identity: ExternalIdentity | None = user_dict.pop("external_identity", None)
        requested_roles: list[str] = user_dict.pop("roles", None) or []
        refuse_platform_admin_grant(requested_roles)
        refuse_platform_flag(user_dict.get("metadata"))
        default_role = self.config.auto_assign_default_role
        if not requested_roles and default_role:
            requested_roles = [default_role]
        _generate_username_if_missing(user_dict)
        model_dict = map_user_data_to_model_dict(user_dict)
        refuse_unfit(UserModel, model_dict, _FIELD_NAMES)
        model_dict["id"] = str(uuid.uuid4())
        return user_dict, model_dict, external_identity, requested_roles

    async def _insert_user_and_dependencies(
        self,
        session: AsyncSession,
        model_dict: dict[str, Any],
        external_identity: ExternalIdentity | None,
        requested_roles: list[str],
    ) -> tuple[UserModel, ExternalIdentityModel | None, list[str]]:
        user_model = UserModel(**model_dict)
        session.add(user_model)
        await session.flush()
        identity_model: ExternalIdentityModel | None = None
        if external_identity is not None:
            identity_model = users.new_identity_row(external_identity, user_model.id)
            session.add(identity_model)
        assigned = await self._assign_roles_to_user(session, user_model.id, requested_roles)
        return user_model, identity_model, assigned

    @writes()
    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        return await self._store_created_user(user_data, organization_id, None)

    # Sign-up's and just-in-time provisioning's write.
    @writes()
    async def _store_created_user(
        self,
        user_data: UserCreateInput,
        organization_id: str,
        credential: tuple[str, PasswordHashAlgorithm] | None,
    ) -> User:
        """Insert a new user with its identity, roles and (given a password hash) credential."""
        (
            user_dict,
            model_dict,
            external_identity,
            requested_roles,
        ) = await self._prepare_user_creation(user_data, organization_id)
        async with self._session_factory() as session:
            try:
                user_model, identity_model, assigned = await self._insert_user_and_dependencies(
                    session, model_dict, external_identity, requested_roles
                )
                if credential is not None:
                    hashed_password, detected_algo = credential
                    session.add(
                        LocalCredentialModel(
                            user_id=user_model.id,
                            hashed_secret=hashed_password,
                            algo=detected_algo.value,
                        )
                    )
                await session.flush()
                # The row as this transaction wrote it (its server defaults included): read
                # before the commit, after which a concurrent deletion may already have run.
                await session.refresh(user_model)
                await session.commit()
                if credential is None:
                    logger.info(f"Created user {user_model.id} with username {user_model.username}")
                else:
                    logger.info(
                        "Created user %s with local credentials",
                        user_model.id,
                        extra={"user_id": user_model.id, "organization_id": organization_id},
                    )
                user = map_user_model_to_user(user_model, include_external_identity=identity_model)
                return self._enhance_user_with_roles(user, assigned)
            except RoleNotFoundError:
                await session.rollback()
                raise
            except IntegrityError as exc:
                await session.rollback()
                _handle_user_creation_integrity_error(
                    exc, user_dict, organization_id, config=self.config
                )
                raise  # unreachable: the handler always raises

    # -- update, delete, list, search --------------------------------------------------------

    @checks_text(
        refuse=under("user_data", fields.USER_FIELDS),
        unknown=fields.USER_KEYS,
        answer=fields.no_user_in_organization,
    )
    # Deactivation among the rest.
    @writes()
    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> User:
        await self._ensure_tables()  # type: ignore[attr-defined]
        values = map_user_data_to_model_dict(user_data.to_dict())
        if not values:
            user = await self.get_user_by_id(user_id, organization_id)
            if user is None:
                raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
            return user
        async with self._session_factory() as session:
            if "metadata_json" in values:
                values["metadata_json"] = await self._guarded_metadata(
                    session, user_id, organization_id, user_data.metadata or {}
                )
            try:
                row = (
                    await session.execute(
                        update(UserModel)
                        .where(users.in_organization(user_id, organization_id))
                        .values(**values)
                        .returning(UserModel)
                    )
                ).scalar_one_or_none()
            except IntegrityError as exc:
                # An e-mail or username another user of the organization has, committed before
                # or by a concurrent update this statement waited for: refused as at creation.
                taken = taken_value(exc, values)
                if taken is None:
                    raise
                await session.rollback()
                raise taken from exc
            if row is None:
                raise UserNotFoundError(
                    f"User {user_id} not found in organization {organization_id}",
                    user_id=user_id,
                )
            # An update changes no roles: the answer carries the stored ones.
            roles = await self._load_user_roles(session, row.id)
            await session.commit()
            logger.info(f"Updated user {user_id}")
            return self._enhance_user_with_roles(map_user_model_to_user(row), roles)

    async def _guarded_metadata(
        self, session: AsyncSession, user_id: str, organization_id: str, metadata: dict[str, Any]
    ) -> str:
        # The platform flag is not the caller's to set or clear: the stored one is kept, read
        # under a row lock so that a concurrent role change cannot slip between.
        row = (
            await session.execute(
                select(UserModel.metadata_json)
                .where(users.in_organization(user_id, organization_id))
                .with_for_update()
            )
        ).first()
        if row is None:
            # No such user here: the update finds nothing and says so.
            return json.dumps(metadata)
        return json.dumps(keep_platform_flag(metadata, row.metadata_json))

    @checks_text(unknown=fields.USER_KEYS, answer=fields.no_user_in_organization)
    # The deletion takes the user's sessions and credentials with it.
    @writes()
    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            result = await session.execute(
                delete(UserModel).where(users.in_organization(user_id, organization_id))
            )
            await session.commit()
            if result.rowcount == 0:  # type: ignore[attr-defined]
                raise UserNotFoundError(
                    f"User {user_id} not found in organization {organization_id}",
                    user_id=user_id,
                )
            logger.info(f"Deleted user {user_id}")
            return True

    @checks_text(unknown=fields.USER_KEYS, answer=lambda *_: False)
    @writes()
    async def delete_unclaimed_user(self, user_id: str, organization_id: str) -> bool:
        """Delete a user of the organization that nothing has taken up since its creation: no
        outside identity linked to it, no session, membership, password, API key, agent,
        integration or organization of its own. True when it was deleted; false, with nothing
        deleted, for a user something holds on to or no such user.

        The clean-up of a just-in-time provisioning whose link failed: a parallel sign-in of the
        same identity may have linked it to this very user and signed in meanwhile, and that
        user stays.
        """
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            # Locked first: a link, session or key being written for the user (each holds the
            # row against deletion) is waited for, and the deletion below, a statement of its
            # own at read committed, sees it; one written later waits for this transaction and
            # then finds no user.
            held = (
                await session.execute(
                    users.select_user_id(user_id, organization_id).with_for_update()
                )
            ).scalar_one_or_none()
            if held is None:
                return False
            deleted = await session.execute(users.delete_unclaimed(user_id, organization_id))
            if affected_rows(deleted) == 0:
                logger.info(f"Kept user {user_id}: taken up since its creation")
                return False
            await session.commit()
            logger.info(f"Deleted unclaimed user {user_id}")
            return True

    @reads()
    async def list_users(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        check_paging(offset=offset, limit=limit)
        if not storable_text(organization_id):
            return []
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            rows = (
                await session.execute(users.select_page(organization_id, offset, limit))
            ).scalars()
            return [map_user_model_to_user(row) for row in rows.all()]

    @reads()
    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
        check_paging(limit=limit)
        searched = sanitize_search_query(query)
        if not storable_text(searched, organization_id):
            return []
        await self._ensure_tables()  # type: ignore[attr-defined]
        pattern = f"%{searched}%"
        async with self._session_factory() as session:
            rows = (
                await session.execute(users.select_matching(pattern, organization_id, limit))
            ).scalars()
            return [map_user_model_to_user(row) for row in rows.all()]

    # -- organization context ----------------------------------------------------------------

    @reads(_ORGANIZATIONS_UNAVAILABLE)
    async def get_organization(self, organization_id: str) -> Organization | None:
        if not storable_text(organization_id):
            return None
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            row = (
                await session.execute(users.select_organization(organization_id))
            ).scalar_one_or_none()
            return None if row is None else map_organization_model_to_organization(row)

    @reads(_ORGANIZATIONS_UNAVAILABLE)
    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        if not storable_text(user_id):
            return []
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            rows = (await session.execute(users.select_user_organizations(user_id))).scalars()
            return [map_organization_model_to_organization(row) for row in rows.all()]
