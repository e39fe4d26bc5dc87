"""The contract every schema version fulfils, with existence checks on the live schema."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector


def _schema() -> str:
    # Read at call time: the package root loads this module before the runner defines the name.
    from korva.providers.native import migrations

    return migrations.KORVA_SCHEMA


class BaseMigration(ABC):
    """One schema version. Subclasses assign ``version`` and ``description`` as class constants;
    a subclass without ``version`` is not a migration and discovery passes over it."""

    version: int
    description: str
    # False runs each statement of the version in a transaction of its own, so that a lock a
    # step takes (an index build's on its table) lasts only that step. A version stopped
    # halfway then keeps the steps done: each must be guarded so that the version runs again,
    # and ``leftovers`` names them, so that a rollback can undo them too.
    atomic: bool = True

    @abstractmethod
    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        """Apply the version; every step is guarded so that it can run again."""

    @abstractmethod
    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        """Revert the version (may destroy data); guarded like the upgrade."""

    def pre_upgrade_check(self, inspector: Inspector) -> bool:
        """Pre-flight hook: false makes the runner skip the version without recording it."""
        return True

    def leftovers(self, inspector: Inspector) -> list[str]:
        """For a version that is not atomic: the objects of it that are in the database, which
        while it is not recorded are what an upgrade stopped halfway left. An atomic version
        leaves nothing when stopped: none."""
        return []

    def missing(self, inspector: Inspector) -> list[str]:
        """For a version that is not atomic, while it is recorded: the objects of it that are
        not in the database (a rollback stopped halfway dropped them), which its upgrade, guarded,
        builds again. None by default. A later version that removes one of them must leave it
        out of this list."""
        return []

    def get_downgrade_warnings(self) -> list[str]:
        """The data the downgrade loses, in the order to show."""
        return []

    def _table_exists(self, inspector: Inspector, table_name: str) -> bool:
        return table_name in inspector.get_table_names(schema=_schema())

    def _column_exists(self, inspector: Inspector, table_name: str, column_name: str) -> bool:
        if not self._table_exists(inspector, table_name):
            return False
        names = [c["name"] for c in inspector.get_columns(table_name, schema=_schema())]
        return column_name in names

    def _index_exists(self, inspector: Inspector, table_name: str, index_name: str) -> bool:
        if not self._table_exists(inspector, table_name):
            return False
        names = [i["name"] for i in inspector.get_indexes(table_name, schema=_schema())]
        return index_name in names

    def _constraint_exists(
        self, inspector: Inspector, table_name: str, constraint_name: str
    ) -> bool:
        """Unique constraints only: a foreign key, check or primary key of the name is not seen."""
        if not self._table_exists(inspector, table_name):
            return False
        for constraint in inspector.get_unique_constraints(table_name, schema=_schema()):
            if constraint["name"] == constraint_name:
                return True
        return False
