"""Permission record of role-based access control."""

from __future__ import annotations

from datetime import datetime
from typing import Any

from pydantic import Field

from korva.core._record import Record


class Permission(Record):
    """An action on a resource, named "resource:action"."""

    id: str = Field(description="Unique identifier")
    name: str = Field(description="Permission name")
    display_name: str | None = Field(default=None, description="Display name")
    description: str | None = Field(default=None, description="Description")
    resource: str | None = Field(default=None, description="Resource type")
    action: str | None = Field(default=None, description="Action type")
    is_system: bool = Field(default=False, description="Whether system-defined")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")
    created_at: datetime | None = Field(default=None, description="Creation timestamp")

    @classmethod
    def from_name(cls, name: str, description: str | None = None) -> Permission:
        """Build a permission from its name; the name is also its identifier."""
        resource: str | None = None
        action: str | None = None
        if ":" in name:
            resource, action = name.split(":", 1)
        return cls(id=name, name=name, description=description, resource=resource, action=action)
