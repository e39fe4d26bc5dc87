"""Version 10: drop the foreign key of ``sso_partners.org_id``; the partner registry checks the
organization itself, which may live outside this schema."""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations import KORVA_SCHEMA
from korva.providers.native.migrations.base import BaseMigration

_RESTORED_FK = "fk_sso_partners_org_id"


class V010DropSSOPartnerOrgFk(BaseMigration):
    version = 10
    description = "Drop sso_partners.org_id foreign key (validation moves to application layer)"

    _TABLE = "sso_partners"
    _COLUMN = "org_id"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, self._TABLE):
            return
        # Version 7's key was unnamed, so the database named it: find keys by their columns.
        for fk in inspector.get_foreign_keys(self._TABLE, schema=KORVA_SCHEMA):
            if self._COLUMN not in (fk.get("constrained_columns") or []):
                continue
            name = fk.get("name")
            if not name:
                continue
            ops.drop_constraint(name, self._TABLE, type_="foreignkey")

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, self._TABLE):
            return
        names = {
            fk.get("name") for fk in inspector.get_foreign_keys(self._TABLE, schema=KORVA_SCHEMA)
        }
        if _RESTORED_FK in names:
            return
        ops.create_foreign_key(
            _RESTORED_FK, self._TABLE, "organizations", [self._COLUMN], ["id"], ondelete="CASCADE"
        )

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: Recreating the sso_partners.org_id FK will FAIL if any partner references "
            "an org_id that does not exist in the korva organizations table (e.g. when using an "
            "external OrganizationProvider). Reconcile or delete orphaned partners before "
            "downgrading."
        ]
