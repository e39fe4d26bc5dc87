"""The native provider's user store: users, passwords, roles, permissions, external identities
and organization context, kept in the provider's PostgreSQL schema.

Roles, role assignments and permissions are global to the schema; users belong to one
organization. Every operation that touches the database first awaits ``_ensure_tables()`` and then
works in one session of its own; operations that combine others call them through ``self`` so that
a subclass's overrides apply. Password hashing and verification run in worker threads.
"""

from __future__ import annotations

import asyncio
import json
import logging
import uuid
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any

from sqlalchemy import delete, select, update
from sqlalchemy.exc import IntegrityError

from korva.core.exceptions import (
    ConfigurationError,
    IdentityAlreadyLinkedError,
    RoleAlreadyExistsError,
    RoleNotFoundError,
    SystemRoleError,
    UserNotFoundError,
)
from korva.core.roles.standard import StandardRole
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.organization import Organization
from korva.core.types.role import Role
from korva.core.types.user import User
from korva.providers.native.mappers import (
    map_organization_model_to_organization,
    map_user_data_to_model_dict,
    map_user_model_to_user,
)
from korva.providers.native.mixins import _user_fields as fields
from korva.providers.native.mixins import _user_queries as users
from korva.providers.native.mixins import _user_roles as roles_sql
from korva.providers.native.mixins._entitlement import (
    belongs_to,
    end_sessions,
    keep_platform_flag,
    refuse_platform_admin_grant,
    refuse_platform_flag,
    without_platform_flag,
)
from korva.providers.native.mixins._sql import checks_text, refuse_unfit, under
from korva.providers.native.mixins._user_creation import (
    check_password_policy,
    identity_changes,
    just_in_time_input,
)
from korva.providers.native.mixins._user_creation import (
    generate_username_if_missing as _generate_username_if_missing,
)
from korva.providers.native.mixins._user_creation import hash_password as _hash_password
from korva.providers.native.mixins._user_creation import (
    raise_creation_conflict as _handle_user_creation_integrity_error,
)
from korva.providers.native.models import (
    ExternalIdentityModel,
    LocalCredentialModel,
    RoleModel,
    UserModel,
    UserRoleModel,
)
from korva.providers.native.utils import sanitize_search_query, storable_text, verify_password
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from korva.core.crypto_config import PasswordHashAlgorithm
    from korva.providers.native.config import NativeConfig

logger = logging.getLogger(__name__)

# The caller's names of the columns that store a field under another name.
_FIELD_NAMES = {"metadata_json": "metadata"}

_LOCAL_AUTH_DISABLED = "Local authentication is not enabled"


