"""The `db` commands on a fresh database: version, pending, history, guarded rollback and upgrade
in steps, and the failures they report."""

from __future__ import annotations

import asyncio

import pytest
from support.cli import korva

from korva.providers.native.migrations import MigrationRunner

UNREACHABLE = "postgresql+asyncpg://nobody@127.0.0.1:1/none"


def _shipped() -> list[tuple[int, str, list[str]]]:
    async def load() -> list[tuple[int, str, list[str]]]:
        from sqlalchemy.ext.asyncio import create_async_engine

        engine = create_async_engine(UNREACHABLE)
        runner = MigrationRunner(engine)
        try:
            return [
                (m.version, m.description, m.get_downgrade_warnings())
                for m in runner._load_migrations()
            ]
        finally:
            runner._sync_engine.dispose()
            await engine.dispose()

    return asyncio.run(load())


def _db(*args: str, input: str | None = None) -> tuple[int, str, str]:
    result = korva(["db", *args], input=input)
    return result.exit_code, result.stdout, result.stderr


def test_migration_commands_on_a_fresh_database(fresh_db: str) -> None:
    shipped = _shipped()
    latest = shipped[-1][0]
    url = ["--database-url", fresh_db]

    assert _db("version", *url) == (
        0,
        f"Korva Schema: korva\nCurrent version: 0\nLatest version: {latest}\n"
        f"Status: {len(shipped)} migration(s) pending\n",
        "",
    )
    assert _db("history", *url) == (
        0,
        "No migrations have been applied yet.\n\n"
        f"Run 'korva db upgrade' to apply {len(shipped)} pending migration(s).\n",
        "",
    )
    assert _db("rollback", *url, "--force") == (0, "No migrations to rollback.\n", "")
    status, out, _ = _db("pending", *url)
    assert status == 0
    assert out.splitlines()[:3] == [
        f"Pending migrations ({len(shipped)}):",
        "",
        f"  V001: {shipped[0][1]}",
    ]

    assert _db("upgrade", *url, "--target", "3", "--dry-run")[1] == (
        "DRY RUN - Would apply the following migrations:\n\n"
        + "".join(f"  V{v:03d}: {d}\n" for v, d, _ in shipped[:3])
        + "\nRun without --dry-run to apply.\n"
    )
    assert _db("version", *url)[1].splitlines()[1] == "Current version: 0"
    assert _db("upgrade", *url, "--target", "3") == (
        0,
        "Applying 3 migration(s)...\n\nSuccessfully applied 3 migration(s):\n"
        "  V001\n  V002\n  V003\n",
        "",
    )
    assert _db("upgrade", *url, "--target", "2")[1] == "No pending migrations.\n"

    status, out, _ = _db("history", *url)
    lines = out.splitlines()
    assert lines[:4] == [
        "Migration history:",
        "",
        f"{'Version':<10} {'Description':<40} {'Applied At':<20} {'Library':<10}",
        "-" * 80,
    ]
    assert [line[:4] for line in lines[4:7]] == ["V001", "V002", "V003"]
    assert lines[-1] == "Total: 3 migration(s) applied"

    # Rollback: listed newest first with warnings, asked, and refused without --force.
    listing = "".join(
        f"  V{v:03d}: {d}\n" + "".join(f"    WARNING: {w}\n" for w in warnings)
        for v, d, warnings in reversed(shipped[1:3])
    )
    assert _db("rollback", *url, "--steps", "2", "--dry-run") == (
        0,
        "DRY RUN - Would rollback the following migrations:\n\n"
        + listing
        + "\nRun without --dry-run to apply.\n",
        "",
    )
    status, out, err = _db("rollback", *url, input="n\n")
    assert (status, out.splitlines()[-1], err) == (0, "Aborted.", "")
    status, out, err = _db("rollback", *url, input="y\n")
    assert status == 1
    assert err == (
        "ERROR: Rollback is a destructive operation that may cause data loss. "
        "Pass force=True to confirm this is intentional.\n"
    )
    assert _db("version", *url)[1].splitlines()[1] == "Current version: 3"

    status, out, err = _db("rollback", *url, "--steps", "0", "--force")
    assert status == 2 and "--steps" in err
    assert _db("rollback", *url, "--force") == (
        0,
        f"Rolling back 1 migration(s):\n{listing.split('  V002')[0]}"
        "\nSuccessfully rolled back 1 migration(s):\n  V003\n",
        "",
    )

    status, out, _ = _db("upgrade", *url)
    assert status == 0 and f"Successfully applied {len(shipped) - 2} migration(s):" in out
    assert _db("version", *url)[1].splitlines()[-1] == "Status: Up to date"
    assert _db("pending", *url)[1] == "No pending migrations.\n"


