"""Validated inputs for user and organization operations and for sign-in."""

from __future__ import annotations

from typing import Any

from pydantic import ConfigDict, EmailStr, Field, model_validator

from korva.core._record import Record
from korva.core.types.auth import ExternalIdentity

_DESC_ADDITIONAL_METADATA = "Additional metadata"

_SLUG_PATTERN = r"^[a-z0-9][a-z0-9-]*$"


class UserCreateInput(Record):
    """Input for creating a user; every field is optional."""

    email: EmailStr | None = Field(default=None, description="User's email address")
    username: str | None = Field(default=None, description="User's username")
    display_name: str | None = Field(default=None, description="User's display name")
    first_name: str | None = Field(default=None, description="User's first name")
    last_name: str | None = Field(default=None, description="User's last name")
    avatar_url: str | None = Field(default=None, description="URL to user's avatar image")
    is_active: bool = Field(default=True, description="Whether the user account is active")
    is_verified: bool = Field(default=False, description="Whether the user's email is verified")
    organization_id: str | None = Field(
        default=None, description="Organization the user belongs to"
    )
    roles: list[str] = Field(default_factory=list, description="Initial roles to assign")
    metadata: dict[str, Any] = Field(default_factory=dict, description=_DESC_ADDITIONAL_METADATA)
    external_identity: ExternalIdentity | None = Field(
        default=None,
        exclude=True,
        description="Optional external identity to link to the user at creation time",
    )

    def to_dict(self) -> dict[str, Any]:
        """The creation dictionary; "roles" and "metadata" are always present."""
        data = self.model_dump(exclude_none=True)
        if not data.get("roles"):
            data["roles"] = []
        if not data.get("metadata"):
            data["metadata"] = {}
        if self.external_identity is not None:
            # The provider links the identity object itself, so hand it over as is.
            data["external_identity"] = self.external_identity
        return data


class UserUpdateInput(Record):
    """Partial update of a user; None leaves a value unchanged."""

    email: EmailStr | None = Field(default=None, description="New email address")
    username: str | None = Field(default=None, description="New username")
    display_name: str | None = Field(default=None, description="New display name")
    first_name: str | None = Field(default=None, description="New first name")
    last_name: str | None = Field(default=None, description="New last name")
    avatar_url: str | None = Field(default=None, description="New avatar URL")
    is_active: bool | None = Field(default=None, description="New active status")
    is_verified: bool | None = Field(default=None, description="New verified status")
    metadata: dict[str, Any] | None = Field(default=None, description="New metadata")

    def to_dict(self) -> dict[str, Any]:
        """Only the fields that hold a value."""
        return self.model_dump(exclude_none=True)


class PasswordCredentials(Record):
    """Credentials for password sign-in: an e-mail address or a username, and a password."""

    # A rejected sign-in must not echo the password back in the error text.
    model_config = ConfigDict(hide_input_in_errors=True)

    email: EmailStr | None = Field(default=None, description="User's email address")
    username: str | None = Field(default=None, description="User's username")
    password: str = Field(repr=False, description="User's password")

    @model_validator(mode="after")
    def validate_identifier(self) -> PasswordCredentials:
        if not self.email and not self.username:
            raise ValueError("Either email or username must be provided")
        return self

    def to_dict(self) -> dict[str, Any]:
        """The password and whichever identifiers are set."""
        data: dict[str, Any] = {"password": self.password}
        if self.email:
            data["email"] = self.email
        if self.username:
            data["username"] = self.username
        return data


class TokenCredentials(Record):
    """Credentials for sign-in with an access token already issued."""

    model_config = ConfigDict(hide_input_in_errors=True)

    access_token: str = Field(repr=False, description="The access token")
    refresh_token: str | None = Field(
        default=None, repr=False, description="Optional refresh token"
    )

    def to_dict(self) -> dict[str, Any]:
        """The access token and, when set, the refresh token."""
        data: dict[str, Any] = {"access_token": self.access_token}
        if self.refresh_token:
            data["refresh_token"] = self.refresh_token
        return data


Credentials = PasswordCredentials | TokenCredentials


class OrganizationCreateInput(Record):
    """Input for creating an organization."""

    name: str = Field(min_length=1, max_length=255, description="Organization name")
    slug: str | None = Field(
        default=None,
        max_length=100,
        pattern=_SLUG_PATTERN,
        description="URL-friendly identifier (auto-generated from name if omitted)",
    )
    description: str | None = Field(
        default=None, max_length=2000, description="Organization description"
    )
    is_active: bool = Field(default=True, description="Whether the organization is active")
    owner_id: str | None = Field(default=None, max_length=36, description="Owner user ID")
    settings: dict[str, Any] = Field(default_factory=dict, description="Organization settings")
    metadata: dict[str, Any] = Field(default_factory=dict, description=_DESC_ADDITIONAL_METADATA)

    def to_dict(self) -> dict[str, Any]:
        """The creation dictionary; "settings" and "metadata" are always present."""
        data = self.model_dump(exclude_none=True)
        data.setdefault("settings", {})
        data.setdefault("metadata", {})
        return data


class OrganizationUpdateInput(Record):
    """Partial update of an organization; None leaves a value unchanged."""

    name: str | None = Field(
        default=None, min_length=1, max_length=255, description="Organization name"
    )
    slug: str | None = Field(
        default=None, max_length=100, pattern=_SLUG_PATTERN, description="URL-friendly identifier"
    )
    description: str | None = Field(
        default=None, max_length=2000, description="Organization description"
    )
    is_active: bool | None = Field(default=None, description="Whether the organization is active")
    owner_id: str | None = Field(default=None, max_length=36, description="Owner user ID")
    settings: dict[str, Any] | None = Field(default=None, description="Organization settings")
    metadata: dict[str, Any] | None = Field(default=None, description=_DESC_ADDITIONAL_METADATA)

    def to_dict(self) -> dict[str, Any]:
        """Only the fields that hold a value."""
        return self.model_dump(exclude_none=True)
