"""A database brought to head by the migrations and one made by `create_all` of the table models
hold the same schema, object for object, as PostgreSQL's catalogs describe it.

Both schemas are "korva", each in a database of its own, so every definition the catalogs print
can be compared as text: a column's type, nullability and default; an index's whole definition
(columns, expressions, uniqueness, partial predicate); a constraint's whole definition (primary
key, unique, foreign key with its actions, check); triggers and functions. Column order is not
compared: a later version appends the columns that the models declare in between.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator

import pytest
from sqlalchemy import Engine, create_engine, text

from korva.providers.native.migrations import KORVA_SCHEMA, MigrationRunner
from korva.providers.native.models import Base

# Each object is (kind, table, name, definition); table is "" for objects of the schema itself.
Item = tuple[str, str, str, str]

_CATALOG = {
    "relation": """
        SELECT '', c.relname, c.relkind::text FROM pg_class c
        JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE n.nspname = :schema AND c.relkind <> 'i'
    """,
    "column": """
        SELECT c.relname, a.attname, concat_ws(' ', format_type(a.atttypid, a.atttypmod),
               CASE WHEN a.attnotnull THEN 'NOT NULL' END,
               'DEFAULT ' || pg_get_expr(d.adbin, d.adrelid))
        FROM pg_attribute a
        JOIN pg_class c ON c.oid = a.attrelid
        JOIN pg_namespace n ON n.oid = c.relnamespace
        LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
        WHERE n.nspname = :schema AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped
    """,
    "index": "SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = :schema",
    "constraint": """
        SELECT c.relname, con.conname, pg_get_constraintdef(con.oid)
        FROM pg_constraint con
        JOIN pg_class c ON c.oid = con.conrelid
        JOIN pg_namespace n ON n.oid = con.connamespace
        WHERE n.nspname = :schema
    """,
    "trigger": """
        SELECT c.relname, t.tgname, pg_get_triggerdef(t.oid)
        FROM pg_trigger t
        JOIN pg_class c ON c.oid = t.tgrelid
        JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE n.nspname = :schema AND NOT t.tgisinternal
    """,
    "function": """
        SELECT '', p.proname, pg_get_function_identity_arguments(p.oid)
        FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
        WHERE n.nspname = :schema
    """,
}

# What only a migrated database has, with the reason it stays out of the models.
# The runner's own bookkeeping: which versions ran. Every object on this table is left out.
VERSION_TABLE = "schema_versions"
MIGRATIONS_ONLY: dict[tuple[str, str, str], str] = {
    ("relation", "", VERSION_TABLE): "the runner's record of applied versions, not provider data",
    ("relation", "", f"{VERSION_TABLE}_id_seq"): "the serial key of that record",
    # A release older than the key digests rotates a key without writing its digest; the guard
    # drops the stale digest. Only a database that such a release shares can need it, and such a
    # database came forward through the migrations, which add the guard to any schema (one made
    # from the models too) on their way to head.
    ("trigger", "api_keys", "api_keys_digest_guard"): "guard against older releases' writes",
    ("function", "", "api_keys_digest_guard"): "the guard trigger's function",
}


def catalog(engine: Engine) -> set[Item]:
    with engine.connect() as conn:
        return {
            (kind, table, name, definition)
            for kind, query in _CATALOG.items()
            for table, name, definition in conn.execute(text(query), {"schema": KORVA_SCHEMA})
            if table != VERSION_TABLE
        }


@pytest.fixture
def models_db(make_database: Callable[[], str]) -> Iterator[Engine]:
    """A database of its own whose "korva" schema `create_all` made, placed as the provider
    places the models."""
    engine = create_engine(make_database().replace("postgresql://", "postgresql+psycopg2://", 1))
    with engine.begin() as conn:
        conn.execute(text(f"CREATE SCHEMA {KORVA_SCHEMA}"))
        Base.metadata.create_all(conn.execution_options(schema_translate_map={None: KORVA_SCHEMA}))
    try:
        yield engine
    finally:
        engine.dispose()


def test_migrated_database_and_models_hold_the_same_schema(
    runner: MigrationRunner, db: Engine, models_db: Engine
) -> None:
    runner.run_migrations()
    migrated, modelled = catalog(db), catalog(models_db)

    assert sorted(modelled - migrated) == []
    only_migrated = {(kind, table, name) for kind, table, name, _ in migrated - modelled}
    assert sorted(only_migrated) == sorted(MIGRATIONS_ONLY)


def test_the_comparison_sees_what_a_definition_holds(models_db: Engine) -> None:
    """The catalog reads carry whole definitions: a partial index's predicate, an expression and
    a server default each show, so a difference in any of them fails the comparison above."""
    found = {item[:3]: item[3] for item in catalog(models_db)}
    assert found[("index", "api_keys", "ix_api_keys_prev_key_digest")].endswith(
        "(previous_key_digest) WHERE (previous_key_digest IS NOT NULL)"
    )
    assert found[("index", "users", "ix_users_org_email_lower")].endswith(
        "(organization_id, lower((email)::text))"
    )
    assert found[("column", "agents", "status")] == (
        "character varying(20) NOT NULL DEFAULT 'active'::character varying"
    )
    assert found[("constraint", "organizations", "fk_organizations_owner_id")] == (
        "FOREIGN KEY (owner_id) REFERENCES korva.users(id) ON DELETE SET NULL"
    )
