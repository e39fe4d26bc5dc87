"""Guarded rollback, and every real version's downgrade restoring the schema before it."""

from __future__ import annotations

import logging
from typing import Any

import pytest
from sqlalchemy import Engine, inspect, text
from support.migrations import table_version

from korva.providers.native.migrations import MigrationError, MigrationRunner

RUNNER_LOGGER = "korva.providers.native.migrations.runner"
REFUSAL = (
    "Rollback is a destructive operation that may cause data loss. "
    "Pass force=True to confirm this is intentional."
)


def versions(db: Engine) -> list[int]:
    with db.connect() as conn:
        return list(
            conn.execute(text("SELECT version FROM korva.schema_versions ORDER BY 1")).scalars()
        )


def tables(db: Engine) -> set[str]:
    with db.connect() as conn:
        return set(inspect(conn).get_table_names(schema="korva")) - {"schema_versions"}


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({}, REFUSAL),
        ({"steps": 3}, REFUSAL),
        ({"steps": 0, "force": True}, "at least 1"),
        ({"steps": -2, "force": True}, "at least 1"),
    ],
)
def test_refused_before_anything_happens(
    runner: MigrationRunner, monkeypatch, kwargs: dict[str, Any], message: str
) -> None:
    runner.run_migrations(target_version=2)

    def no_lock():
        raise AssertionError("lock requested")

    monkeypatch.setattr(runner, "_acquire_migration_lock", no_lock)
    with pytest.raises(MigrationError, match=message):
        runner.rollback(**kwargs)
    assert runner.get_current_version() == 2


def test_nothing_to_roll_back(runner: MigrationRunner, caplog) -> None:
    caplog.set_level(logging.INFO, logger=RUNNER_LOGGER)
    assert runner.rollback(force=True) == []
    assert caplog.messages == ["No migrations to rollback"]


def test_warnings_come_first_then_newest_first(versions_package, db: Engine, caplog) -> None:
    runner = versions_package(
        {
            f"v00{v}_t.py": table_version(v, warnings={4: ["four"], 5: ["five a", "five b"]}.get(v))
            for v in range(1, 6)
        }
    )
    runner.run_migrations()
    caplog.set_level(logging.INFO, logger=RUNNER_LOGGER)
    assert runner.rollback(steps=2, force=True) == [5, 4]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "V5 downgrade warnings:"),
        ("WARNING", "  - five a"),
        ("WARNING", "  - five b"),
        ("WARNING", "V4 downgrade warnings:"),
        ("WARNING", "  - four"),
        ("INFO", "Rolling back V5: table t5"),
        ("INFO", "Rolled back V5"),
        ("INFO", "Rolling back V4: table t4"),
        ("INFO", "Rolled back V4"),
    ]
    assert runner.get_current_version() == 3
    assert tables(db) == {"t1", "t2", "t3"}

    assert runner.rollback(steps=10, force=True) == [3, 2, 1]
    assert runner.get_current_version() == 0
    assert tables(db) == set()


def test_a_failing_downgrade_stops_the_rollback(versions_package, db: Engine) -> None:
    runner = versions_package(
        {f"v00{v}_t.py": table_version(v, fail_down=(v == 4)) for v in range(1, 6)}
    )
    runner.run_migrations()
    with pytest.raises(MigrationError) as err:
        runner.rollback(steps=3, force=True)
    assert str(err.value) == "Failed to rollback V4: downgrade 4 broke"
    assert isinstance(err.value.__cause__, RuntimeError)
    assert versions(db) == [1, 2, 3, 4]
    assert tables(db) == {"t1", "t2", "t3", "t4"}  # V4's drop rolled back, V3 untouched


def test_refused_when_the_database_is_newer_than_this_release(
    runner: MigrationRunner, db: Engine
) -> None:
    runner.run_migrations()
    head = runner.get_current_version()
    with db.begin() as conn:
        conn.execute(
            text("INSERT INTO korva.schema_versions (version) VALUES (:v)"), {"v": head + 1}
        )
    with pytest.raises(MigrationError, match=f"V{head + 1}, above V{head}"):
        runner.rollback(force=True)
    assert versions(db)[-2:] == [head, head + 1]
    assert "api_keys" in tables(db)


def shape(db: Engine) -> dict[str, Any]:
    """Everything a version changes: columns, keys, uniques, indexes (database-made names aside)."""
    result: dict[str, Any] = {}
    with db.connect() as conn:
        insp = inspect(conn)
        for table in sorted(tables(db)):
            result[table] = {
                "columns": sorted(
                    (c["name"], str(c["type"]), c["nullable"], c["default"])
                    for c in insp.get_columns(table, schema="korva")
                ),
                "pk": insp.get_pk_constraint(table, schema="korva")["constrained_columns"],
                "fks": sorted(
                    (
                        tuple(f["constrained_columns"]),
                        f["referred_table"],
                        f["options"].get("ondelete"),
                    )
                    for f in insp.get_foreign_keys(table, schema="korva")
                ),
                "uniques": sorted(
                    tuple(u["column_names"])
                    for u in insp.get_unique_constraints(table, schema="korva")
                ),
                "indexes": sorted(
                    (i["name"], tuple(i["column_names"]), i["unique"])
                    for i in insp.get_indexes(table, schema="korva")
                    if not i.get("duplicates_constraint")
                ),
            }
    return result


def test_every_downgrade_restores_the_schema_of_the_version_before(
    runner: MigrationRunner, db: Engine
) -> None:
    versions = [m.version for m in runner._load_migrations()]
    snapshots = {0: shape(db)}
    for version in versions:
        assert runner.run_migrations(target_version=version) == [version]
        snapshots[version] = shape(db)
    for below, version in reversed(list(zip([0, *versions], versions, strict=False))):
        assert runner.rollback(force=True) == [version]
        assert shape(db) == snapshots[below], f"downgrade of V{version}"
        assert runner.get_current_version() == below
    # and up again: every upgrade runs on a schema its own downgrade left
    assert runner.run_migrations() == versions
    assert shape(db) == snapshots[versions[-1]]
