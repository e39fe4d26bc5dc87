"""The user store's fields as its writes take them, and what its operations answer for a user or
role named by text that no row can hold (see `checks_text`).

Each answer is the one the operation gives for a user or role that does not exist, after the
refusals the operation makes before its look-up.
"""

from __future__ import annotations

from collections.abc import Callable, Coroutine, Mapping
from typing import Any, NoReturn

from korva.core.exceptions import ConfigurationError, RoleNotFoundError, UserNotFoundError
from korva.providers.native.mixins._sql import JSON, TEXT, shown, under, unfit_reason
from korva.providers.native.mixins._user_creation import check_password_policy
from korva.providers.native.models import ExternalIdentityModel, RoleModel, UserModel

# The text fields of a user's creation or update record, with the column each is kept in.
USER_FIELDS: dict[str, Any] = {
    "email": UserModel.email,
    "username": UserModel.username,
    "display_name": UserModel.display_name,
    "first_name": UserModel.first_name,
    "last_name": UserModel.last_name,
    "avatar_url": UserModel.avatar_url,
    "metadata": JSON,
}

# The fields of an outside identity that a link row keeps.
IDENTITY_FIELDS: dict[str, Any] = {
    "provider_type": ExternalIdentityModel.provider_type,
    "provider_id": ExternalIdentityModel.provider_id,
    "external_id": ExternalIdentityModel.external_id,
    "email": ExternalIdentityModel.email,
    "username": ExternalIdentityModel.username,
    "display_name": ExternalIdentityModel.display_name,
    "attributes": JSON,
}

# A user of an organization, named by the operation's arguments.
USER_KEYS: dict[str, Any] = {
    "user_id": UserModel.id,
    "organization_id": UserModel.organization_id,
}

# A creation's metadata and outside identity, and the roles it asks for.
CREATION: dict[str, Any] = under("user_data", {"metadata": JSON}) | under(
    "user_data.external_identity", IDENTITY_FIELDS
)
ROLES: dict[str, Any] = {"user_data.roles": RoleModel.name}

# The identity link of a user, named by its provider.
LINK_KEYS: dict[str, Any] = {
    **USER_KEYS,
    "provider_type": ExternalIdentityModel.provider_type,
    "provider_id": ExternalIdentityModel.provider_id,
}

# A role given to or taken from a user of an organization; a role by name.
ROLE_CHANGE: dict[str, Any] = {**USER_KEYS, "role": RoleModel.name}
ROLE: dict[str, Any] = {"role_name": RoleModel.name}
ROLE_FIELDS: dict[str, Any] = {"name": RoleModel.name, "description": TEXT}

_LOCAL_AUTH_DISABLED = "Local authentication is not enabled"


def no_user_in_organization(_: Any, arguments: Mapping[str, Any], __: str) -> NoReturn:
    user_id = arguments["user_id"]
    raise UserNotFoundError(
        f"User {user_id} not found in organization {arguments['organization_id']}",
        user_id=user_id,
    )


def no_user_for_password(provider: Any, arguments: Mapping[str, Any], __: str) -> NoReturn:
    """A password set, change or reset for a user that cannot exist: local authentication off
    and the password policy are refused first, as for any unknown user."""
    if not provider.config.enable_auth_hosting:
        raise ConfigurationError(_LOCAL_AUTH_DISABLED)
    password = arguments.get("new_password", arguments.get("password"))
    check_password_policy(password)
    user_id = arguments["user_id"]
    raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)


def no_role(_: Any, arguments: Mapping[str, Any], __: str) -> NoReturn:
    raise RoleNotFoundError(f"Role '{arguments['role_name']}' not found")


def no_requested_role(_: Any, arguments: Mapping[str, Any], __: str) -> NoReturn:
    """A creation asking for a role that cannot exist, named as the missing role."""
    roles = arguments["user_data"].roles
    name = next(role for role in roles if unfit_reason(role, RoleModel.name) is not None)
    raise RoleNotFoundError(
        f"Role '{shown(name)}' not found in database", details={"role": shown(name)}
    )


def no_role_change(operation: str) -> Callable[..., Coroutine[Any, Any, NoReturn]]:
    """The answer of a role assignment or removal (``operation``) naming a user or role that
    cannot exist: the caller's right is checked first, as for any unknown target."""

    async def answer(provider: Any, arguments: Mapping[str, Any], path: str) -> NoReturn:
        user_id, organization_id, role = (
            arguments["user_id"],
            arguments["organization_id"],
            arguments["role"],
        )
        await provider._check_role_operation_permission(
            caller_id=arguments["caller_id"],
            target_user_id=user_id,
            organization_id=organization_id,
            operation=operation,
            role=role,
        )
        # The target is looked up before the role, as the operation does.
        if path == "role" and await provider.get_user_by_id(user_id, organization_id):
            raise RoleNotFoundError(f"Role not found in database: {role}", details={"role": role})
        raise UserNotFoundError(
            f"User {user_id} not found in organization {organization_id}", user_id=user_id
        )

    return answer
