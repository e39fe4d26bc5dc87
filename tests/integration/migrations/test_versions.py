"""What the schema versions do to data and constraints, and the existence checks they rely on."""

from __future__ import annotations

import pytest
from sqlalchemy import Engine, inspect, text
from sqlalchemy.exc import IntegrityError

from korva.providers.native.migrations import BaseMigration, MigrationError, MigrationRunner


def run(db: Engine, sql: str, **params) -> list:
    with db.begin() as conn:
        result = conn.execute(text(sql), params)
        return result.all() if result.returns_rows else []


def seed_org(db: Engine, org: str) -> None:
    run(db, "INSERT INTO korva.organizations (id, name, slug) VALUES (:o, :o, :o)", o=org)


def add_user(db: Engine, uid: str, org: str, username: str, email: str | None = None) -> None:
    run(
        db,
        "INSERT INTO korva.users (id, username, email, organization_id, is_active, is_verified) "
        "VALUES (:u, :n, :e, :o, true, false)",
        u=uid,
        n=username,
        e=email,
        o=org,
    )


def test_algorithm_column_follows_the_hash(runner: MigrationRunner, db: Engine) -> None:
    runner.run_migrations(target_version=2)
    seed_org(db, "o1")
    hashes = {
        "a": ("$argon2id$v=19$m=65536,t=3,p=4$x", "bcrypt"),
        "b": ("$2a$12$abc", "mixed"),
        "c": ("$2b$12$abc", "argon2id"),
        "d": ("$argon2i$v=19$x", "legacy"),
        "e": ("$2y$12$abc", "other"),
    }
    for uid, (hashed, algo) in hashes.items():
        add_user(db, uid, "o1", uid)
        run(
            db,
            "INSERT INTO korva.local_credentials (user_id, hashed_secret, algo) VALUES (:u, :h, :a)",
            u=uid,
            h=hashed,
            a=algo,
        )

    def algos() -> dict[str, str]:
        return dict(run(db, "SELECT user_id, algo FROM korva.local_credentials"))

    runner.run_migrations(target_version=3)
    expected = {"a": "argon2id", "b": "bcrypt", "c": "bcrypt", "d": "legacy", "e": "other"}
    assert algos() == expected
    runner.rollback(force=True)
    assert set(algos().values()) == {"mixed"}
    runner.run_migrations(target_version=3)
    assert algos() == {**expected, "d": "mixed", "e": "mixed"}


def test_uniqueness_moves_from_global_to_per_organization(
    runner: MigrationRunner, db: Engine
) -> None:
    runner.run_migrations(target_version=4)
    for org in ("o1", "o2"):
        seed_org(db, org)
    add_user(db, "u1", "o1", "alice", "a@example.com")
    with pytest.raises(IntegrityError):
        add_user(db, "u2", "o2", "alice")
    with pytest.raises(IntegrityError):
        add_user(db, "u2", "o2", "bob", "a@example.com")
    add_user(db, "u2", "o2", "bob")
    add_user(db, "u3", "o2", "carol")  # several users without an address

    runner.run_migrations(target_version=5)
    add_user(db, "u4", "o2", "alice", "a@example.com")  # another organization: accepted
    with pytest.raises(IntegrityError):
        add_user(db, "u5", "o1", "alice")
    with pytest.raises(IntegrityError):
        add_user(db, "u5", "o1", "dave", "a@example.com")

    with pytest.raises(MigrationError, match="Failed to rollback V5"):
        runner.rollback(force=True)  # duplicates across organizations block the global uniques
    run(db, "DELETE FROM korva.users WHERE id = 'u4'")
    assert runner.rollback(force=True) == [5]
    with db.connect() as conn:
        names = {u["name"] for u in inspect(conn).get_unique_constraints("users", schema="korva")}
    assert names == {"uq_users_username", "uq_users_email"}
    assert runner.run_migrations(target_version=5) == [5]  # dropped again by name


