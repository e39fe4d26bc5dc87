"""Multi-factor authentication vocabulary: methods and enrollments."""

from __future__ import annotations

from datetime import datetime
from enum import Enum
from typing import Any

from pydantic import Field

from korva.core._record import Record


class MFAMethod(str, Enum):  # noqa: UP042 - members format as qualified names
    """Kinds of second factor."""

    TOTP = "totp"
    SMS = "sms"
    EMAIL = "email"
    WEBAUTHN = "webauthn"
    BACKUP_CODES = "backup_codes"


class MFAEnrollment(Record):
    """One user's enrollment in one MFA method. The secret is kept out of repr and str."""

    id: str = Field(description="Unique identifier")
    user_id: str = Field(description="User ID")
    method: MFAMethod = Field(description="MFA method type")
    is_verified: bool = Field(default=False, description="Whether verified")
    is_primary: bool = Field(default=False, description="Whether primary method")
    secret: str | None = Field(default=None, repr=False, description="TOTP secret")
    phone_number: str | None = Field(default=None, description="SMS phone number")
    email: str | None = Field(default=None, description="Email address")
    backup_codes_remaining: int | None = Field(default=None, description="Remaining backup codes")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")
    created_at: datetime | None = Field(default=None, description="Creation timestamp")
    verified_at: datetime | None = Field(default=None, description="Verification timestamp")
    last_used_at: datetime | None = Field(default=None, description="Last usage timestamp")
