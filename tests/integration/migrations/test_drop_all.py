"""`drop_all` of the table models empties a "korva" schema whichever way it was made: by the
models, by the migrations, or before the organization owner's foreign key existed (older models
and databases migrated to a version below 6 lack it)."""

from __future__ import annotations

from collections.abc import Callable

import pytest
from sqlalchemy import Engine, inspect, text

from korva.providers.native.migrations import KORVA_SCHEMA, MigrationRunner
from korva.providers.native.models import Base

OWNER_FK = "fk_organizations_owner_id"
VERSION_TABLE = "schema_versions"


def _models(db: Engine, runner: MigrationRunner, *, owner_key: bool = True) -> None:
    with db.begin() as conn:
        conn.execute(text(f"CREATE SCHEMA {KORVA_SCHEMA}"))
        Base.metadata.create_all(conn.execution_options(schema_translate_map={None: KORVA_SCHEMA}))
        if not owner_key:
            conn.execute(
                text(f"ALTER TABLE {KORVA_SCHEMA}.organizations DROP CONSTRAINT {OWNER_FK}")
            )


def _previous_models(db: Engine, runner: MigrationRunner) -> None:
    _models(db, runner, owner_key=False)


def _migrations(db: Engine, runner: MigrationRunner) -> None:
    runner.run_migrations()


def _migrations_before_the_owner_key(db: Engine, runner: MigrationRunner) -> None:
    runner.run_migrations(target_version=5)


def _tables(db: Engine) -> set[str]:
    with db.connect() as conn:
        return set(inspect(conn).get_table_names(schema=KORVA_SCHEMA))


def _owner_keys(db: Engine) -> list[str]:
    with db.connect() as conn:
        found = conn.execute(
            text(
                "SELECT conname FROM pg_constraint con "
                "JOIN pg_namespace n ON n.oid = con.connamespace "
                "WHERE n.nspname = :schema AND conname = :name"
            ),
            {"schema": KORVA_SCHEMA, "name": OWNER_FK},
        )
        return list(found.scalars())


@pytest.mark.parametrize(
    ("make", "has_owner_key"),
    [
        (_models, True),
        (_migrations, True),
        (_previous_models, False),
        (_migrations_before_the_owner_key, False),
    ],
)
def test_drop_all_removes_every_model_table(
    db: Engine,
    runner: MigrationRunner,
    make: Callable[[Engine, MigrationRunner], None],
    has_owner_key: bool,
) -> None:
    make(db, runner)
    assert bool(_owner_keys(db)) is has_owner_key
    made = _tables(db) - {VERSION_TABLE}
    assert "organizations" in made and made <= set(Base.metadata.tables)

    with db.begin() as conn:
        Base.metadata.drop_all(conn.execution_options(schema_translate_map={None: KORVA_SCHEMA}))

    assert _tables(db) - {VERSION_TABLE} == set()
    assert _owner_keys(db) == []