def test_existing_rows_take_the_new_defaults(runner: MigrationRunner, db: Engine) -> None:
    runner.run_migrations(target_version=1)
    seed_org(db, "o1")
    add_user(db, "u1", "o1", "alice")
    run(
        db,
        "INSERT INTO korva.api_keys (id, name, key_hash, key_preview, tier, is_active) "
        "VALUES ('k1', 'k', 'h', 'korva_ab', 'platform', true)",
    )
    run(db, "INSERT INTO korva.user_organizations (user_id, organization_id) VALUES ('u1', 'o1')")
    runner.run_migrations()
    assert run(
        db, "SELECT storage_mode, key_encrypted, binding_mode, bound_jkt FROM korva.api_keys"
    ) == [("hashed", None, "bearer", None)]
    assert run(db, "SELECT is_active, owner_id FROM korva.organizations") == [(True, None)]
    assert run(db, "SELECT role FROM korva.user_organizations") == [(None,)]
    run(db, "UPDATE korva.user_organizations SET role = 'admin'")


def test_partners_lose_the_organization_key(runner: MigrationRunner, db: Engine) -> None:
    runner.run_migrations(target_version=9)
    seed_org(db, "o1")
    insert = (
        "INSERT INTO korva.sso_partners (id, org_id, partner_name, consumer_key, "
        "consumer_secret_hash) VALUES (:i, :o, 'p', :i, 'h')"
    )
    run(db, insert, i="p1", o="o1")
    assert run(
        db, "SELECT sso_mode, user_provisioning, is_active, max_users FROM korva.sso_partners"
    ) == [("idp_initiated", "jit", True, None)]
    with pytest.raises(IntegrityError):
        run(db, insert, i="p2", o="elsewhere")

    runner.run_migrations(target_version=10)
    run(db, insert, i="p2", o="elsewhere")
    with pytest.raises(MigrationError, match="Failed to rollback V10"):
        runner.rollback(force=True)  # an orphaned partner blocks the restored key
    run(db, "UPDATE korva.sso_partners SET org_id = NULL WHERE id = 'p2'")
    assert runner.rollback(force=True) == [10]
    with db.connect() as conn:
        fks = inspect(conn).get_foreign_keys("sso_partners", schema="korva")
    assert [(f["name"], f["constrained_columns"], f["options"]) for f in fks] == [
        ("fk_sso_partners_org_id", ["org_id"], {"ondelete": "CASCADE"})
    ]


def test_agents_defaults_and_constraints(runner: MigrationRunner, db: Engine) -> None:
    runner.run_migrations(target_version=4)
    seed_org(db, "o1")
    add_user(db, "u1", "o1", "alice")
    insert = (
        "INSERT INTO korva.agents (id, name, agent_type, owner_user_id, operator_org_id) "
        "VALUES (:i, 'bot', 'assistant', 'u1', 'o1')"
    )
    run(db, insert, i="agent:bot")
    row = run(db, "SELECT status, max_delegation_depth, created_at IS NOT NULL FROM korva.agents")
    assert row == [("active", 3, True)]
    with pytest.raises(IntegrityError):
        run(db, insert, i="agent:bot2")  # uq_agent_name_org
    with pytest.raises(IntegrityError):
        run(db, "DELETE FROM korva.organizations WHERE id = 'o1'")  # still operates an agent
    run(db, "DELETE FROM korva.users WHERE id = 'u1'")
    assert run(db, "SELECT count(*) FROM korva.agents") == [(0,)]


class _Probe(BaseMigration):
    version = 0
    description = "probe"

    def upgrade(self, ops, inspector) -> None: ...

    def downgrade(self, ops, inspector) -> None: ...


