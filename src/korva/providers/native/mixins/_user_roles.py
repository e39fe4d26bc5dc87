"""Roles and permissions of the native user store: the role record and the statements that read
and change roles, their assignments and the permissions they carry."""

from __future__ import annotations

from datetime import UTC
from typing import TYPE_CHECKING, Any

from sqlalchemy import Delete, Select, and_, delete, select
from sqlalchemy.dialects.postgresql import insert as pg_insert
from sqlalchemy.sql.dml import ReturningInsert

from korva.core.exceptions import PermissionDeniedError
from korva.core.types.role import Role
from korva.providers.native.models import (
    PermissionModel,
    RoleModel,
    RolePermissionModel,
    UserPermissionModel,
    UserRoleModel,
)

if TYPE_CHECKING:
    from korva.core.types.user import User


def is_standard_role(role_name: str) -> bool:
    """Whether the name is one of the standard (system) roles."""
    from korva.core.roles import StandardRole

    return role_name in [member.value for member in StandardRole]


def title_display_name(name: str) -> str:
    return name.replace("_", " ").title()


def role_from_row(role_model: RoleModel, is_system: bool) -> Role:
    """The record of a stored role (roles are global: no organization, no permissions listed)."""
    return Role(
        id=role_model.id,
        name=role_model.name,
        display_name=title_display_name(role_model.name),
        description=role_model.description,
        permissions=[],
        is_system=is_system,
        organization_id=None,
        metadata={},
        created_at=(
            role_model.created_at.replace(tzinfo=UTC)
            if role_model.created_at is not None and role_model.created_at.tzinfo is None
            else role_model.created_at
        ),
        updated_at=None,
    )


def may_change_roles(caller: User, organization_id: str, role: str | None) -> bool:
    """Platform administrators may change any role; administrators of the organization any
    role of it but platform administration itself (no escalation)."""
    from korva.core.roles.standard import StandardRole

    if caller.has_standard_role(StandardRole.PLATFORM_ADMIN):
        return True
    return (
        caller.has_standard_role(StandardRole.ORG_ADMIN)
        and caller.organization_id == organization_id
        and role != StandardRole.PLATFORM_ADMIN.value
    )


def role_change_refused(
    caller_id: str, target_user_id: str, organization_id: str, operation: str
) -> PermissionDeniedError:
    return PermissionDeniedError(
        f"User {caller_id} does not have permission to {operation} roles",
        permission=f"roles:{operation}",
        details={
            "caller_id": caller_id,
            "target_user_id": target_user_id,
            "organization_id": organization_id,
        },
    )


# -- statements ------------------------------------------------------------------------------


def select_role(name: str) -> Select[RoleModel]:
    return select(RoleModel).where(RoleModel.name == name)


def select_roles() -> Select[RoleModel]:
    """Every role, by name."""
    return select(RoleModel).order_by(RoleModel.name)


def select_user_role_names(user_id: str) -> Select[Any]:
    """The names of the roles assigned to the user."""
    return (
        select(RoleModel.name)
        .join(UserRoleModel, RoleModel.id == UserRoleModel.role_id)
        .where(UserRoleModel.user_id == user_id)
    )


def insert_assignment(user_id: str, role_id: Any) -> ReturningInsert[Any]:
    """Assign the role unless the user holds it: returns the user's id when a row was added, no
    row when one was there, committed whenever (a concurrent assignment included)."""
    return (
        pg_insert(UserRoleModel)
        .values(user_id=user_id, role_id=role_id)
        .on_conflict_do_nothing(index_elements=[UserRoleModel.user_id, UserRoleModel.role_id])
        .returning(UserRoleModel.user_id)
    )


def delete_assignment(user_id: str, role_id: Any) -> Delete:
    return delete(UserRoleModel).where(
        and_(UserRoleModel.user_id == user_id, UserRoleModel.role_id == role_id)
    )


def select_permissions_through_roles(user_id: str) -> Select[Any]:
    """The names of the permissions that the user's roles carry."""
    return (
        select(PermissionModel.name)
        .join(RolePermissionModel, PermissionModel.id == RolePermissionModel.permission_id)
        .join(UserRoleModel, RolePermissionModel.role_id == UserRoleModel.role_id)
        .where(UserRoleModel.user_id == user_id)
    )


def select_direct_permissions(user_id: str) -> Select[Any]:
    """The names of the permissions granted to the user directly."""
    return (
        select(PermissionModel.name)
        .join(UserPermissionModel, PermissionModel.id == UserPermissionModel.permission_id)
        .where(UserPermissionModel.user_id == user_id)
    )


def delete_role_rows(role_id: Any) -> tuple[Delete, Delete, Delete]:
    """Deleting a role: its assignments, its permission grants, then the role itself."""
    return (
        delete(UserRoleModel).where(UserRoleModel.role_id == role_id),
        delete(RolePermissionModel).where(RolePermissionModel.role_id == role_id),
        delete(RoleModel).where(RoleModel.id == role_id),
    )
