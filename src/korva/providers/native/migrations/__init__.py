"""Schema migrations of the native provider: the migration base, the runner and its versions."""

from korva.providers.native.migrations.base import BaseMigration
from korva.providers.native.migrations.runner import KORVA_SCHEMA, MigrationError, MigrationRunner

__all__ = ["BaseMigration", "MigrationRunner", "MigrationError", "KORVA_SCHEMA"]
