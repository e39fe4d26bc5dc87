"""An account a user has connected at an outside service, with the scopes it granted.

The credential itself never travels in this record, only a masked preview of it.
"""

import logging
from datetime import datetime
from typing import Any

from pydantic import Field

from korva.core._record import Record

__all__ = ["ThirdPartyIntegration"]

logger = logging.getLogger(__name__)


class ThirdPartyIntegration(Record):
    id: str
    user_id: str
    connector: str = Field(description="Third-party service name")
    user_identifier: str = Field(description="Account identifier in third-party service")
    auth_string_preview: str | None = Field(default=None, description="Masked auth token preview")
    scopes: list[str] = Field(default_factory=list, description="Granted scopes")
    is_selected: bool = Field(
        default=False, description="Whether this is the default integration for this connector"
    )
    is_active: bool = Field(default=True, description="Whether integration is active")
    organization_id: str | None = Field(
        default=None, description="Organization scope for multi-tenancy"
    )
    created_at: datetime | None = Field(default=None, description="Creation timestamp")
    updated_at: datetime | None = Field(default=None, description="Last update timestamp")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")

    def has_scope(self, scope: str) -> bool:
        """Exact membership: outside services' scopes carry no wildcards."""
        return scope in self.scopes
