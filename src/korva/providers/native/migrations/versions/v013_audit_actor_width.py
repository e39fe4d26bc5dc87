"""Version 13: room in the audit trail for every actor the integrations name.

A denial by an organization or platform API key names its actor "api_key:" followed by the key's
36-character identifier: 44 characters, which the 36-character `user_id` column refused, so
those events never reached the table.
"""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import String
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration, _schema

_WIDE = 255
_NARROW = 36


def _user_id_length(inspector: Inspector) -> int | None:
    for column in inspector.get_columns("audit_events", schema=_schema()):
        if column["name"] == "user_id":
            return getattr(column["type"], "length", None)
    return None


class V013AuditActorWidth(BaseMigration):
    version = 13
    description = "Widen audit_events.user_id to hold API key actors"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._column_exists(inspector, "audit_events", "user_id"):
            return
        length = _user_id_length(inspector)
        if length is not None and length < _WIDE:
            ops.alter_column(
                "audit_events",
                "user_id",
                type_=String(_WIDE),
                existing_type=String(length),
                existing_nullable=True,
            )

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._column_exists(inspector, "audit_events", "user_id"):
            return
        length = _user_id_length(inspector)
        if length is None or length > _NARROW:
            ops.alter_column(
                "audit_events",
                "user_id",
                type_=String(_NARROW),
                existing_type=String(length or _WIDE),
                existing_nullable=True,
                postgresql_using=f"left(user_id, {_NARROW})",
            )

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: audit_events.user_id will be narrowed to 36 characters.",
            "Actors longer than that (API key actors such as 'api_key:<id>') will be cut short.",
        ]
