"""Roles and permissions of the native user store: assigning and removing a user's roles, the
permissions a user holds, and the catalogue of roles.

Roles, role assignments and permissions are global to the schema; only a user of the
organization named has roles or permissions there.

Concurrent changes answer as the same calls made one after another, at every isolation level:
each is one write (see `_writes`), which decides on rows it locks or on the outcome of its own
statement and returns what its own transaction wrote.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import select, update
from sqlalchemy.dialects.postgresql import insert as pg_insert

from korva.core.exceptions import (
    RoleAlreadyExistsError,
    RoleNotFoundError,
    SystemRoleError,
    UserNotFoundError,
)
from korva.core.roles.standard import StandardRole
from korva.core.types.role import Role
from korva.providers.native._writes import reads, writes
from korva.providers.native.mappers import map_user_model_to_user
from korva.providers.native.mixins import _user_fields as fields
from korva.providers.native.mixins import _user_queries as users
from korva.providers.native.mixins import _user_roles as roles_sql
from korva.providers.native.mixins._entitlement import belongs_to, without_platform_flag
from korva.providers.native.mixins._sql import checks_text
from korva.providers.native.mixins._user_records import UserRecords, logger
from korva.providers.native.models import RoleModel, UserModel, UserRoleModel, generate_uuid
from korva.providers.native.utils import storable_text
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession


class RoleStore(UserRecords):
    """The roles of the store's users, the permissions they carry, and the roles themselves."""

    def _is_system_role(self, role_name: str) -> bool:
        return roles_sql.is_standard_role(role_name)

    def _map_role_model_to_role(self, role_model: RoleModel) -> Role:
        return roles_sql.role_from_row(role_model, self._is_system_role(role_model.name))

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

    async def _lock_role_change(
        self,
        session: AsyncSession,
        caller_id: str,
        target_user_id: str,
        organization_id: str,
        operation: str,
        role: str,
    ) -> RoleModel:
        """Take the locks of a role change and judge it on the rows they hold; the role's row.

        The caller is judged again on its own rows, share-locked in the transaction that makes
        the change: a concurrent change of the caller's roles or platform flag (two
        administrators taking administration from each other) waits for this one, or this one
        for it, and the later of them is judged on what the earlier left. The target's row is
        locked against such a share lock, and the two users' rows are locked in the order of
        their ids: two administrators changing each other's roles at once queue on the first of
        their rows instead of each holding its own and waiting for the other's. The role's row
        comes next, before any assignment row, in the order a deletion of the role takes them.
        """
        caller_row: UserModel | None = None
        target_found = False
        for user_id in sorted({caller_id, target_user_id}):
            if user_id == caller_id:
                caller_row = (
                    await session.execute(
                        select(UserModel)
                        .where(users.in_organization(caller_id, organization_id))
                        .with_for_update(read=True)
                    )
                ).scalar_one_or_none()
            if user_id == target_user_id:
                # FOR NO KEY UPDATE: against the share lock of a change judged on this user;
                # rows referencing the user may still be written meanwhile.
                target_found = (
                    await session.execute(
                        users.select_user_id(target_user_id, organization_id).with_for_update(
                            key_share=True
                        )
                    )
                ).scalar_one_or_none() is not None
        # Share-locked: the role cannot be deleted while the assignment changes.
        role_row = (
            await session.execute(
                roles_sql.select_role(role).with_for_update(read=True, key_share=True)
            )
        ).scalar_one_or_none()
        if caller_row is None:
            raise UserNotFoundError(f"Caller user not found: {caller_id}", user_id=caller_id)
        held = await session.execute(
            roles_sql.select_user_role_names(caller_id).with_for_update(read=True, of=UserRoleModel)
        )
        caller = self._enhance_user_with_roles(
            map_user_model_to_user(caller_row), [name for (name,) in held.all()]
        )
        if not roles_sql.may_change_roles(caller, organization_id, role):
            raise roles_sql.role_change_refused(
                caller_id, target_user_id, organization_id, operation
            )
        if not target_found:
            raise UserNotFoundError(
                f"User {target_user_id} not found in organization {organization_id}",
                user_id=target_user_id,
            )
        if role_row is None:
            raise RoleNotFoundError(f"Role not found in database: {role}", details={"role": role})
        return role_row

    @reads()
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
    @writes()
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
            role_row = await self._lock_role_change(
                session, caller_id, user_id, organization_id, "assign", role
            )
            added = (
                await session.execute(roles_sql.insert_assignment(user_id, role_row.id))
            ).first()
            if added is None:
                return False  # held already
            await session.commit()
            logger.info(f"Assigned role '{role}' to user {user_id}")
            return True

    @checks_text(unknown=fields.ROLE_CHANGE, answer=fields.no_role_change("remove"))
    @writes()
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
            role_row = await self._lock_role_change(
                session, caller_id, user_id, organization_id, "remove", role
            )
            await session.execute(roles_sql.delete_assignment(user_id, role_row.id))
            if role == StandardRole.PLATFORM_ADMIN.value:
                await self._drop_platform_flag(session, user_id)
            await session.commit()
            logger.info(f"Removed role '{role}' from user {user_id}")
            return True

    async def _drop_platform_flag(self, session: AsyncSession, user_id: str) -> None:
        # Taking platform administration away takes the metadata flag (as the administrator
        # bootstrap writes it) with the role; this is the only path that clears it. Locked in the
        # mode the change holds already (an update of the metadata needs no more): a stronger
        # one would wait for the key share locks of rows referencing the user.
        stored = (
            await session.execute(
                select(UserModel.metadata_json)
                .where(UserModel.id == user_id)
                .with_for_update(key_share=True)
            )
        ).scalar_one_or_none()
        flagged, remaining = without_platform_flag(stored)
        if flagged:
            await session.execute(
                update(UserModel).where(UserModel.id == user_id).values(metadata_json=remaining)
            )

    # -- permission queries ------------------------------------------------------------------

    @reads()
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

    @reads()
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
    @writes()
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
            # The insert settles a concurrent creation of the same name itself: it waits for
            # that one and then adds nothing.
            row = (
                await session.execute(
                    pg_insert(RoleModel)
                    .values(
                        id=generate_uuid(),
                        name=name,
                        description=description,
                        created_at=_utcnow_naive(),
                    )
                    .on_conflict_do_nothing(index_elements=[RoleModel.name])
                    .returning(RoleModel)
                )
            ).scalar_one_or_none()
            if row is None:
                raise RoleAlreadyExistsError(f"Role '{name}' already exists")
            await session.commit()
            logger.info(f"Created custom role: {name}")
            return self._map_role_model_to_role(row)

    @reads()
    async def get_role(self, role_name: str, organization_id: str) -> Role | None:
        if not storable_text(role_name):
            return None
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            row = (await session.execute(roles_sql.select_role(role_name))).scalar_one_or_none()
            return None if row is None else self._map_role_model_to_role(row)

    @reads()
    async def list_roles(self, organization_id: str) -> list[Role]:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            rows = (await session.execute(roles_sql.select_roles())).scalars()
            return [self._map_role_model_to_role(row) for row in rows.all()]

    @checks_text(refuse={"description": fields.TEXT}, unknown=fields.ROLE, answer=fields.no_role)
    @writes()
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
            # Locked: a concurrent deletion either waits for this update or is seen by it.
            row = (
                await session.execute(
                    roles_sql.select_role(role_name).with_for_update(key_share=True)
                )
            ).scalar_one_or_none()
            if row is None:
                raise RoleNotFoundError(f"Role '{role_name}' not found")
            if description is not None:
                row.description = description
                await session.flush()
            # The record this transaction wrote, taken before the commit: a deletion may follow
            # it at once.
            updated = self._map_role_model_to_role(row)
            await session.commit()
            logger.info(f"Updated role: {role_name}")
            return updated

    @checks_text(unknown=fields.ROLE, answer=fields.no_role)
    @writes()
    async def delete_role(self, role_name: str, organization_id: str) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        if self._is_system_role(role_name):
            raise SystemRoleError(f"Cannot delete system role: {role_name}")
        async with self._session_factory() as session:
            # Locked: of concurrent deletions one deletes, and the others then find no row.
            row = (
                await session.execute(roles_sql.select_role(role_name).with_for_update())
            ).scalar_one_or_none()
            if row is None:
                raise RoleNotFoundError(f"Role '{role_name}' not found")
            for statement in roles_sql.delete_role_rows(row.id):
                await session.execute(statement)
            await session.commit()
            logger.info(f"Deleted role: {role_name}")
            return True
