"""Conversions between rows of the native schema and the core records.

Rows are read only through attribute access, so any object with the named attributes serves as a
row; the table models appear in annotations only. The database stores naive UTC while core records
carry aware UTC: the row-to-record mappers attach UTC here, and nowhere else.
"""

from __future__ import annotations

import json
import logging
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any

from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.organization import Organization
from korva.core.types.user import User

if TYPE_CHECKING:
    from korva.providers.native.models import (
        ExternalIdentityModel,
        OrganizationModel,
        UserModel,
    )

logger = logging.getLogger(__name__)

PROVIDER_TYPE = "postgresql"

_USER_COLUMNS = (
    "email",
    "display_name",
    "username",
    "first_name",
    "last_name",
    "avatar_url",
    "is_active",
    "is_verified",
    "organization_id",
)
_ORG_COLUMNS = ("name", "slug", "description", "is_active", "owner_id")


def _aware_utc(value: datetime | None) -> datetime | None:
    # Naive values from the database are UTC by convention; an already aware value is only
    # normalised, never shifted twice.
    if value is None:
        return None
    if value.tzinfo is None:
        return value.replace(tzinfo=UTC)
    return value.astimezone(UTC)


def _decode_mapping(text: str | None) -> dict[str, Any] | None:
    """Decode a ``*_json`` column into a mapping.

    Returns an empty mapping for null or empty text, and None when the text is corrupt: not JSON
    at all, or JSON that is not an object (which no record could take as a mapping).
    """
    if text is None or text == "":
        return {}
    try:
        value = json.loads(text)
    except json.JSONDecodeError:
        return None
    return value if isinstance(value, dict) else None


def _encode(value: Any) -> str:
    return json.dumps(value)


def map_user_model_to_user(
    user_model: UserModel, include_external_identity: ExternalIdentityModel | None = None
) -> User:
    """Turn a user row (and optionally the identity row it was found through) into a `User`."""
    metadata = _decode_mapping(user_model.metadata_json) or {}
    if include_external_identity is not None:
        metadata["external_id"] = include_external_identity.external_id
        metadata["external_provider_type"] = include_external_identity.provider_type
        metadata["external_provider_id"] = include_external_identity.provider_id
    # The record's standard-role helpers read this to know which provider's role names apply.
    metadata["provider_type"] = PROVIDER_TYPE
    return User(
        id=user_model.id,
        email=user_model.email,
        display_name=user_model.display_name,
        username=user_model.username,
        first_name=user_model.first_name,
        last_name=user_model.last_name,
        avatar_url=user_model.avatar_url,
        is_active=user_model.is_active,
        is_verified=user_model.is_verified,
        organization_id=user_model.organization_id,
        roles=[],
        permissions=[],
        metadata=metadata,
        created_at=_aware_utc(user_model.created_at),
        updated_at=_aware_utc(user_model.updated_at),
        last_login_at=_aware_utc(user_model.last_login_at),
    )


def map_external_identity_model_to_external_identity(
    model: ExternalIdentityModel,
) -> ExternalIdentity:
    """Turn an external identity row into an `ExternalIdentity`."""
    attributes = _decode_mapping(model.attributes_json) or {}
    authenticated_at = model.last_used_at if model.last_used_at is not None else model.linked_at
    return ExternalIdentity(
        provider_type=model.provider_type,
        provider_id=model.provider_id,
        external_id=model.external_id,
        email=model.email,
        username=model.username,
        display_name=model.display_name,
        attributes=attributes,
        authenticated_at=_aware_utc(authenticated_at),  # type: ignore[arg-type]  # linked_at is set
    )


def map_user_data_to_model_dict(
    user_data: UserCreateInput | UserUpdateInput | dict[str, Any],
) -> dict[str, Any]:
    """Column values of a user insert or update; keys absent from the data are left out."""
    if isinstance(user_data, UserCreateInput | UserUpdateInput):
        user_data = user_data.to_dict()
    values: dict[str, Any] = {}
    for key in _USER_COLUMNS:
        if key in user_data:
            values[key] = user_data[key]
    if user_data.get("metadata"):
        values["metadata_json"] = _encode(user_data["metadata"])
    return values


def map_external_identity_to_model_dict(
    external_identity: ExternalIdentity, user_id: str
) -> dict[str, Any]:
    """Column values of a new external identity row linked to `user_id`."""
    return {
        "user_id": user_id,
        "provider_type": external_identity.provider_type,
        "provider_id": external_identity.provider_id,
        "external_id": external_identity.external_id,
        "email": external_identity.email,
        "username": external_identity.username,
        "display_name": external_identity.display_name,
        "attributes_json": (
            _encode(external_identity.attributes) if external_identity.attributes else None
        ),
    }


def map_organization_model_to_organization(model: OrganizationModel) -> Organization:
    """Turn an organization row into an `Organization`."""
    settings = _decode_mapping(model.settings_json)
    if settings is None:
        logger.warning(
            "Corrupted settings_json for organization %s, falling back to empty dict", model.id
        )
        settings = {}
    metadata = _decode_mapping(model.metadata_json)
    if metadata is None:
        logger.warning(
            "Corrupted metadata_json for organization %s, falling back to empty dict", model.id
        )
        metadata = {}
    return Organization(
        id=model.id,
        name=model.name,
        slug=model.slug,
        description=model.description,
        is_active=model.is_active,
        owner_id=model.owner_id,
        settings=settings,
        metadata=metadata,
        created_at=_aware_utc(model.created_at),
        updated_at=_aware_utc(model.updated_at),
    )


def map_org_data_to_model_dict(org_data: dict[str, Any]) -> dict[str, Any]:
    """Column values of an organization insert or update; absent keys are left out."""
    values: dict[str, Any] = {}
    for key in _ORG_COLUMNS:
        if key in org_data:
            values[key] = org_data[key]
    if org_data.get("settings"):
        values["settings_json"] = _encode(org_data["settings"])
    if org_data.get("metadata"):
        values["metadata_json"] = _encode(org_data["metadata"])
    return values
