"""Creating users in the native store: the creation record's username, the password policy and
hashing, and the store's exceptions for a creation (or an update) that the database refused."""

from __future__ import annotations

import uuid
from datetime import datetime
from typing import TYPE_CHECKING, Any

from korva.core.exceptions import (
    ConfigurationError,
    InvalidCredentialsError,
    KORVAError,
    OrganizationNotFoundError,
    UserAlreadyExistsError,
)
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserCreateInput
from korva.providers.native._db_errors import (
    FOREIGN_KEY_VIOLATION,
    UNIQUE_VIOLATION,
    constraint_violation,
    is_violation,
)
from korva.providers.native.utils import (
    PasswordValidationError,
    detect_password_hash_algorithm,
    get_password_hash,
    validate_password,
)

if TYPE_CHECKING:
    from sqlalchemy.exc import IntegrityError

    from korva.core.crypto_config import PasswordHashAlgorithm
    from korva.core.types.user import User

# Unique constraints on users' e-mail and username: the schema's names, and the names that
# databases built by other means give them (a column-level UNIQUE, an older global constraint).
EMAIL_CONSTRAINTS = frozenset({"uq_users_email_org", "uq_users_email", "users_email_key"})
USERNAME_CONSTRAINTS = frozenset(
    {"uq_users_username_org", "uq_users_username", "users_username_key"}
)


class MissingOrganizationError(ConfigurationError, OrganizationNotFoundError):
    """A user created into an organization that does not exist.

    Still the `ConfigurationError` (message and code) that callers of the store have caught, and
    also an `OrganizationNotFoundError`, which is how the gateway answers it.
    """

    def __init__(self, organization_id: str, config: Any = None) -> None:
        KORVAError.__init__(
            self,
            f"Organization '{organization_id}' does not exist. "
            + _missing_organization_advice(organization_id, config),
            error_code="configuration_error",
            details={"organization_id": organization_id},
        )


def _missing_organization_advice(organization_id: str, config: Any) -> str:
    # Point at a setting only where changing it would help.
    if config is None or not getattr(config, "auto_create_default_org", False):
        return "Create the organization first or use auto_create_default_org=True."
    if organization_id == getattr(config, "default_org_id", None) and not getattr(
        config, "auto_create_tables", True
    ):
        return (
            "Create the organization first: with auto_create_tables=False the provider does not "
            "create it on start-up."
        )
    return "Create the organization first."


def _is_missing_organization(sqlstate: str, constraint_name: str | None) -> bool:
    # The only foreign key a new user row can break is the one to its organization; the other
    # rows of the creation reference the user inserted in the same transaction.
    return sqlstate == FOREIGN_KEY_VIOLATION and (
        constraint_name is None or "organization" in constraint_name
    )


def taken_value(error: IntegrityError, values: dict[str, Any]) -> UserAlreadyExistsError | None:
    """The refusal of an e-mail or username (given in `values`) that another user of the
    organization has, for an integrity error of a user's insert or update; None for any other
    violation. The constraint decides, not the words of the error text."""
    if is_violation(error, UNIQUE_VIOLATION, *EMAIL_CONSTRAINTS):
        return UserAlreadyExistsError(f"User with email {values.get('email')} already exists")
    if is_violation(error, UNIQUE_VIOLATION, *USERNAME_CONSTRAINTS):
        return UserAlreadyExistsError(f"User with username {values.get('username')} already exists")
    return None


def raise_creation_conflict(
    error: IntegrityError,
    user_dict: dict[str, Any],
    organization_id: str,
    *,
    config: Any = None,
) -> None:
    """Raise the store's exception for an integrity error of user creation (`config`, the
    provider's settings, tailors the advice for a missing organization)."""
    found = constraint_violation(error)
    sqlstate, constraint_name = found if found is not None else ("", None)
    if _is_missing_organization(sqlstate, constraint_name):
        raise MissingOrganizationError(organization_id, config) from error
    taken = taken_value(error, user_dict)
    if taken is not None:
        raise taken from error
    raise UserAlreadyExistsError("User already exists") from error


def generate_username_if_missing(user_dict: dict[str, Any]) -> None:
    """Give the creation dictionary a username when it has none (changes it in place)."""
    if user_dict.get("username"):
        return
    suffix = str(uuid.uuid4())[:8]
    email = user_dict.get("email")
    if email:
        user_dict["username"] = f"{email.split('@', 1)[0]}_{suffix}"
    else:
        user_dict["username"] = f"user_{suffix}"


def hash_password(password: str) -> tuple[str, PasswordHashAlgorithm]:
    """A new hash of the password and the algorithm it names (slow: run it in a worker thread)."""
    hashed = get_password_hash(password)
    return hashed, detect_password_hash_algorithm(hashed)


def check_password_policy(password: str) -> None:
    """Apply the password policy; a refusal becomes InvalidCredentialsError."""
    try:
        validate_password(password)
    except PasswordValidationError as exc:
        raise InvalidCredentialsError(str(exc)) from exc


def identity_changes(external_identity: ExternalIdentity, user: User) -> dict[str, Any]:
    """The e-mail and display name that an outside identity brings anew to its linked user."""
    changes: dict[str, Any] = {}
    if external_identity.email and external_identity.email != user.email:
        changes["email"] = external_identity.email
    if external_identity.display_name and external_identity.display_name != user.display_name:
        changes["display_name"] = external_identity.display_name
    return changes


def just_in_time_input(external_identity: ExternalIdentity, now: datetime) -> UserCreateInput:
    """The creation input of a user made on the first sign-in of an outside identity."""
    return UserCreateInput(
        email=external_identity.email,
        display_name=external_identity.display_name,
        username=external_identity.username,
        first_name=external_identity.first_name,
        last_name=external_identity.last_name,
        is_verified=True,
        metadata={
            "created_via_jit": True,
            "first_login_at": now.isoformat(),
            "external_provider_type": external_identity.provider_type,
        },
        external_identity=external_identity,
    )
