"""The ``db`` group of the ``korva`` command line: the native schema migrations."""

from __future__ import annotations

from typing import Any

import click

from korva.cli._options import (
    _SECRET_HELP_C,
    _URL_HELP_B,
    DATABASE_HINT,
    _database_url_option,
    _database_url_secret_option,
    _fail,
    _failure_step,
    _redact,
    _resolved_database_url,
    async_command,
)

# --------------------------------------------------------------------------------------------
# db


@click.group()
def db() -> None:
    """Database migration commands.

    Manage Korva database schema migrations without conflicting
    with your application's Alembic setup.
    """


def _version_label(version: int) -> str:
    return f"V{version:03d}"


def _migration_line(migration: Any) -> str:
    return f"  {_version_label(migration.version)}: {migration.description}"


def _stopped_note(leftovers: list[str]) -> str:
    return f"stopped halfway; built, not recorded: {', '.join(leftovers)}"


def _echo_stopped(stopped: list[tuple[Any, list[str]]]) -> None:
    """One line for each version an upgrade stopped halfway left in part: the version table
    does not show it."""
    for migration, leftovers in stopped:
        click.echo(f"{_version_label(migration.version)} {_stopped_note(leftovers)}")


def _incomplete_note(missing: list[str]) -> str:
    return f"recorded, missing: {', '.join(missing)} (korva db upgrade builds them again)"


def _echo_incomplete(incomplete: list[tuple[Any, list[str]]]) -> None:
    """One line for each recorded version of which part is missing (a rollback stopped halfway
    dropped it): the version table does not show it either."""
    for migration, missing in incomplete:
        click.echo(f"{_version_label(migration.version)} {_incomplete_note(missing)}")


def _print_migrations_with_warnings(
    migrations: list[Any], reversed_order: bool = True, stopped: dict[int, list[str]] | None = None
) -> None:
    ordered = list(reversed(migrations)) if reversed_order else list(migrations)
    for migration in ordered:
        line = _migration_line(migration)
        if stopped and migration.version in stopped:
            line += f" ({_stopped_note(stopped[migration.version])})"
        click.echo(line)
        for warning in migration.get_downgrade_warnings():
            click.echo(f"    WARNING: {warning}")


def _import_migration_stack() -> tuple[Any, Any, Any, Any]:
    """create_async_engine, KORVA_SCHEMA, MigrationRunner, MigrationError; or the ERROR line."""
    try:
        from korva.providers.native._connection import create_async_engine
        from korva.providers.native.migrations import (
            KORVA_SCHEMA,
            MigrationError,
            MigrationRunner,
        )
    except ImportError as exc:
        _fail(f"PostgreSQL provider not available: {exc}")
    return create_async_engine, KORVA_SCHEMA, MigrationRunner, MigrationError


class _MigrationSession:
    """The engine and runner of one `db` command; both engines are disposed when it ends.

    Entering makes one connection, so that a URL that cannot be used or a server that cannot
    be reached is reported as such before the command starts its work.
    """

    def __init__(self, resolved_db_url: str) -> None:
        create_async_engine, self.schema, runner_cls, self.error_cls = _import_migration_stack()
        self.url = resolved_db_url
        with _failure_step("Failed to connect to database", DATABASE_HINT):
            self.engine = create_async_engine(resolved_db_url)
            try:
                self.runner = runner_cls(self.engine)
            except BaseException:
                self.engine.sync_engine.dispose()
                raise

    async def __aenter__(self) -> _MigrationSession:
        try:
            with _failure_step("Failed to connect to database", DATABASE_HINT):
                self.runner._sync_engine.connect().close()
        except BaseException:
            await self.__aexit__()
            raise
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        try:
            self.runner._sync_engine.dispose()
        finally:
            await self.engine.dispose()


@db.command("version")
@_database_url_option(_URL_HELP_B)
@_database_url_secret_option(_SECRET_HELP_C)
@click.pass_context
@async_command
async def db_version(
    ctx: click.Context, database_url: str | None, database_url_secret: str | None
) -> None:
    """Show current Korva schema version.

    Reads only: it takes no lock and changes nothing, so running services are not affected.
    """
    resolved_db_url = await _resolved_database_url(database_url, database_url_secret)
    async with _MigrationSession(resolved_db_url) as m:
        current = m.runner.get_current_version()
        migrations = m.runner._load_migrations()
        latest = migrations[-1].version if migrations else 0
        click.echo(f"Korva Schema: {m.schema}")
        click.echo(f"Current version: {current}")
        click.echo(f"Latest version: {latest}")
        incomplete = m.runner.get_incomplete_migrations()
        if current < latest:
            pending = sum(1 for migration in migrations if migration.version > current)
            click.echo(f"Status: {pending} migration(s) pending")
        elif current == latest and incomplete:
            click.echo("Status: Incomplete (korva db upgrade builds what is missing)")
        elif current == latest:
            click.echo("Status: Up to date")
        else:
            click.echo("Status: Database is ahead of installed migrations (unexpected)")
        _echo_incomplete(incomplete)
        _echo_stopped(m.runner.get_stopped_migrations())