def test_existence_checks_look_only_in_the_korva_schema(
    runner: MigrationRunner, db: Engine
) -> None:
    run(db, "CREATE TABLE IF NOT EXISTS public.users (id int)")
    try:
        runner.run_migrations(target_version=4)
        probe = _Probe()
        with db.connect() as conn:
            insp = inspect(conn)
            assert probe._table_exists(insp, "agents")
            assert not probe._table_exists(insp, "Agents")
            assert probe._column_exists(insp, "users", "email")
            assert not probe._column_exists(insp, "users", "Email")
            assert probe._index_exists(insp, "agents", "ix_agents_status")
            assert not probe._index_exists(insp, "agents", "IX_agents_status")
            assert probe._constraint_exists(insp, "agents", "uq_agent_name_org")
            fk = inspect(conn).get_foreign_keys("agents", schema="korva")[0]["name"]
            assert not probe._constraint_exists(insp, "agents", fk)  # unique constraints only
            assert probe.pre_upgrade_check(insp) is True
            assert probe.get_downgrade_warnings() == []
        run(db, "DROP TABLE korva.agents")
        with db.connect() as conn:
            insp = inspect(conn)
            assert not probe._table_exists(insp, "agents")
            assert not probe._index_exists(insp, "agents", "ix_agents_status")
            assert not probe._constraint_exists(insp, "agents", "uq_agent_name_org")
    finally:
        run(db, "DROP TABLE public.users")


def test_version_twelve_runs_twice_and_on_partial_schemas(
    runner: MigrationRunner, db: Engine
) -> None:
    from korva.providers.native.migrations.versions.v012_user_organization_role import (
        V012UserOrganizationRole,
    )

    runner.run_migrations()
    migration = V012UserOrganizationRole()
    # the runner's own transaction machinery, run again over a schema that has everything
    with runner._sync_engine.begin() as conn:
        runner._run_in_transaction(conn, migration.upgrade)
    run(db, "DROP INDEX korva.ix_api_keys_key_preview")
    with runner._sync_engine.begin() as conn:
        runner._run_in_transaction(conn, migration.upgrade)
    with db.connect() as conn:
        indexes = {i["name"] for i in inspect(conn).get_indexes("api_keys", schema="korva")}
    assert "ix_api_keys_key_preview" in indexes
    run(db, "DROP TABLE korva.api_keys CASCADE")
    for step in (migration.downgrade, migration.downgrade, migration.upgrade):
        with runner._sync_engine.begin() as conn:
            runner._run_in_transaction(conn, step)
    assert run(
        db,
        "SELECT count(*) FROM information_schema.columns WHERE table_schema = 'korva' "
        "AND table_name = 'user_organizations' AND column_name = 'role'",
    ) == [(1,)]


def test_version_fourteen_adds_digests_that_existing_keys_lack(
    runner: MigrationRunner, db: Engine
) -> None:
    runner.run_migrations(target_version=13)
    seed_org(db, "o14")
    insert_key = (
        "INSERT INTO korva.api_keys (id, name, key_hash, key_preview, tier, organization_id, "
        "is_active) VALUES (:i, 'k', :h, 'korva_ab', 'organization', 'o14', true)"
    )
    run(db, insert_key, i="k1", h="h1")
    runner.run_migrations(target_version=14)
    # Filled on each key's next successful validation, not by the migration.
    assert run(db, "SELECT key_digest, previous_key_digest FROM korva.api_keys") == [(None, None)]
    run(db, "UPDATE korva.api_keys SET key_digest = :d", d="a" * 64)
    run(db, insert_key, i="k2", h="h2")
    with pytest.raises(IntegrityError):  # a digest names one key
        run(db, "UPDATE korva.api_keys SET key_digest = :d WHERE id = 'k2'", d="a" * 64)
    with db.connect() as conn:
        insp = inspect(conn)
        users = {i["name"]: i for i in insp.get_indexes("users", schema="korva")}
        keys = {i["name"]: i for i in insp.get_indexes("api_keys", schema="korva")}
    assert users["ix_users_org_email_lower"]["column_names"][0] == "organization_id"
    assert "lower" in str(users["ix_users_org_email_lower"]["expressions"][1])
    assert keys["ix_api_keys_key_digest"]["unique"]
    assert keys["ix_api_keys_prev_key_digest"]["dialect_options"]["postgresql_where"] == (
        "(previous_key_digest IS NOT NULL)"
    )