def test_history_reports_failures_other_than_a_missing_table(fresh_db: str) -> None:
    async def odd_version_table() -> None:
        from sqlalchemy import text
        from sqlalchemy.ext.asyncio import create_async_engine

        engine = create_async_engine(fresh_db)
        try:
            async with engine.begin() as conn:
                await conn.execute(text("CREATE SCHEMA korva"))
                await conn.execute(text("CREATE TABLE korva.schema_versions (version int)"))
        finally:
            await engine.dispose()

    asyncio.run(odd_version_table())
    status, out, err = _db("history", "--database-url", fresh_db)
    assert status == 1 and out == ""
    assert err.startswith("ERROR: Failed to read migration history: ")
    assert "No migrations have been applied yet." not in out + err


def test_history_row_layout() -> None:
    from datetime import datetime

    from korva.cli.main import _history_row

    when = datetime(2026, 1, 2, 3, 4, 5)
    assert _history_row(7, "x" * 40, when, "1.0") == (
        f"V007       {'x' * 40} 2026-01-02 03:04     1.0       "
    )
    assert _history_row(1000, "y" * 41, None, "") == (
        f"V1000       {'y' * 37}... {'N/A':<20} {'N/A':<10}"
    )
    assert _history_row(2, None, None, None) == f"V002       {'':<40} {'N/A':<20} {'N/A':<10}"


def test_upgrade_failure_is_reported(fresh_db: str, monkeypatch: pytest.MonkeyPatch) -> None:
    from korva.providers.native.migrations import MigrationError

    def broken(self: MigrationRunner, target_version: int | None = None) -> list[int]:
        raise MigrationError("Failed to apply V001: boom")

    monkeypatch.setattr(MigrationRunner, "run_migrations", broken)
    status, out, err = _db("upgrade", "--database-url", fresh_db)
    assert status == 1 and out.startswith("Applying ")
    assert err == "ERROR: Migration failed: Failed to apply V001: boom\n"


READS_ONLY = ["Reads only: it takes no lock and changes nothing", "running services are not"]


@pytest.mark.parametrize(
    ("command", "said"),
    [
        ("version", READS_ONLY),
        ("pending", READS_ONLY),
        ("history", READS_ONLY),
        (
            "upgrade",
            [
                "through a connection pooler (PgBouncer) it is refused at once",
                "holds korva's migration lock",
                "waits for it, whatever statement_timeout is set, and logs who holds it",
                "version 16 builds one index at a time, each table refusing writes",
                "run it again to go on",
                "?options=-c%20role%3Downer",
            ],
        ),
        (
            "rollback",
            [
                "Stop the services of this release first",
                "a connection pooler is refused",
                "holds the migration lock",
                "names the --steps that go on",
            ],
        ),
    ],
)
def test_each_db_command_says_what_it_does_to_a_running_service(
    command: str, said: list[str]
) -> None:
    result = korva(["db", command, "--help"])
    assert result.exit_code == 0, result.output
    shown = " ".join(result.output.split())  # as one line: click wraps the text
    assert [phrase for phrase in said if phrase not in shown] == [], result.output
