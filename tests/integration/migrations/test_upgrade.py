"""Upgrades on real PostgreSQL: empty database to head, agreement with the table models, status
operations, targets, idempotence over a create_all schema."""

from __future__ import annotations

import logging
import re

import pytest
from sqlalchemy import Engine, inspect, text

from korva.providers.native.migrations import KORVA_SCHEMA, MigrationRunner
from korva.providers.native.models import Base


def head(runner: MigrationRunner) -> int:
    return runner._load_migrations()[-1].version


def known(runner: MigrationRunner) -> list[int]:
    """Every version the runner knows, in order (a number may be unused)."""
    return [m.version for m in runner._load_migrations()]


def schema_shape(engine: Engine, schema: str) -> dict[str, list[tuple[str, str, bool]]]:
    """Table -> sorted (column, type, nullable); column order differs where later versions
    added columns that the models declare in between."""
    with engine.connect() as conn:
        insp = inspect(conn)
        return {
            table: sorted(
                (c["name"], str(c["type"]), c["nullable"]) for c in insp.get_columns(table, schema)
            )
            for table in insp.get_table_names(schema=schema)
            if table != "schema_versions"
        }


def test_empty_database_to_head(runner: MigrationRunner, db: Engine, caplog) -> None:
    assert runner.get_current_version() == 0
    assert [m.version for m in runner.get_pending_migrations()] == known(runner)
    assert runner.get_applied_migrations() == []
    with db.connect() as conn:  # status operations change nothing
        assert (
            conn.execute(text("SELECT count(*) FROM pg_namespace WHERE nspname = 'korva'")).scalar()
            == 0
        )

    caplog.set_level(logging.DEBUG, logger="korva.providers.native.migrations.runner")
    applied = runner.run_migrations()

    assert applied == known(runner)
    assert runner.get_current_version() == head(runner)
    assert runner.get_pending_migrations() == []
    messages = [r.getMessage() for r in caplog.records]
    assert messages[:4] == [
        "Acquiring migration lock (id=1263489622)",
        "Ensured schema 'korva' exists",
        "Created schema_versions table",
        f"Applying {len(known(runner))} migration(s)...",
    ]
    assert "Applying V1: Initial Korva schema (organizations, users, RBAC, API keys)" in messages
    assert messages[-2:] == [f"Applied V{head(runner)}", "Released migration lock"]

    with db.connect() as conn:
        rows = conn.execute(
            text(
                "SELECT version, description, applied_at, checksum, library_version, id "
                "FROM korva.schema_versions ORDER BY version"
            )
        ).all()
    assert [r.version for r in rows] == applied
    by_version = {m.version: m for m in runner._load_migrations()}
    for row in rows:
        assert row.description == by_version[row.version].description
        assert re.fullmatch(r"[0-9a-f]{64}", row.checksum)
        assert row.library_version and row.id is not None
        assert row.applied_at.tzinfo is None

    caplog.clear()
    assert runner.run_migrations() == []
    messages = [r.getMessage() for r in caplog.records]
    # An up-to-date schema is read, not locked or touched: a role without DDL rights, or a
    # pooler that cannot hold a session lock, starts it.
    assert messages == ["No pending migrations"]


def test_migrated_schema_matches_the_table_models(runner: MigrationRunner, db: Engine) -> None:
    runner.run_migrations()
    with db.begin() as conn:
        conn.execute(text("CREATE SCHEMA models_ref"))
        Base.metadata.create_all(conn.execution_options(schema_translate_map={None: "models_ref"}))
    try:
        assert schema_shape(db, KORVA_SCHEMA) == schema_shape(db, "models_ref")
        with db.connect() as conn:
            insp = inspect(conn)
            for schema in (KORVA_SCHEMA, "models_ref"):
                indexes = {i["name"]: i for i in insp.get_indexes("api_keys", schema=schema)}
                assert indexes["ix_api_keys_key_preview"]["column_names"] == ["key_preview"]
    finally:
        with db.begin() as conn:
            conn.execute(text("DROP SCHEMA models_ref CASCADE"))


def test_upgrade_over_a_create_all_schema(runner: MigrationRunner, db: Engine) -> None:
    """A database whose tables came from the models takes every version without error."""
    with db.begin() as conn:
        conn.execute(text("CREATE SCHEMA korva"))
        Base.metadata.create_all(conn.execution_options(schema_translate_map={None: KORVA_SCHEMA}))
    before = schema_shape(db, KORVA_SCHEMA)
    assert runner.run_migrations() == known(runner)
    assert schema_shape(db, KORVA_SCHEMA) == before
    with db.connect() as conn:
        insp = inspect(conn)
        # the pieces only migrations make are added where missing
        fks = {fk["name"] for fk in insp.get_foreign_keys("organizations", schema=KORVA_SCHEMA)}
        assert "fk_organizations_owner_id" in fks
        idx = {i["name"] for i in insp.get_indexes("api_keys", schema=KORVA_SCHEMA)}
        assert {"ix_api_keys_prev_key_preview", "ix_api_keys_prev_key_digest"} <= idx
        user_idx = {i["name"] for i in insp.get_indexes("users", schema=KORVA_SCHEMA)}
        assert "ix_users_org_email_lower" in user_idx


@pytest.mark.parametrize(
    ("recorded", "target", "expected"),
    [(4, 7, [5, 6, 7]), (4, 4, []), (4, 2, []), (4, 99, None)],
)
def test_target_version(runner: MigrationRunner, recorded: int, target: int, expected) -> None:
    assert runner.run_migrations(target_version=recorded) == list(range(1, recorded + 1))
    if expected is None:
        expected = [v for v in known(runner) if v > recorded]
    assert runner.run_migrations(target_version=target) == expected
    assert runner.get_current_version() == (expected[-1] if expected else recorded)


def test_recorded_version_above_every_known_one(
    runner: MigrationRunner, db: Engine, caplog
) -> None:
    runner.run_migrations()
    with db.begin() as conn:
        conn.execute(
            text("INSERT INTO korva.schema_versions (version, description) VALUES (999, 'newer')")
        )
    caplog.set_level(logging.INFO, logger="korva.providers.native.migrations.runner")
    assert runner.run_migrations() == []
    assert "No pending migrations" in caplog.messages
    assert len(runner.get_applied_migrations()) == len(known(runner))


def test_status_on_an_empty_version_table(runner: MigrationRunner, db: Engine) -> None:
    runner._ensure_schema()
    runner._ensure_version_table()
    assert runner.get_current_version() == 0
    assert len(runner.get_pending_migrations()) == len(known(runner))
