"""Version modules written by the migration tests."""

from __future__ import annotations

TABLE_VERSION = """
from sqlalchemy import Column, Integer
from korva.providers.native.migrations import BaseMigration


class {cls}(BaseMigration):
    version = {version}
    description = "table t{version}"

    def upgrade(self, ops, inspector):
        if not self._table_exists(inspector, "t{version}"):
            ops.create_table("t{version}", Column("id", Integer, primary_key=True))
        if {fail_up}:
            raise RuntimeError("upgrade {version} broke")

    def downgrade(self, ops, inspector):
        if self._table_exists(inspector, "t{version}"):
            ops.drop_table("t{version}")
        if {fail_down}:
            raise RuntimeError("downgrade {version} broke")

    def get_downgrade_warnings(self):
        return {warnings!r}
"""


def table_version(
    version: int,
    *,
    cls: str | None = None,
    fail_up: bool = False,
    fail_down: bool = False,
    warnings: list[str] | None = None,
) -> str:
    """Source of a version module whose migration creates (drops) table t<version>."""
    return TABLE_VERSION.format(
        cls=cls or f"V{version:03d}Table",
        version=version,
        fail_up=fail_up,
        fail_down=fail_down,
        warnings=warnings or [],
    )
