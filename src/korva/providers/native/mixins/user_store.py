"""The native provider's user store: users, passwords, roles, permissions, external identities
and organization context, kept in the provider's PostgreSQL schema.

Roles, role assignments and permissions are global to the schema; users belong to one
organization. Every operation that touches the database first awaits ``_ensure_tables()`` and then
works in one session of its own; operations that combine others call them through ``self`` so that
a subclass's overrides apply. Password hashing and verification run in worker threads.
"""

from __future__ import annotations

import asyncio
import logging
import uuid
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any

from sqlalchemy import and_, delete, or_, select, update
from sqlalchemy.dialects.postgresql import insert as pg_insert
from sqlalchemy.exc import IntegrityError

from korva.core.exceptions import (
    ConfigurationError,
    IdentityAlreadyLinkedError,
    InvalidCredentialsError,
    PermissionDeniedError,
    RoleAlreadyExistsError,
    RoleNotFoundError,
    SystemRoleError,
    UserAlreadyExistsError,
    UserNotFoundError,
)
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.organization import Organization
from korva.core.types.role import Role
from korva.core.types.user import User
from korva.providers.native._db_errors import (
    FOREIGN_KEY_VIOLATION,
    UNIQUE_VIOLATION,
    constraint_violation,
)
from korva.providers.native.mappers import (
    map_external_identity_to_model_dict,
    map_organization_model_to_organization,
    map_user_data_to_model_dict,
    map_user_model_to_user,
)
from korva.providers.native.models import (
    ExternalIdentityModel,
    LocalCredentialModel,
    OrganizationModel,
    PermissionModel,
    RoleModel,
    RolePermissionModel,
    UserModel,
    UserOrganizationModel,
    UserPermissionModel,
    UserRoleModel,
)
from korva.providers.native.utils import (
    PasswordValidationError,
    detect_password_hash_algorithm,
    get_password_hash,
    sanitize_search_query,
    storable_text,
    validate_password,
    verify_password,
)
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from korva.core.crypto_config import PasswordHashAlgorithm
    from korva.providers.native.config import NativeConfig

logger = logging.getLogger(__name__)

# Unique constraints on users' e-mail and username: the schema's names, and the names that
# databases built by other means give them (a column-level UNIQUE, an older global constraint).
_EMAIL_CONSTRAINTS = frozenset({"uq_users_email_org", "uq_users_email", "users_email_key"})
_USERNAME_CONSTRAINTS = frozenset(
    {"uq_users_username_org", "uq_users_username", "users_username_key"}
)
_LOCAL_AUTH_DISABLED = "Local authentication is not enabled"


def _is_missing_organization(sqlstate: str, constraint_name: str | None) -> bool:
    # The only foreign key a new user row can break is the one to its organization; the other
    # rows of the creation reference the user inserted in the same transaction.
    return sqlstate == FOREIGN_KEY_VIOLATION and (
        constraint_name is None or "organization" in constraint_name
    )


def _handle_user_creation_integrity_error(
    error: IntegrityError, user_dict: dict[str, Any], organization_id: str
) -> None:
    """Raise the store's exception for an integrity error of user creation."""
    found = constraint_violation(error)
    sqlstate, constraint_name = found if found is not None else ("", None)
    if _is_missing_organization(sqlstate, constraint_name):
        raise ConfigurationError(
            f"Organization '{organization_id}' does not exist. "
            "Create the organization first or use auto_create_default_org=True."
        ) from error
    if sqlstate == UNIQUE_VIOLATION and constraint_name in _EMAIL_CONSTRAINTS:
        raise UserAlreadyExistsError(
            f"User with email {user_dict.get('email')} already exists"
        ) from error
    if sqlstate == UNIQUE_VIOLATION and constraint_name in _USERNAME_CONSTRAINTS:
        raise UserAlreadyExistsError(
            f"User with username {user_dict.get('username')} already exists"
        ) from error
    raise UserAlreadyExistsError("User already exists") from error


def _generate_username_if_missing(user_dict: dict[str, Any]) -> None:
    """Give the creation dictionary a username when it has none (changes it in place)."""
    if user_dict.get("username"):
        return
    suffix = str(uuid.uuid4())[:8]
    email = user_dict.get("email")
    if email:
        user_dict["username"] = f"{email.split('@', 1)[0]}_{suffix}"
    else:
        user_dict["username"] = f"user_{suffix}"


