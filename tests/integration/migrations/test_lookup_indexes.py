"""Version 16: the indexes that look-ups by user, role, owner and organization need; that the
version adds nothing else, runs again over a schema that has them, and goes down and up again."""

from __future__ import annotations

import json
from concurrent.futures import ThreadPoolExecutor

import psycopg2
import pytest
from sqlalchemy import Engine, text
from support.waiting import HANG_SECONDS, wait_until

from korva.providers.native.migrations import MigrationRunner
from korva.providers.native.migrations.versions.v016_lookup_indexes import (
    LOOKUP_INDEXES,
    V016LookupIndexes,
)

# (table, index) -> its columns
ADDED = {
    ("sessions", "ix_sessions_user_id"): ["user_id"],
    ("external_identities", "ix_external_identities_user_id"): ["user_id"],
    ("user_roles", "ix_user_roles_role_id"): ["role_id"],
    ("organizations", "ix_organizations_owner_id"): ["owner_id"],
    ("user_organizations", "ix_user_organizations_org_user"): ["organization_id", "user_id"],
    ("users", "ix_users_org_id"): ["organization_id", "id"],
}

_INDEXES = """
    SELECT t.relname, i.relname, array_agg(a.attname ORDER BY k.ord)
    FROM pg_index x
    JOIN pg_class i ON i.oid = x.indexrelid
    JOIN pg_class t ON t.oid = x.indrelid
    JOIN pg_namespace n ON n.oid = t.relnamespace
    CROSS JOIN LATERAL unnest(x.indkey) WITH ORDINALITY AS k(attnum, ord)
    JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum
    WHERE n.nspname = 'korva'
    GROUP BY t.relname, i.relname
"""
# Everything but indexes: columns and constraints with their whole definitions.
_REST = """
    SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod) || a.attnotnull::text
    FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid
    JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE n.nspname = 'korva' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped
    UNION ALL
    SELECT c.relname, con.conname, pg_get_constraintdef(con.oid)
    FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid
    JOIN pg_namespace n ON n.oid = con.connamespace
    WHERE n.nspname = 'korva'
"""

# Rows enough that a look-up of a few of them is worth an index to the planner.
_FILL = [
    "INSERT INTO korva.organizations (id, name, slug) "
    "SELECT 'o' || g, 'o' || g, 'o' || g FROM generate_series(1, 2000) g",
    "INSERT INTO korva.users (id, username, organization_id, is_active, is_verified) "
    "SELECT 'u' || g, 'u' || g, 'o' || (g % 2000 + 1), true, false "
    "FROM generate_series(1, 10000) g",
    "UPDATE korva.organizations SET owner_id = 'u' || substr(id, 2)",
    "INSERT INTO korva.sessions (id, user_id, expires_at, is_revoked) "
    "SELECT 's' || g, 'u' || (g % 10000 + 1), TIMESTAMP '2100-01-01', g % 3 = 0 "
    "FROM generate_series(1, 30000) g",
    "INSERT INTO korva.external_identities (id, user_id, provider_type, provider_id, external_id) "
    "SELECT 'e' || g, 'u' || g, 'oidc', 'idp', 'x' || g FROM generate_series(1, 10000) g",
    "INSERT INTO korva.roles (id, name) SELECT 'r' || g, 'role' || g FROM generate_series(1, 500) g",
    "INSERT INTO korva.user_roles (user_id, role_id) "
    "SELECT 'u' || g, 'r' || (g % 500 + 1) FROM generate_series(1, 10000) g",
    "INSERT INTO korva.user_organizations (user_id, organization_id) "
    "SELECT 'u' || g, 'o' || ((g + 7) % 2000 + 1) FROM generate_series(1, 10000) g",
    "ANALYZE",
]


def found_indexes(db: Engine) -> dict[tuple[str, str], list[str]]:
    with db.connect() as conn:
        return {(t, i): list(cols) for t, i, cols in conn.execute(text(_INDEXES))}


def rest_of_schema(db: Engine) -> set[tuple[str, str, str]]:
    with db.connect() as conn:
        return {tuple(row) for row in conn.execute(text(_REST))}


def contents(db: Engine) -> dict[str, list[tuple]]:
    with db.connect() as conn:
        return {
            table: sorted(tuple(r) for r in conn.execute(text(f"SELECT * FROM korva.{table}")))
            for table, _ in ADDED
        }


def fill(db: Engine) -> None:
    with db.begin() as conn:
        for statement in _FILL:
            conn.execute(text(statement))


def test_only_the_indexes_are_added_and_removed_again(runner: MigrationRunner, db: Engine) -> None:
    runner.run_migrations(target_version=15)
    fill(db)
    indexes, rest, rows = found_indexes(db), rest_of_schema(db), contents(db)
    assert not indexes.keys() & ADDED.keys()

    assert runner.run_migrations(target_version=16) == [16]
    with_added = found_indexes(db)
    assert {key: with_added[key] for key in with_added.keys() - indexes.keys()} == ADDED
    assert rest_of_schema(db) == rest and contents(db) == rows

    assert runner.rollback(force=True) == [16]
    assert found_indexes(db) == indexes
    assert rest_of_schema(db) == rest and contents(db) == rows
    assert runner.run_migrations(target_version=16) == [16]
    assert found_indexes(db) == with_added


