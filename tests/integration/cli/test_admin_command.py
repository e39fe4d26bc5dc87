"""bootstrap-admin on a fresh database: the schema comes up through the migrations, the rows land
in the library's schema and the native provider finds the administrator."""

from __future__ import annotations

import asyncio
import re

from support.cli import korva, streams
from support.native import native_config

from korva.providers.native import NativeProvider


def _admin_seen_by_provider(db_url: str, email: str) -> tuple[object, list[str]]:
    async def look() -> tuple[object, list[str]]:
        from sqlalchemy import text

        provider = NativeProvider(native_config(db_url))
        try:
            async with provider.engine.connect() as conn:
                org_id = (
                    await conn.execute(text("SELECT id FROM organizations WHERE slug = 'platform'"))
                ).scalar_one()
            user = await provider.get_user_by_email(email, org_id)
            roles = await provider.get_user_roles(user.id, org_id) if user else []
            return user, roles
        finally:
            await provider.close()

    return asyncio.run(look())


def _count(db_url: str, sql: str) -> int:
    async def run() -> int:
        from sqlalchemy import text
        from sqlalchemy.ext.asyncio import create_async_engine

        engine = create_async_engine(db_url)
        try:
            async with engine.connect() as conn:
                return int((await conn.execute(text(sql))).scalar_one())
        finally:
            await engine.dispose()

    return asyncio.run(run())


def test_bootstrap_admin_then_the_native_provider_finds_the_admin(fresh_db: str) -> None:
    result = korva(["bootstrap-admin", "--database-url", fresh_db, "--email", "root@example.com"])
    assert result.exit_code == 0, result.stderr
    out = result.stdout.splitlines()
    assert out[0] == "Creating PLATFORM_ADMIN user..."
    assert re.fullmatch(r"  Created organization: Platform \([0-9a-f-]{36}\)", out[1])
    assert re.fullmatch(r"  Created user: root@example.com \([0-9a-f-]{36}\)", out[2])
    assert re.fullmatch(r"  Created role: platform_admin \([0-9a-f-]{36}\)", out[3])
    assert out[4] == "  Assigned platform_admin role to user"
    assert "PLATFORM_ADMIN user created successfully!" in result.stdout
    username = next(line for line in out if line.startswith("Username:")).split()[-1]
    assert re.fullmatch(r"root_[0-9a-f]{8}", username)

    # Everything went into the library's schema, brought up by the migrations.
    assert _count(fresh_db, "SELECT count(*) FROM korva.schema_versions") >= 11
    assert (
        _count(fresh_db, "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname='public'") == 0
    )

    user, roles = _admin_seen_by_provider(fresh_db, "root@example.com")
    assert user is not None and user.username == username and user.is_verified
    assert user.display_name == "Platform Admin"
    assert user.metadata["is_platform_admin"] is True
    assert user.metadata["created_via"] == "cli_bootstrap"
    assert "platform_admin" in roles

    again = korva(["bootstrap-admin", "--database-url", fresh_db, "--email", "other@example.com"])
    assert again.exit_code == 0 and again.stdout == ""
    lines = again.stderr.splitlines()
    assert lines[:3] == [
        "PLATFORM_ADMIN user(s) already exist (idempotent - no action needed).",
        "",
        "Existing admins: 1",
    ]
    assert lines[3].endswith(": root@example.com (Platform Admin)")

    # --force with the same e-mail reuses the user and the assignment: nothing new.
    forced = korva(
        ["bootstrap-admin", "--database-url", fresh_db, "--email", "root@example.com", "--force"]
    )
    assert forced.exit_code == 0, forced.stderr
    assert "  Role already assigned to user" in forced.stdout
    assert _count(fresh_db, "SELECT count(*) FROM korva.user_roles") == 1


def test_bootstrap_admin_dry_run_and_existing_user(fresh_db: str) -> None:
    url = fresh_db.replace("postgres@", "postgres:hunter2-pass@", 1)
    dry = korva(
        ["-v", "bootstrap-admin", "--database-url", url, "--email", "ops", "--username", ""]
        + ["--dry-run"]
    )
    assert dry.exit_code == 0, dry.stderr
    assert "hunter2" not in streams(dry)
    assert dry.stdout.splitlines()[0] == "Database URL: postgresql+asyncpg:/..."
    assert re.search(r"^  Username: ops_[0-9a-f]{8}$", dry.stdout, re.MULTILINE)
    assert _count(fresh_db, "SELECT count(*) FROM korva.users") == 0

    _insert_plain_user(fresh_db, "ops@example.com")
    taken = korva(["bootstrap-admin", "--database-url", fresh_db, "--email", "ops@example.com"])
    assert taken.exit_code == 0
    assert taken.stderr == (
        "User with email ops@example.com already exists.\n"
        "Use --force to assign PLATFORM_ADMIN to existing user.\n"
    )
    assert _count(fresh_db, "SELECT count(*) FROM korva.user_roles") == 0


def _insert_plain_user(db_url: str, email: str) -> None:
    async def run() -> None:
        from sqlalchemy import text
        from sqlalchemy.ext.asyncio import create_async_engine

        engine = create_async_engine(db_url)
        try:
            async with engine.begin() as conn:
                await conn.execute(
                    text(
                        "INSERT INTO korva.organizations (id, name, slug, is_active, created_at) "
                        "VALUES ('o1', 'Platform', 'platform', true, now())"
                    )
                )
                await conn.execute(
                    text(
                        "INSERT INTO korva.users (id, username, email, is_active, is_verified,"
                        " organization_id, created_at) VALUES ('u1', 'ops', :email, true, false,"
                        " 'o1', now())"
                    ),
                    {"email": email},
                )
        finally:
            await engine.dispose()

    asyncio.run(run())


def test_bootstrap_admin_without_database_url() -> None:
    result = korva(["bootstrap-admin", "--email", "a@b.c"])
    assert result.exit_code == 1
    assert result.stderr == (
        "ERROR: Either --database-url or --database-url-secret must be provided\n"
    )
