"""Records of the SSO partner registry: partners that push users in by IdP-initiated sign-on."""

import logging
from datetime import datetime
from enum import StrEnum
from typing import Any, ClassVar, Optional

from pydantic import ConfigDict, Field

from korva.core._record import Record

__all__ = [
    "CLEAR_PARTNER_FIELD",
    "SSOMode",
    "SSOUserProvisioning",
    "SSOPartner",
    "SSOPartnerCreate",
    "SSOPartnerUpdate",
    "PartnerRegistrationResult",
]

logger = logging.getLogger(__name__)


class SSOMode(StrEnum):
    """Single sign-on flows a partner takes part in."""

    IDP_INITIATED = "idp_initiated"
    SP_INITIATED = "sp_initiated"
    BOTH = "both"


class SSOUserProvisioning(StrEnum):
    """How users come into being for a partner."""

    JIT = "jit"
    PRE_PROVISIONED = "pre_provisioned"
    DISABLED = "disabled"


class _ClearSentinelType:
    """Marker asking an update to set a nullable allowlist back to none (no restriction).

    There is one instance; copying and pickling give it back. It has no JSON form, so a request
    body cannot produce it.
    """

    _instance: ClassVar[Optional["_ClearSentinelType"]] = None

    def __new__(cls) -> "_ClearSentinelType":
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "CLEAR_PARTNER_FIELD"

    def __reduce__(self) -> tuple[type["_ClearSentinelType"], tuple[()]]:
        return (_ClearSentinelType, ())


CLEAR_PARTNER_FIELD = _ClearSentinelType()

_NULLABLE_ALLOWLIST_DESC = (
    "Replace allowlist; CLEAR_PARTNER_FIELD to set NULL; None to leave unchanged"
)

# The partner name column holds 255 characters.
_NAME_MAX = 255


class SSOPartner(Record):
    """A registered partner. The consumer secret is never part of it."""

    id: str
    org_id: str | None = None
    partner_name: str
    consumer_key: str
    allowed_origins: list[str] = Field(default_factory=list)
    sso_mode: SSOMode = SSOMode.IDP_INITIATED
    user_provisioning: SSOUserProvisioning = SSOUserProvisioning.JIT
    metadata: dict[str, Any] = Field(default_factory=dict)
    allowed_email_domains: list[str] | None = None
    allowed_source_ips: list[str] | None = None
    max_users: int | None = None
    allowed_roles: list[str] | None = None
    is_active: bool = True
    created_at: datetime | None = None
    updated_at: datetime | None = None


class SSOPartnerCreate(Record):
    """Input for registering a partner; the registry assigns identifiers, key and times."""

    org_id: str | None = None
    partner_name: str = Field(max_length=_NAME_MAX)
    allowed_origins: list[str] = Field(default_factory=list)
    sso_mode: SSOMode = SSOMode.IDP_INITIATED
    user_provisioning: SSOUserProvisioning = SSOUserProvisioning.JIT
    metadata: dict[str, Any] | None = None
    allowed_email_domains: list[str] | None = None
    allowed_source_ips: list[str] | None = None
    max_users: int | None = Field(default=None, ge=0)
    allowed_roles: list[str] | None = None


class SSOPartnerUpdate(Record):
    """A partial update: none leaves a field unchanged; CLEAR_PARTNER_FIELD clears an allowlist."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    partner_name: str | None = Field(default=None, max_length=_NAME_MAX)
    allowed_origins: list[str] | None = None
    sso_mode: SSOMode | None = None
    user_provisioning: SSOUserProvisioning | None = None
    metadata: dict[str, Any] | None = None
    allowed_email_domains: list[str] | _ClearSentinelType | None = Field(
        default=None, description=_NULLABLE_ALLOWLIST_DESC
    )
    allowed_source_ips: list[str] | _ClearSentinelType | None = Field(
        default=None, description=_NULLABLE_ALLOWLIST_DESC
    )
    max_users: int | None = Field(default=None, ge=0)
    allowed_roles: list[str] | _ClearSentinelType | None = Field(
        default=None, description=_NULLABLE_ALLOWLIST_DESC
    )


class PartnerRegistrationResult(Record):
    """Result of a registration or a secret rotation; the only place the secret is shown.

    The secret is kept out of repr and str.
    """

    partner: SSOPartner
    consumer_key: str
    consumer_secret: str = Field(repr=False)