def _hash_password(password: str) -> tuple[str, PasswordHashAlgorithm]:
    hashed = get_password_hash(password)
    return hashed, detect_password_hash_algorithm(hashed)


def _validated(password: str) -> None:
    """Apply the password policy; a refusal becomes InvalidCredentialsError."""
    try:
        validate_password(password)
    except PasswordValidationError as exc:
        raise InvalidCredentialsError(str(exc)) from exc


def _title_display_name(name: str) -> str:
    return name.replace("_", " ").title()


class NativeUserStoreMixin:
    """User store of the native provider; composed after ``NativeBaseMixin``."""

    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    # -- helpers -----------------------------------------------------------------------------

    async def _load_user_roles(self, session: AsyncSession, user_id: str) -> list[str]:
        result = await session.execute(
            select(RoleModel.name)
            .join(UserRoleModel, RoleModel.id == UserRoleModel.role_id)
            .where(UserRoleModel.user_id == user_id)
        )
        return [row[0] for row in result.all()]

    def _enhance_user_with_roles(self, user: User, roles: list[str]) -> User:
        return user.model_copy(update={"roles": roles})

    def _is_system_role(self, role_name: str) -> bool:
        from korva.core.roles import StandardRole

        return role_name in [member.value for member in StandardRole]

    async def _assign_roles_to_user(
        self, session: AsyncSession, user_id: str, role_names: list[str]
    ) -> list[str]:
        assigned: list[str] = []
        for name in dict.fromkeys(role_names):
            role = (
                await session.execute(select(RoleModel).where(RoleModel.name == name))
            ).scalar_one_or_none()
            if role is None:
                raise RoleNotFoundError(
                    f"Role '{name}' not found in database", details={"role": name}
                )
            session.add(UserRoleModel(user_id=user_id, role_id=role.id))
            assigned.append(name)
        return assigned

    def _map_role_model_to_role(self, role_model: RoleModel) -> Role:
        return Role(
            id=role_model.id,
            name=role_model.name,
            display_name=_title_display_name(role_model.name),
            description=role_model.description,
            permissions=[],
            is_system=self._is_system_role(role_model.name),
            organization_id=None,
            metadata={},
            created_at=(
                role_model.created_at.replace(tzinfo=UTC)
                if role_model.created_at is not None and role_model.created_at.tzinfo is None
                else role_model.created_at
            ),
            updated_at=None,
        )

    # -- lookups -----------------------------------------------------------------------------

    async def _get_user_where(self, condition: Any, organization_id: str) -> User | None:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            row = (
                await session.execute(
                    select(UserModel).where(
                        and_(condition, UserModel.organization_id == organization_id)
                    )
                )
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
        if not storable_text(email, organization_id):
            return None
        return await self._get_user_where(UserModel.email == email, organization_id)

    async def get_user_by_username(self, username: str, organization_id: str) -> User | None:
        if not storable_text(username, organization_id):
            return None
        return await self._get_user_where(UserModel.username == username, organization_id)

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            identity = (
                await session.execute(
                    select(ExternalIdentityModel).where(
                        and_(
                            ExternalIdentityModel.provider_type == external_identity.provider_type,
                            ExternalIdentityModel.provider_id == external_identity.provider_id,
                            ExternalIdentityModel.external_id == external_identity.external_id,
                        )
                    )
                )
            ).scalar_one_or_none()
            if identity is None:
                return None
            user_row = (
                await session.execute(
                    select(UserModel).where(
                        and_(
                            UserModel.id == identity.user_id,
                            UserModel.organization_id == organization_id,
                        )
                    )
                )
            ).scalar_one_or_none()
            if user_row is None:
                return None
            await session.execute(
                update(ExternalIdentityModel)
                .where(ExternalIdentityModel.id == identity.id)
                .values(last_used_at=_utcnow_naive())
            )
            await session.commit()
            roles = await self._load_user_roles(session, user_row.id)
            user = map_user_model_to_user(user_row, include_external_identity=identity)
            return self._enhance_user_with_roles(user, roles)

    # -- creation ----------------------------------------------------------------------------

    async def _prepare_user_creation(
        self, user_data: UserCreateInput, organization_id: str
    ) -> tuple[dict[str, Any], dict[str, Any], ExternalIdentity | None, list[str]]:
        user_dict = user_data.to_dict()
        user_dict["organization_id"] = organization_id
        await self._ensure_tables()  # type: ignore[attr-defined]
        external_identity: ExternalIdentity | None = user_dict.pop("external_identity", None)
        requested_roles: list[str] = user_dict.pop("roles", None) or []
        default_role = self.config.auto_assign_default_role
        if not requested_roles and default_role:
            requested_roles = [default_role]
        _generate_username_if_missing(user_dict)
        model_dict = map_user_data_to_model_dict(user_dict)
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
            identity_dict = map_external_identity_to_model_dict(external_identity, user_model.id)
            identity_dict["id"] = str(uuid.uuid4())
            identity_model = ExternalIdentityModel(**identity_dict)
            session.add(identity_model)
        assigned = await self._assign_roles_to_user(session, user_model.id, requested_roles)
        return user_model, identity_model, assigned

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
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
                await session.commit()
                await session.refresh(user_model)
                logger.info(f"Created user {user_model.id} with username {user_model.username}")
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
        _validated(password)
        hashed_password, detected_algo = await asyncio.to_thread(_hash_password, password)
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
                session.add(
                    LocalCredentialModel(
                        user_id=user_model.id,
                        hashed_secret=hashed_password,
                        algo=detected_algo.value,
                    )
                )
                await session.commit()
                await session.refresh(user_model)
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

    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Set a user's password without the old one; only for a user of ``organization_id``.

        The refusals come in the order of the administrative reset: local authentication off,
        the password policy, then the user.
        """
        if not self.config.enable_auth_hosting:
            raise ConfigurationError(_LOCAL_AUTH_DISABLED)
        _validated(password)
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            in_org = (
                await session.execute(
                    select(UserModel.id).where(
                        and_(UserModel.id == user_id, UserModel.organization_id == organization_id)
                    )
                )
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
                await session.execute(select(UserModel.id).where(UserModel.id == user_id))
            ).scalar_one_or_none()
            if exists is None:
                raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
            statement = pg_insert(LocalCredentialModel).values(
                user_id=user_id, hashed_secret=hashed, algo=algo.value
            )
            await session.execute(
                statement.on_conflict_do_update(
                    index_elements=[LocalCredentialModel.user_id],
                    set_={
                        "hashed_secret": statement.excluded.hashed_secret,
                        "algo": statement.excluded.algo,
                        "updated_at": _utcnow_naive(),
                    },
                )
            )
            await session.commit()
        logger.info(f"Admin reset password for user {user_id}")

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Whether ``password`` is the password of that user of ``organization_id``."""
        if not self.config.enable_auth_hosting:
            return False
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            hashed = (
                await session.execute(
                    select(LocalCredentialModel.hashed_secret)
                    .join(UserModel, UserModel.id == LocalCredentialModel.user_id)
                    .where(
                        and_(
                            LocalCredentialModel.user_id == user_id,
                            UserModel.organization_id == organization_id,
                        )
                    )
                )
            ).scalar_one_or_none()
        if hashed is None:
            return False
        return await asyncio.to_thread(verify_password, password, hashed)

    # -- update, delete, list, search --------------------------------------------------------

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
            row = (
                await session.execute(
                    update(UserModel)
                    .where(
                        and_(UserModel.id == user_id, UserModel.organization_id == organization_id)
                    )
                    .values(**values)
                    .returning(UserModel)
                )
            ).scalar_one_or_none()
            if row is None:
                raise UserNotFoundError(
                    f"User {user_id} not found in organization {organization_id}",
                    user_id=user_id,
                )
            await session.commit()
            logger.info(f"Updated user {user_id}")
            return map_user_model_to_user(row)

    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            result = await session.execute(
                delete(UserModel).where(
                    and_(UserModel.id == user_id, UserModel.organization_id == organization_id)
                )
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
            # A total order, so that consecutive pages neither skip nor repeat users.
            rows = (
                await session.execute(
                    select(UserModel)
                    .where(UserModel.organization_id == organization_id)
                    .order_by(UserModel.created_at, UserModel.id)
                    .offset(offset)
                    .limit(limit)
                )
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
                await session.execute(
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
            ).scalars()
            return [map_user_model_to_user(row) for row in rows.all()]

    # -- external identities -----------------------------------------------------------------

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            user_row = (
                await session.execute(
                    select(UserModel.id).where(
                        and_(UserModel.id == user_id, UserModel.organization_id == organization_id)
                    )
                )
            ).scalar_one_or_none()
            if user_row is None:
                raise UserNotFoundError(
                    f"User {user_id} not found in organization {organization_id}",
                    user_id=user_id,
                )
            try:
                identity_dict = map_external_identity_to_model_dict(external_identity, user_id)
                identity_dict["id"] = str(uuid.uuid4())
                session.add(ExternalIdentityModel(**identity_dict))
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

    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            user_row = (
                await session.execute(
                    select(UserModel.id).where(
                        and_(UserModel.id == user_id, UserModel.organization_id == organization_id)
                    )
                )
            ).scalar_one_or_none()
            if user_row is None:
                return False
            result = await session.execute(
                delete(ExternalIdentityModel).where(
                    and_(
                        ExternalIdentityModel.user_id == user_id,
                        ExternalIdentityModel.provider_type == provider_type,
                        ExternalIdentityModel.provider_id == provider_id,
                    )
                )
            )
            await session.commit()
            if result.rowcount > 0:  # type: ignore[attr-defined]
                logger.info(
                    f"Unlinked external identity from user {user_id} "
                    f"(provider: {provider_type}/{provider_id})"
                )
                return True
            return False

    async def upsert_user_from_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User:
        """Find, link or create (just in time) the user of an outside identity."""
        await self._ensure_tables()  # type: ignore[attr-defined]
        user = await self.get_user_by_external_identity(external_identity, organization_id)
        if user is not None:
            changes: dict[str, Any] = {}
            if external_identity.email and external_identity.email != user.email:
                changes["email"] = external_identity.email
            if (
                external_identity.display_name
                and external_identity.display_name != user.display_name
            ):
                changes["display_name"] = external_identity.display_name
            if changes:
                return await self.update_user(user.id, UserUpdateInput(**changes), organization_id)
            return user
        if external_identity.email:
            by_email = await self.get_user_by_email(external_identity.email, organization_id)
            if by_email is not None:
                await self.link_external_identity(by_email.id, external_identity, organization_id)
                refreshed = await self.get_user_by_id(by_email.id, organization_id)
                return refreshed if refreshed is not None else by_email
        create_input = UserCreateInput(
            email=external_identity.email,
            display_name=external_identity.display_name,
            username=external_identity.username,
            first_name=external_identity.first_name,
            last_name=external_identity.last_name,
            is_verified=True,
            metadata={
                "created_via_jit": True,
                "first_login_at": datetime.now(UTC).isoformat(),
                "external_provider_type": external_identity.provider_type,
            },
            external_identity=external_identity,
        )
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
        from korva.core.roles.standard import StandardRole

        caller = await self.get_user_by_id(caller_id, organization_id)
        if caller is None:
            raise UserNotFoundError(f"Caller user not found: {caller_id}", user_id=caller_id)
        if caller.has_standard_role(StandardRole.PLATFORM_ADMIN):
            return
        if (
            caller.has_standard_role(StandardRole.ORG_ADMIN)
            and caller.organization_id == organization_id
            and role != StandardRole.PLATFORM_ADMIN.value
        ):
            return
        raise PermissionDeniedError(
            f"User {caller_id} does not have permission to {operation} roles",
            permission=f"roles:{operation}",
            details={
                "caller_id": caller_id,
                "target_user_id": target_user_id,
                "organization_id": organization_id,
            },
        )

    async def _find_target_and_role(
        self, session: AsyncSession, user_id: str, role: str, organization_id: str
    ) -> RoleModel:
        target = (
            await session.execute(
                select(UserModel.id).where(
                    and_(UserModel.id == user_id, UserModel.organization_id == organization_id)
                )
            )
        ).scalar_one_or_none()
        if target is None:
            raise UserNotFoundError(
                f"User {user_id} not found in organization {organization_id}", user_id=user_id
            )
        role_row = (
            await session.execute(select(RoleModel).where(RoleModel.name == role))
        ).scalar_one_or_none()
        if role_row is None:
            raise RoleNotFoundError(f"Role not found in database: {role}", details={"role": role})
        return role_row

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            result = await session.execute(
                select(RoleModel.name)
                .join(UserRoleModel, RoleModel.id == UserRoleModel.role_id)
                .where(UserRoleModel.user_id == user_id)
            )
            return [row[0] for row in result.all()]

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
                await session.execute(
                    select(UserRoleModel).where(
                        and_(UserRoleModel.user_id == user_id, UserRoleModel.role_id == role_row.id)
                    )
                )
            ).scalar_one_or_none()
            if held is not None:
                return False
            session.add(UserRoleModel(user_id=user_id, role_id=role_row.id))
            await session.commit()
            logger.info(f"Assigned role '{role}' to user {user_id}")
            return True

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
            await session.execute(
                delete(UserRoleModel).where(
                    and_(UserRoleModel.user_id == user_id, UserRoleModel.role_id == role_row.id)
                )
            )
            await session.commit()
            logger.info(f"Removed role '{role}' from user {user_id}")
            return True

    # -- permission queries ------------------------------------------------------------------

    async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            through_roles = await session.execute(
                select(PermissionModel.name)
                .join(RolePermissionModel, PermissionModel.id == RolePermissionModel.permission_id)
                .join(UserRoleModel, RolePermissionModel.role_id == UserRoleModel.role_id)
                .where(UserRoleModel.user_id == user_id)
            )
            names = {row[0] for row in through_roles.all()}
            direct = await session.execute(
                select(PermissionModel.name)
                .join(UserPermissionModel, PermissionModel.id == UserPermissionModel.permission_id)
                .where(UserPermissionModel.user_id == user_id)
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
            existing = (
                await session.execute(select(RoleModel).where(RoleModel.name == name))
            ).scalar_one_or_none()
            if existing is not None:
                raise RoleAlreadyExistsError(f"Role '{name}' already exists")
            row = RoleModel(name=name, description=description, created_at=_utcnow_naive())
            session.add(row)
            await session.commit()
            await session.refresh(row)
            logger.info(f"Created custom role: {name}")
            return self._map_role_model_to_role(row)

    async def get_role(self, role_name: str, organization_id: str) -> Role | None:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            row = (
                await session.execute(select(RoleModel).where(RoleModel.name == role_name))
            ).scalar_one_or_none()
            return None if row is None else self._map_role_model_to_role(row)

    async def list_roles(self, organization_id: str) -> list[Role]:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            rows = (await session.execute(select(RoleModel).order_by(RoleModel.name))).scalars()
            return [self._map_role_model_to_role(row) for row in rows.all()]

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
            row = (
                await session.execute(select(RoleModel).where(RoleModel.name == role_name))
            ).scalar_one_or_none()
            if row is None:
                raise RoleNotFoundError(f"Role '{role_name}' not found")
            if description is not None:
                row.description = description
            await session.commit()
            await session.refresh(row)
            logger.info(f"Updated role: {role_name}")
            return self._map_role_model_to_role(row)

    async def delete_role(self, role_name: str, organization_id: str) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        if self._is_system_role(role_name):
            raise SystemRoleError(f"Cannot delete system role: {role_name}")
        async with self._session_factory() as session:
            row = (
                await session.execute(select(RoleModel).where(RoleModel.name == role_name))
            ).scalar_one_or_none()
            if row is None:
                raise RoleNotFoundError(f"Role '{role_name}' not found")
            await session.execute(delete(UserRoleModel).where(UserRoleModel.role_id == row.id))
            await session.execute(
                delete(RolePermissionModel).where(RolePermissionModel.role_id == row.id)
            )
            await session.execute(delete(RoleModel).where(RoleModel.id == row.id))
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
                await session.execute(
                    select(OrganizationModel).where(OrganizationModel.id == organization_id)
                )
            ).scalar_one_or_none()
            return None if row is None else map_organization_model_to_organization(row)

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            rows = (
                await session.execute(
                    select(OrganizationModel)
                    .join(
                        UserOrganizationModel,
                        OrganizationModel.id == UserOrganizationModel.organization_id,
                    )
                    .where(UserOrganizationModel.user_id == user_id)
                )
            ).scalars()
            return [map_organization_model_to_organization(row) for row in rows.all()]


PostgreSQLUserStoreMixin = NativeUserStoreMixin