def test_runs_again_over_a_schema_that_has_them_or_lacks_a_table(
    runner: MigrationRunner, db: Engine
) -> None:
    runner.run_migrations(target_version=16)
    migration = V016LookupIndexes()

    def step(operation) -> None:
        with runner._sync_engine.begin() as conn:
            runner._run_in_transaction(conn, operation)

    complete = found_indexes(db)
    step(migration.upgrade)  # every index there already
    assert found_indexes(db) == complete
    with db.begin() as conn:
        conn.execute(text("DROP INDEX korva.ix_sessions_user_id"))
    step(migration.upgrade)
    assert found_indexes(db) == complete
    with db.begin() as conn:
        conn.execute(text("DROP TABLE korva.user_roles"))
    for operation in (migration.downgrade, migration.downgrade, migration.upgrade):
        step(operation)
    assert set(found_indexes(db)) == set(complete) - {
        key for key in complete if key[0] == "user_roles"
    }


def _plan_nodes(db: Engine, statement: str) -> list[dict]:
    with db.connect() as conn:
        document = conn.execute(text(f"EXPLAIN (FORMAT JSON) {statement}")).scalar_one()
    pending = [
        node["Plan"] for node in (json.loads(document) if isinstance(document, str) else document)
    ]
    nodes = []
    while pending:
        node = pending.pop()
        nodes.append(node)
        pending.extend(node.get("Plans", []))
    return nodes


def _case(name: str, table: str, index: str, statement: str):
    return pytest.param(table, index, statement, id=name)


@pytest.mark.parametrize(
    ("table", "index", "statement"),
    [
        # Listing, revoking and ending a user's sessions; deleting the user cascades likewise.
        _case(
            "sessions-listed",
            "sessions",
            "ix_sessions_user_id",
            "SELECT * FROM korva.sessions WHERE user_id = 'u7' AND is_revoked = false",
        ),
        _case(
            "sessions-ended",
            "sessions",
            "ix_sessions_user_id",
            "UPDATE korva.sessions SET is_revoked = true, revoked_at = TIMESTAMP '2030-01-01' "
            "WHERE user_id = 'u7' AND is_revoked = false",
        ),
        _case(
            "sessions-of-a-deleted-user",
            "sessions",
            "ix_sessions_user_id",
            "DELETE FROM korva.sessions WHERE user_id = 'u7'",
        ),
        _case(
            "identities-of-a-deleted-user",
            "external_identities",
            "ix_external_identities_user_id",
            "DELETE FROM korva.external_identities WHERE user_id = 'u7'",
        ),
        _case(
            "assignments-of-a-deleted-role",
            "user_roles",
            "ix_user_roles_role_id",
            "DELETE FROM korva.user_roles WHERE role_id = 'r7'",
        ),
        _case(
            "organizations-of-a-deleted-owner",
            "organizations",
            "ix_organizations_owner_id",
            "UPDATE korva.organizations SET owner_id = NULL WHERE owner_id = 'u7'",
        ),
        _case(
            "memberships-of-a-deleted-organization",
            "user_organizations",
            "ix_user_organizations_org_user",
            "DELETE FROM korva.user_organizations WHERE organization_id = 'o7'",
        ),
    ],
)
def test_lookups_by_key_read_through_the_index(
    runner: MigrationRunner, db: Engine, table: str, index: str, statement: str
) -> None:
    runner.run_migrations()
    fill(db)
    nodes = _plan_nodes(db, statement)
    assert not [n for n in nodes if n["Node Type"] == "Seq Scan" and n["Relation Name"] == table]
    assert index in {n.get("Index Name") for n in nodes}, nodes


def test_a_table_is_locked_only_while_its_own_index_builds(
    runner: MigrationRunner, db: Engine, mig_url: str
) -> None:
    """The last index waits on a writer of its table: meanwhile every other table of the version
    takes writes, those whose index was built and those whose index was not begun alike."""
    runner.run_migrations(target_version=15)
    fill(db)
    last_table = LOOKUP_INDEXES[-1][1]
    writer, other = psycopg2.connect(mig_url), psycopg2.connect(mig_url)
    try:
        with writer.cursor() as cur:  # holds its write open until the end
            cur.execute(f"LOCK TABLE korva.{last_table} IN ROW EXCLUSIVE MODE")
        with ThreadPoolExecutor(1) as pool:
            upgrade = pool.submit(runner.run_migrations, target_version=16)
            try:
                with other.cursor() as cur:

                    def build_waits() -> bool:
                        cur.execute(
                            "SELECT count(*) FROM pg_locks WHERE NOT granted "
                            "AND relation = %s::regclass",
                            (f"korva.{last_table}",),
                        )
                        return cur.fetchone()[0] > 0 or upgrade.done()

                    wait_until(build_waits, "the index build waiting")
                    assert not upgrade.done(), upgrade.result()
                    other.rollback()
                    for _, table, _ in LOOKUP_INDEXES[:-1]:
                        # NOWAIT: a lock the upgrade still held would fail here at once.
                        cur.execute(f"LOCK TABLE korva.{table} IN ROW EXCLUSIVE MODE NOWAIT")
                        other.rollback()
                    cur.execute(
                        "LOCK TABLE korva.sessions IN ROW EXCLUSIVE MODE NOWAIT;"
                        "INSERT INTO korva.sessions (id, user_id, expires_at, is_revoked) "
                        "VALUES ('s-during', 'u1', TIMESTAMP '2100-01-01', false)"
                    )
                    other.commit()
            finally:
                writer.rollback()
            assert upgrade.result(timeout=HANG_SECONDS) == [16]
    finally:
        writer.close()
        other.close()
    assert set(ADDED) <= set(found_indexes(db))
