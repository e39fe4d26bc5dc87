"""Finding the schema versions: the version modules of the versions package, on disk or
embedded in the extension module, each class of `BaseMigration` in them."""

from __future__ import annotations

import importlib
import logging
import os
import sys
from typing import Any

from korva.providers.native.migrations._stops import MigrationError
from korva.providers.native.migrations.base import BaseMigration

# The run logs under one name, whichever of its parts speaks.
logger = logging.getLogger(__package__ + ".runner")


def _finder_for(path: str) -> Any:
    """The path-entry finder of a directory, bypassing the importer cache so that a directory
    that appears later is seen (the embedded package directories have a hook of their own)."""
    for hook in sys.path_hooks:
        try:
            return hook(path)
        except ImportError:
            continue
    return None


def version_files(versions_dir: str) -> list[str] | None:
    """Paths of the version modules ("v*.py") of the directory, or None when it is missing.

    The version modules are found through the import system, so the package embedded in the
    extension module (which has no directory on disk) is listed like a plain directory."""
    import pkgutil

    finder = _finder_for(versions_dir)
    if finder is None:
        return None
    names = sorted(
        name
        for name, is_pkg in pkgutil.iter_importer_modules(finder)  # type: ignore[attr-defined]
        if not is_pkg and name.startswith("v")
    )
    return [os.path.join(versions_dir, name + ".py") for name in names]


def load_migration_module(package: str, file_path: str) -> list[BaseMigration]:
    """The versions the module `file_path` of the package `package` defines."""
    stem = os.path.basename(file_path)
    if stem.endswith(".py"):
        stem = stem[:-3]
    module_name = f"{package}.{stem}"
    try:
        module = importlib.import_module(module_name)
    except Exception as exc:
        message = f"Failed to load migration {file_path}: {exc}"
        logger.error(message)
        raise MigrationError(message) from exc
    found: list[BaseMigration] = []
    for attr in sorted(vars(module)):
        value = getattr(module, attr)
        if (
            isinstance(value, type)
            and issubclass(value, BaseMigration)
            and value is not BaseMigration
            and hasattr(value, "version")
        ):
            found.append(value())
    return found


def validate_no_duplicate_versions(migrations: list[BaseMigration]) -> None:
    seen: dict[int, str] = {}
    duplicates: list[str] = []
    for migration in migrations:
        name = type(migration).__name__
        if migration.version in seen:
            duplicates.append(
                f"  Version {migration.version}: {seen[migration.version]} AND {name}"
            )
        else:
            seen[migration.version] = name
    if duplicates:
        raise MigrationError("Duplicate migration versions detected:\n" + "\n".join(duplicates))