class NativeUserStoreMixin:
    """User store of the native provider; composed after ``NativeBaseMixin``."""

    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    # -- helpers -----------------------------------------------------------------------------

    async def _load_user_roles(self, session: AsyncSession, user_id: str) -> list[str]:
        result = await session.execute(roles_sql.select_user_role_names(user_id))
        return [row[0] for row in result.all()]

    def _enhance_user_with_roles(self, user: User, roles: list[str]) -> User:
        return user.model_copy(update={"roles": roles})

    def _is_system_role(self, role_name: str) -> bool:
        return roles_sql.is_standard_role(role_name)

    async def _assign_roles_to_user(
        self, session: AsyncSession, user_id: str, role_names: list[str]
    ) -> list[str]:
        assigned: list[str] = []
        for name in dict.fromkeys(role_names):
            role = (await session.execute(roles_sql.select_role(name))).scalar_one_or_none()
            if role is None:
                raise RoleNotFoundError(
                    f"Role '{name}' not found in database", details={"role": name}
                )
            session.add(UserRoleModel(user_id=user_id, role_id=role.id))
            assigned.append(name)
        return assigned

    def _map_role_model_to_role(self, role_model: RoleModel) -> Role:
        return roles_sql.role_from_row(role_model, self._is_system_role(role_model.name))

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

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        if not storable_text(user_id, organization_id):
            return None
        return await self._get_user_where(UserModel.id == user_id, organization_id)

    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        """The user of the organization with this e-mail, without regard to letter case."""
        if not storable_text(email, organization_id):
            return None
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            found = await session.execute(users.select_users_by_email(email, organization_id))
            row = users.pick_email_match(found.scalars().all(), email)
            if row is None:
                return None
            roles = await self._load_user_roles(session, row.id)
            return self._enhance_user_with_roles(map_user_model_to_user(row), roles)

    async def get_user_by_username(self, username: str, organization_id: str) -> User | None:
        if not storable_text(username, organization_id):
            return None
        return await self._get_user_where(UserModel.username == username, organization_id)

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        if not storable_text(
            external_identity.provider_type,
            external_identity.provider_id,
            external_identity.external_id,
            organization_id,
        ):
            return None
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            identity = (
                await session.execute(users.select_identity(external_identity))
            ).scalar_one_or_none()
            if identity is None:
                return None
            user_row = (
                await session.execute(
                    users.select_user_where(UserModel.id == identity.user_id, organization_id)
                )
            ).scalar_one_or_none()
            if user_row is None:
                return None
            await session.execute(users.touch_identity(identity.id, _utcnow_naive()))
            await session.commit()
            roles = await self._load_user_roles(session, user_row.id)
            user = map_user_model_to_user(user_row, include_external_identity=identity)
            return self._enhance_user_with_roles(user, roles)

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

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        return await self._store_created_user(user_data, organization_id, None)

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
                await session.commit()
                await session.refresh(user_model)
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
                _handle_user_creation_integrity_error(exc, user_dict, organization_id)
                raise  # unreachable: the handler always raises

    # -- passwords ---------------------------------------------------------------------------

    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> User:
        if not self.config.enable_auth_hosting:
            raise ConfigurationError(_LOCAL_AUTH_DISABLED)
        check_password_policy(password)
        credential = await asyncio.to_thread(_hash_password, password)
        return await self._store_created_user(user_data, organization_id, credential)

    @checks_text(unknown=fields.USER_KEYS, answer=fields.no_user_for_password)
    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Set a user's password without the old one; only for a user of ``organization_id``.

        Every session of the user issued before the change ends. The refusals come in the order
        of the administrative reset: local authentication off, the password policy, then the
        user.
        """
        if not self.config.enable_auth_hosting:
            raise ConfigurationError(_LOCAL_AUTH_DISABLED)
        check_password_policy(password)
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            in_org = (
                await session.execute(users.select_user_id(user_id, organization_id))
            ).scalar_one_or_none()
        if in_org is None:
            raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
        admin_reset = getattr(self, "admin_reset_password", None)
        if admin_reset is not None:
            await admin_reset(user_id, password)
        else:
            await self._reset_password_locally(user_id, password)
        return True

    async def _reset_password_locally(self, user_id: str, password: str) -> None:
        # The administrative reset for providers without the authentication mixin: same steps,
        # same messages; the upsert also settles two concurrent first-time sets.
        hashed, algo = await asyncio.to_thread(_hash_password, password)
        async with self._session_factory() as session:
            exists = (
                await session.execute(users.select_user_id_anywhere(user_id))
            ).scalar_one_or_none()
            if exists is None:
                raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
            now = _utcnow_naive()
            await session.execute(users.upsert_credential(user_id, hashed, algo.value, now))
            await session.execute(end_sessions(user_id, now))
            await session.commit()
        logger.info(f"Admin reset password for user {user_id}")

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Whether ``password`` is the password of that user of ``organization_id``."""
        if not self.config.enable_auth_hosting:
            return False
        if not storable_text(user_id, organization_id):
            return False
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            hashed = (
                await session.execute(users.select_password_hash(user_id, organization_id))
            ).scalar_one_or_none()
        if hashed is None:
            return False
        return await asyncio.to_thread(verify_password, password, hashed)

    # -- update, delete, list, search --------------------------------------------------------

    @checks_text(
        refuse=under("user_data", fields.USER_FIELDS),
        unknown=fields.USER_KEYS,
        answer=fields.no_user_in_organization,
    )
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
            row = (
                await session.execute(
                    update(UserModel)
                    .where(users.in_organization(user_id, organization_id))
                    .values(**values)
                    .returning(UserModel)
                )
            ).scalar_one_or_none()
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

    async def list_users(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        if not storable_text(organization_id):
            return []
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            rows = (
                await session.execute(users.select_page(organization_id, offset, limit))
            ).scalars()
            return [map_user_model_to_user(row) for row in rows.all()]

    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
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

    # -- external identities -----------------------------------------------------------------

    @checks_text(
        refuse=under("external_identity", fields.IDENTITY_FIELDS),
        unknown=fields.USER_KEYS,
        answer=fields.no_user_in_organization,
    )
    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            user_row = (
                await session.execute(users.select_user_id(user_id, organization_id))
            ).scalar_one_or_none()
            if user_row is None:
                raise UserNotFoundError(
                    f"User {user_id} not found in organization {organization_id}",
                    user_id=user_id,
                )
            try:
                session.add(users.new_identity_row(external_identity, user_id))
                await session.commit()
                logger.info(
                    f"Linked external identity {external_identity.external_id} "
                    f"({external_identity.provider_type}) to user {user_id}"
                )
                return True
            except IntegrityError as exc:
                await session.rollback()
                raise IdentityAlreadyLinkedError(
                    f"External identity {external_identity.external_id} is already linked"
                ) from exc

    @checks_text(unknown=fields.LINK_KEYS, answer=lambda *_: False)
    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            user_row = (
                await session.execute(users.select_user_id(user_id, organization_id))
            ).scalar_one_or_none()
            if user_row is None:
                return False
            result = await session.execute(
                users.delete_identity(user_id, provider_type, provider_id)
            )
            await session.commit()
            if result.rowcount > 0:  # type: ignore[attr-defined]
                logger.info(
                    f"Unlinked external identity from user {user_id} "
                    f"(provider: {provider_type}/{provider_id})"
                )
                return True
            return False

    @checks_text(refuse=under("external_identity", fields.IDENTITY_FIELDS))
    async def upsert_user_from_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User:
        """Find, link or create (just in time) the user of an outside identity."""
        await self._ensure_tables()  # type: ignore[attr-defined]
        user = await self.get_user_by_external_identity(external_identity, organization_id)
        if user is not None:
            changes = identity_changes(external_identity, user)
            if changes:
                return await self.update_user(user.id, UserUpdateInput(**changes), organization_id)
            return user
        if external_identity.email:
            by_email = await self.get_user_by_email(external_identity.email, organization_id)
            if by_email is not None:
                await self.link_external_identity(by_email.id, external_identity, organization_id)
                refreshed = await self.get_user_by_id(by_email.id, organization_id)
                return refreshed if refreshed is not None else by_email
        create_input = just_in_time_input(external_identity, datetime.now(UTC))
        return await self.create_user(create_input, organization_id)

    # -- role assignment ---------------------------------------------------------------------

    async def _check_role_operation_permission(
        self,
        caller_id: str,
        target_user_id: str,
        organization_id: str,
        operation: str,
        role: str | None = None,
    ) -> None:
        """Refuse callers who are neither platform administrators nor administrators of the
        organization. Granting or taking away platform administration itself needs a platform
        administrator: an organization administrator must not be able to escalate."""
        caller = await self.get_user_by_id(caller_id, organization_id)
        if caller is None:
            raise UserNotFoundError(f"Caller user not found: {caller_id}", user_id=caller_id)
        if roles_sql.may_change_roles(caller, organization_id, role):
            return
        raise roles_sql.role_change_refused(caller_id, target_user_id, organization_id, operation)

    async def _find_target_and_role(
        self, session: AsyncSession, user_id: str, role: str, organization_id: str
    ) -> RoleModel:
        target = (
            await session.execute(users.select_user_id(user_id, organization_id))
        ).scalar_one_or_none()
        if target is None:
            raise UserNotFoundError(
                f"User {user_id} not found in organization {organization_id}", user_id=user_id
            )
        role_row = (await session.execute(roles_sql.select_role(role))).scalar_one_or_none()
        if role_row is None:
            raise RoleNotFoundError(f"Role not found in database: {role}", details={"role": role})
        return role_row

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        """The role names of a user of ``organization_id`` (none for anyone else)."""
        if not storable_text(user_id, organization_id):
            return []
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            result = await session.execute(
                roles_sql.select_user_role_names(user_id).where(
                    belongs_to(user_id, organization_id)
                )
            )
            return [row[0] for row in result.all()]

    @checks_text(unknown=fields.ROLE_CHANGE, answer=fields.no_role_change("assign"))
    async def assign_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        await self._check_role_operation_permission(
            caller_id=caller_id,
            target_user_id=user_id,
            organization_id=organization_id,
            operation="assign",
            role=role,
        )
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            role_row = await self._find_target_and_role(session, user_id, role, organization_id)
            held = (
                await session.execute(roles_sql.select_assignment(user_id, role_row.id))
            ).scalar_one_or_none()
            if held is not None:
                return False
            session.add(UserRoleModel(user_id=user_id, role_id=role_row.id))
            await session.commit()
            logger.info(f"Assigned role '{role}' to user {user_id}")
            return True

    @checks_text(unknown=fields.ROLE_CHANGE, answer=fields.no_role_change("remove"))
    async def remove_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        await self._check_role_operation_permission(
            caller_id=caller_id,
            target_user_id=user_id,
            organization_id=organization_id,
            operation="remove",
            role=role,
        )
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            role_row = await self._find_target_and_role(session, user_id, role, organization_id)
            await session.execute(roles_sql.delete_assignment(user_id, role_row.id))
            if role == StandardRole.PLATFORM_ADMIN.value:
                await self._drop_platform_flag(session, user_id)
            await session.commit()
            logger.info(f"Removed role '{role}' from user {user_id}")
            return True

    async def _drop_platform_flag(self, session: AsyncSession, user_id: str) -> None:
        # Taking platform administration away takes the metadata flag (as the administrator
        # bootstrap writes it) with the role; this is the only path that clears it.
        stored = (
            await session.execute(
                select(UserModel.metadata_json).where(UserModel.id == user_id).with_for_update()
            )
        ).scalar_one_or_none()
        flagged, remaining = without_platform_flag(stored)
        if flagged:
            await session.execute(
                update(UserModel).where(UserModel.id == user_id).values(metadata_json=remaining)
            )

    # -- permission queries ------------------------------------------------------------------

    async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
        """The permission names of a user of ``organization_id`` (none for anyone else)."""
        if not storable_text(user_id, organization_id):
            return []
        await self._ensure_tables()  # type: ignore[attr-defined]
        member = belongs_to(user_id, organization_id)
        async with self._session_factory() as session:
            through_roles = await session.execute(
                roles_sql.select_permissions_through_roles(user_id).where(member)
            )
            names = {row[0] for row in through_roles.all()}
            direct = await session.execute(
                roles_sql.select_direct_permissions(user_id).where(member)
            )
            names |= {row[0] for row in direct.all()}
            return list(names)

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> bool:
        return permission in await self.get_user_permissions(user_id, organization_id)

    # -- role catalogue ----------------------------------------------------------------------

    @checks_text(refuse=fields.ROLE_FIELDS)
    async def create_role(
        self,
        name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        await self._ensure_tables()  # type: ignore[attr-defined]
        if self._is_system_role(name):
            raise RoleAlreadyExistsError(
                f"Cannot create role '{name}' - conflicts with system role"
            )
        async with self._session_factory() as session:
            existing = (await session.execute(roles_sql.select_role(name))).scalar_one_or_none()
            if existing is not None:
                raise RoleAlreadyExistsError(f"Role '{name}' already exists")
            row = RoleModel(name=name, description=description, created_at=_utcnow_naive())
            session.add(row)
            await session.commit()
            await session.refresh(row)
            logger.info(f"Created custom role: {name}")
            return self._map_role_model_to_role(row)

    async def get_role(self, role_name: str, organization_id: str) -> Role | None:
        if not storable_text(role_name):
            return None
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            row = (await session.execute(roles_sql.select_role(role_name))).scalar_one_or_none()
            return None if row is None else self._map_role_model_to_role(row)

    async def list_roles(self, organization_id: str) -> list[Role]:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            rows = (await session.execute(roles_sql.select_roles())).scalars()
            return [self._map_role_model_to_role(row) for row in rows.all()]

    @checks_text(refuse={"description": fields.TEXT}, unknown=fields.ROLE, answer=fields.no_role)
    async def update_role(
        self,
        role_name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        await self._ensure_tables()  # type: ignore[attr-defined]
        if self._is_system_role(role_name):
            raise SystemRoleError(f"Cannot modify system role: {role_name}")
        async with self._session_factory() as session:
            row = (await session.execute(roles_sql.select_role(role_name))).scalar_one_or_none()
            if row is None:
                raise RoleNotFoundError(f"Role '{role_name}' not found")
            if description is not None:
                row.description = description
            await session.commit()
            await session.refresh(row)
            logger.info(f"Updated role: {role_name}")
            return self._map_role_model_to_role(row)

    @checks_text(unknown=fields.ROLE, answer=fields.no_role)
    async def delete_role(self, role_name: str, organization_id: str) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        if self._is_system_role(role_name):
            raise SystemRoleError(f"Cannot delete system role: {role_name}")
        async with self._session_factory() as session:
            row = (await session.execute(roles_sql.select_role(role_name))).scalar_one_or_none()
            if row is None:
                raise RoleNotFoundError(f"Role '{role_name}' not found")
            for statement in roles_sql.delete_role_rows(row.id):
                await session.execute(statement)
            await session.commit()
            logger.info(f"Deleted role: {role_name}")
            return True

    # -- organization context ----------------------------------------------------------------

    async def get_organization(self, organization_id: str) -> Organization | None:
        if not storable_text(organization_id):
            return None
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            row = (
                await session.execute(users.select_organization(organization_id))
            ).scalar_one_or_none()
            return None if row is None else map_organization_model_to_organization(row)

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        if not storable_text(user_id):
            return []
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            rows = (await session.execute(users.select_user_organizations(user_id))).scalars()
            return [map_organization_model_to_organization(row) for row in rows.all()]


PostgreSQLUserStoreMixin = NativeUserStoreMixin
