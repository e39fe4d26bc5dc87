"""Records around sign-in: methods, external identities, tokens and sessions."""

from __future__ import annotations

from datetime import datetime, timezone
from enum import Enum
from typing import Any, TypedDict

from pydantic import Field

from korva.core._record import Record


class AuthMethod(str, Enum):  # noqa: UP042 - members format as qualified names
    """Ways to authenticate."""

    PASSWORD = "password"
    LDAP = "ldap"
    SAML = "saml"
    OAUTH2 = "oauth2"
    API_KEY = "api_key"
    TOKEN = "token"
    MFA = "mfa"


class ExternalIdentity(Record):
    """The identity an authentication provider asserts for a person."""

    provider_type: str = Field(description="Type of authentication provider")
    provider_id: str = Field(description="Unique identifier for the provider")
    external_id: str = Field(description="User's ID in the external system")
    email: str | None = Field(default=None, description="User's email")
    username: str | None = Field(default=None, description="User's username")
    display_name: str | None = Field(default=None, description="User's display name")
    first_name: str | None = Field(default=None, description="User's first name")
    last_name: str | None = Field(default=None, description="User's last name")
    groups: list[str] = Field(default_factory=list, description="Groups in external system")
    attributes: dict[str, Any] = Field(default_factory=dict, description="Additional attributes")
    authenticated_at: datetime = Field(
        default_factory=lambda: datetime.now(timezone.utc),  # noqa: UP017
        description="Authentication timestamp",
    )


class AuthToken(Record):
    """Tokens issued for a session. The token texts are kept out of repr and str."""

    access_token: str = Field(repr=False, description="The access token")
    token_type: str = Field(default="Bearer", description="Token type")
    expires_at: datetime | None = Field(default=None, description="Access token expiration")
    refresh_token: str | None = Field(default=None, repr=False, description="Refresh token")
    refresh_expires_at: datetime | None = Field(
        default=None, description="Refresh token expiration"
    )
    scope: str | None = Field(default=None, description="Token scope")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")

    @property
    def is_expired(self) -> bool:
        """Whether now is strictly later than `expires_at`; a naive expiry is read as UTC."""
        if self.expires_at is None:
            return False
        expires_at = self.expires_at
        if expires_at.tzinfo is None or expires_at.utcoffset() is None:
            # The database stores naive UTC.
            expires_at = expires_at.replace(tzinfo=timezone.utc)  # noqa: UP017
        return datetime.now(timezone.utc) > expires_at  # noqa: UP017


class SessionInfo(TypedDict):
    """Summary of one active session."""

    id: str
    created_at: datetime
    expires_at: datetime