@db.command("pending")
@_database_url_option(_URL_HELP_B)
@_database_url_secret_option(_SECRET_HELP_C)
@click.pass_context
@async_command
async def db_pending(
    ctx: click.Context, database_url: str | None, database_url_secret: str | None
) -> None:
    """Show pending migrations.

    Reads only: it takes no lock and changes nothing, so running services are not affected.
    """
    resolved_db_url = await _resolved_database_url(database_url, database_url_secret)
    async with _MigrationSession(resolved_db_url) as m:
        pending = m.runner.get_pending_migrations()
        if not pending:
            click.echo("No pending migrations.")
            _echo_incomplete(m.runner.get_incomplete_migrations())
            return
        stopped = {mig.version: left for mig, left in m.runner.get_stopped_migrations()}
        click.echo(f"Pending migrations ({len(pending)}):")
        click.echo("")
        for migration in pending:
            line = _migration_line(migration)
            if migration.version in stopped:
                line += f" ({_stopped_note(stopped[migration.version])})"
            click.echo(line)


@db.command("upgrade")
@_database_url_option(_URL_HELP_B)
@_database_url_secret_option(_SECRET_HELP_C)
@click.option("--target", type=int, default=None, help="Target version (default: latest)")
@click.option("--dry-run", is_flag=True, help="Show what would be applied without executing")
@click.pass_context
@async_command
async def db_upgrade(
    ctx: click.Context,
    database_url: str | None,
    database_url_secret: str | None,
    target: int | None,
    dry_run: bool,
) -> None:
    """Apply pending migrations.

    Run it as the schema's owner straight against the PostgreSQL server, before services of the
    new release start: through a connection pooler (PgBouncer) it is refused at once, before
    any lock is taken. It holds korva's migration lock while it works; another run, or a
    service starting while a version is pending, waits for it, whatever statement_timeout is
    set, and logs who holds it after 5 seconds and every 30 seconds after. Running services go
    on, but their statements on a table that a version changes wait for that version's
    transaction; version 16 builds one index at a time, each table refusing writes (reads go
    on) only while its own index builds. A run stopped halfway (killed, or by the role's
    lock_timeout or statement_timeout) keeps the versions it applied: run it again to go on.
    The URL's libpq options hold on every connection of the run: ?options=-c%20role%3Downer
    to take the owner's role, -c statement_timeout=0 to outlast a role's timeout.
    """
    resolved_db_url = await _resolved_database_url(database_url, database_url_secret)
    async with _MigrationSession(resolved_db_url) as m:
        pending = m.runner.get_pending_migrations()
        if target is not None:
            pending = [migration for migration in pending if migration.version <= target]
        # What is missing of a recorded version is built again first: later versions may
        # build on it.
        incomplete = m.runner.get_incomplete_migrations()
        if not pending and not incomplete:
            click.echo("No pending migrations.")
            return
        if dry_run:
            if incomplete:
                click.echo("DRY RUN - Would build again what recorded versions miss:")
                click.echo("")
                for migration, missing in incomplete:
                    click.echo(f"{_migration_line(migration)} (missing: {', '.join(missing)})")
                click.echo("")
            if pending:
                click.echo("DRY RUN - Would apply the following migrations:")
                click.echo("")
                for migration in pending:
                    click.echo(_migration_line(migration))
                click.echo("")
            click.echo("Run without --dry-run to apply.")
            return
        try:
            if incomplete:
                click.echo(f"Building again what {len(incomplete)} recorded version(s) miss...")
                for version, missing in m.runner.complete_recorded():
                    click.echo(f"Rebuilt {_version_label(version)}: {', '.join(missing)}")
            if not pending:
                return
            click.echo(f"Applying {len(pending)} migration(s)...")
            applied = m.runner.run_migrations(target_version=target)
            click.echo("")
            click.echo(f"Successfully applied {len(applied)} migration(s):")
            for version in applied:
                click.echo(f"  {_version_label(version)}")
        except Exception as exc:
            _fail(f"Migration failed: {_redact(str(exc), resolved_db_url)}")


