"""Stored password credentials, as metadata only: never the password or its hash."""

from __future__ import annotations

from datetime import datetime

from pydantic import Field

from korva.core._record import Record


class UserCredentials(Record):
    """Which login identifier belongs to which user, and its state."""

    id: str = Field(description="Unique identifier")
    user_id: str = Field(description="User ID")
    identifier: str = Field(description="Login identifier")
    organization_id: str | None = Field(default=None, description="Organization scope")
    is_active: bool = Field(default=True, description="Whether credentials are active")
    created_at: datetime | None = Field(default=None, description="Creation timestamp")
    updated_at: datetime | None = Field(default=None, description="Last update timestamp")
    last_used_at: datetime | None = Field(default=None, description="Last usage timestamp")