@db.command("rollback")
@_database_url_option(_URL_HELP_B)
@_database_url_secret_option(_SECRET_HELP_C)
@click.option(
    "--steps",
    # Below 1 would select no migration or, by slicing, all of them: refused by click.
    type=click.IntRange(min=1),
    default=1,
    help="Number of migrations to rollback (default: 1)",
)
@click.option("--force", is_flag=True, help="Required to confirm destructive rollback operation")
@click.option("--dry-run", is_flag=True, help="Show what would be rolled back without executing")
@click.pass_context
@async_command
async def db_rollback(
    ctx: click.Context,
    database_url: str | None,
    database_url_secret: str | None,
    steps: int,
    force: bool,
    dry_run: bool,
) -> None:
    """Rollback migrations (destructive operation).

    Rollback may cause data loss. You must use --force to confirm.

    Stop the services of this release first: they may need what it drops, and one that starts
    afterwards applies the versions again (auto_create_tables, the default) or, as a role
    without DDL, refuses to start. Like `korva db upgrade` it runs straight against the server
    (a connection pooler is refused) and holds the migration lock, and services' statements on
    a table it changes wait for its transaction. A rollback stopped by the role's lock_timeout
    or statement_timeout names the --steps that go on from where it stopped.
    """
    resolved_db_url = await _resolved_database_url(database_url, database_url_secret)
    async with _MigrationSession(resolved_db_url) as m:
        applied = m.runner.get_applied_migrations()
        # A version a stopped upgrade left in part is undone first, besides the recorded ones.
        stopped = {mig.version: left for mig, left in m.runner.get_stopped_migrations()}
        if not applied and not stopped:
            click.echo("No migrations to rollback.")
            return
        to_revert = [
            *(applied[-steps:] if applied else []),
            *(mig for mig in m.runner._load_migrations() if mig.version in stopped),
        ]
        if dry_run:
            click.echo("DRY RUN - Would rollback the following migrations:")
            click.echo("")
            _print_migrations_with_warnings(to_revert, stopped=stopped)
            click.echo("")
            click.echo("Run without --dry-run to apply.")
            return
        click.echo(f"Rolling back {len(to_revert)} migration(s):")
        _print_migrations_with_warnings(to_revert, stopped=stopped)
        if not force and not click.confirm("Are you sure you want to rollback?"):
            click.echo("Aborted.")
            return
        try:
            reverted = m.runner.rollback(steps=steps, force=force)
            click.echo("")
            click.echo(f"Successfully rolled back {len(reverted)} migration(s):")
            for version in reverted:
                click.echo(f"  {_version_label(version)}")
        except m.error_cls as exc:
            _fail(_redact(str(exc), resolved_db_url))


def _history_row(version: int, description: str | None, applied_at: Any, library: Any) -> str:
    text = description or ""
    if len(text) > 40:
        text = text[:37] + "..."
    applied = applied_at.strftime("%Y-%m-%d %H:%M") if applied_at else "N/A"
    library_text = library if isinstance(library, str) and library else "N/A"
    return f"{_version_label(version)}       {text:<40} {applied:<20} {library_text:<10}"


@db.command("history")
@_database_url_option(_URL_HELP_B)
@_database_url_secret_option(_SECRET_HELP_C)
@click.pass_context
@async_command
async def db_history(
    ctx: click.Context, database_url: str | None, database_url_secret: str | None
) -> None:
    """Show migration history.

    Reads only: it takes no lock and changes nothing, so running services are not affected.
    """
    resolved_db_url = await _resolved_database_url(database_url, database_url_secret)
    async with _MigrationSession(resolved_db_url) as m:
        try:
            # Only a missing version table means "nothing applied"; any other failure is
            # reported, never shown as an empty history.
            rows = m.runner.get_history()
        except Exception as exc:
            _fail(f"Failed to read migration history: {_redact(str(exc), resolved_db_url)}")

        stopped = m.runner.get_stopped_migrations()
        if not rows:
            click.echo("No migrations have been applied yet.")
            click.echo("")
            pending = m.runner.get_pending_migrations()
            if pending:
                click.echo(f"Run 'korva db upgrade' to apply {len(pending)} pending migration(s).")
            _echo_stopped(stopped)
            return

        incomplete = m.runner.get_incomplete_migrations()
        click.echo("Migration history:")
        click.echo("")
        click.echo(f"{'Version':<10} {'Description':<40} {'Applied At':<20} {'Library':<10}")
        click.echo("-" * 80)
        for version, description, applied_at, library_version in rows:
            click.echo(_history_row(version, description, applied_at, library_version))
        click.echo("")
        click.echo(f"Total: {len(rows)} migration(s) applied")
        _echo_incomplete(incomplete)
        _echo_stopped(stopped)
