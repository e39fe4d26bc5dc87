"""The ``bootstrap-admin`` and ``verify`` commands of the ``korva`` command line."""

from __future__ import annotations

import asyncio
import sys
from typing import Any

import click

from korva.cli._options import (
    _SECRET_HELP_C,
    _URL_HELP_A,
    _URL_HELP_B,
    EXIT_ALREADY_EXISTS,
    EXIT_ERROR,
    _config_error_text,
    _connection_failure,
    _database_url_option,
    _database_url_secret_option,
    _fail,
    _postgresql_missing,
    _redact,
    _resolved_database_url,
    _sentences,
    _short_database_url,
    _verbose,
    async_command,
)

# --------------------------------------------------------------------------------------------
# bootstrap-admin


def _print_existing_admins(existing_admins: list[Any]) -> None:
    click.echo("PLATFORM_ADMIN user(s) already exist (idempotent - no action needed).", err=True)
    click.echo("", err=True)
    click.echo(f"Existing admins: {len(existing_admins)}", err=True)
    for admin in existing_admins:
        click.echo(f"  - {admin.id}: {admin.email} ({admin.display_name})", err=True)
    click.echo("", err=True)
    click.echo("Use --force to create an additional admin (not recommended).", err=True)


def _print_bootstrap_admin_success(user: Any, org: Any, role_name: str) -> None:
    rule = "=" * 60
    click.echo("")
    click.echo(rule)
    click.echo("PLATFORM_ADMIN user created successfully!")
    click.echo(rule)
    click.echo("")
    click.echo(f"User ID:      {user.id}")
    click.echo(f"Email:        {user.email}")
    click.echo(f"Username:     {user.username}")
    click.echo(f"Display name: {user.display_name}")
    click.echo(f"Organization: {org.name} ({org.id})")
    click.echo(f"Role:         {role_name}")
    click.echo("")
    click.echo("This user can now assign roles to other users via the API.")


async def _get_or_create_organization(
    session: Any, organization_model_cls: Any, organization_slug: str, organization_name: str
) -> Any:
    import uuid

    from sqlalchemy import select

    found = await session.execute(
        select(organization_model_cls).where(organization_model_cls.slug == organization_slug)
    )
    org = found.scalar_one_or_none()
    if org is None:
        org = organization_model_cls(
            id=str(uuid.uuid4()), name=organization_name, slug=organization_slug
        )
        session.add(org)
        await session.flush()
        click.echo(f"  Created organization: {organization_name} ({org.id})")
    else:
        click.echo(f"  Using existing organization: {org.name} ({org.id})")
    return org


async def _get_or_create_user(
    session: Any,
    user_model_cls: Any,
    existing_user: Any,
    email: str,
    username: str,
    display_name: str,
    org_id: str,
) -> Any:
    import json
    import uuid
    from datetime import UTC, datetime

    from korva.core.types.user import PLATFORM_ADMIN_FLAG

    if existing_user is not None:
        click.echo(f"  Using existing user: {existing_user.email} ({existing_user.id})")
        return existing_user
    created_at = datetime.now(UTC).replace(tzinfo=None).isoformat()
    user = user_model_cls(
        id=str(uuid.uuid4()),
        email=email,
        username=username,
        display_name=display_name,
        is_active=True,
        is_verified=True,
        organization_id=org_id,
        metadata_json=json.dumps(
            {PLATFORM_ADMIN_FLAG: True, "created_via": "cli_bootstrap", "created_at": created_at}
        ),
    )
    session.add(user)
    await session.flush()
    click.echo(f"  Created user: {email} ({user.id})")
    return user


async def _get_or_create_role(
    session: Any, role_model_cls: Any, existing_role: Any, role_name: str
) -> Any:
    import uuid

    if existing_role is not None:
        click.echo(f"  Using existing role: {existing_role.name} ({existing_role.id})")
        return existing_role
    role = role_model_cls(
        id=str(uuid.uuid4()),
        name=role_name,
        description="Platform administrator with full access to all organizations",
    )
    session.add(role)
    await session.flush()
    click.echo(f"  Created role: {role_name} ({role.id})")
    return role


async def _assign_role_to_user(
    session: Any, user_role_model_cls: Any, user_id: str, role_id: str, role_name: str
) -> None:
    from sqlalchemy import select

    found = await session.execute(
        select(user_role_model_cls).where(
            user_role_model_cls.user_id == user_id, user_role_model_cls.role_id == role_id
        )
    )
    if found.scalar_one_or_none() is not None:
        click.echo("  Role already assigned to user")
        return
    session.add(user_role_model_cls(user_id=user_id, role_id=role_id))
    click.echo(f"  Assigned {role_name} role to user")


async def _migrate_schema(engine: Any, runner_cls: Any) -> None:
    """Bring the native schema up to date, as the native provider does on first use."""
    runner = runner_cls(engine)

    def migrate() -> None:
        try:
            runner.run_migrations()
        finally:
            runner._sync_engine.dispose()

    await asyncio.to_thread(migrate)


@click.command()
@_database_url_option(_URL_HELP_A)
@_database_url_secret_option(_SECRET_HELP_C)
@click.option("--email", required=True, help="Email address for the admin user")
@click.option(
    "--username", default=None, help="Username for the admin user (defaults to email prefix)"
)
@click.option("--display-name", default="Platform Admin", help="Display name for the admin user")
@click.option("--organization-name", default="Platform", help="Name of the default organization")
@click.option("--organization-slug", default="platform", help="Slug for the default organization")
@click.option("--dry-run", is_flag=True, help="Validate configuration without creating the admin")
@click.option(
    "--force", is_flag=True, help="Allow creating additional PLATFORM_ADMIN users (not recommended)"
)
@click.pass_context
@async_command
async def bootstrap_admin(
    ctx: click.Context,
    database_url: str | None,
    database_url_secret: str | None,
    email: str,
    username: str | None,
    display_name: str,
    organization_name: str,
    organization_slug: str,
    dry_run: bool,
    force: bool,
) -> None:
    """Create the initial PLATFORM_ADMIN user.

    Creates the first PLATFORM_ADMIN user when no admin exists yet. It bypasses the normal role
    checks, since an admin would otherwise be needed to create an admin.

    \b
    Security Requirements:
      - Only works when no PLATFORM_ADMIN user exists (unless --force)
      - Should only be run during initial system setup
      - Creates organization, user, role, and role assignment directly in DB

    \b
    Examples:
      korva bootstrap-admin \\
        --database-url postgresql+asyncpg://user:pass@localhost/db \\
        --email admin@example.com --display-name "System Administrator"

    \b
      korva bootstrap-admin \\
        --database-url-secret aws-secretsmanager://korva/db-url \\
        --email admin@example.com --display-name "System Administrator"
    """
    import uuid

    from sqlalchemy import select
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    resolved_db_url = await _resolved_database_url(database_url, database_url_secret)

    try:
        from korva.providers.native._connection import create_async_engine
        from korva.providers.native.migrations import KORVA_SCHEMA, MigrationRunner
        from korva.providers.native.models import (
            OrganizationModel,
            RoleModel,
            UserModel,
            UserRoleModel,
        )
    except ImportError as exc:
        _postgresql_missing(exc)

    from korva.core.roles.standard import StandardRole

    username_given = bool(username)
    if not username:
        username = f"{email.split('@', 1)[0]}_{str(uuid.uuid4())[:8]}"

    # Values longer than their columns are refused here, with the option to shorten, instead
    # of failing inside the transaction.
    for label, value, column in (
        ("--email", email, UserModel.__table__.c.email),
        (
            "--username" if username_given else "The user name made from --email",
            username,
            UserModel.__table__.c.username,
        ),
        ("--display-name", display_name, UserModel.__table__.c.display_name),
        ("--organization-name", organization_name, OrganizationModel.__table__.c.name),
        ("--organization-slug", organization_slug, OrganizationModel.__table__.c.slug),
    ):
        limit = getattr(column.type, "length", None)
        if limit is not None and len(value) > limit:
            hint = "" if label.startswith("--") else " Give a shorter --username."
            _fail(f"{label} is too long: {len(value)} characters, at most {limit}.{hint}")

    if _verbose(ctx):
        click.echo(f"Database URL: {_short_database_url(resolved_db_url)}")
        click.echo(f"Email: {email}")
        click.echo(f"Username: {username}")
        click.echo(f"Display name: {display_name}")
        click.echo(f"Organization: {organization_name} ({organization_slug})")

    try:
        # The rows go where the native provider reads them: the library's own schema.
        engine = create_async_engine(
            resolved_db_url,
            execution_options={"schema_translate_map": {None: KORVA_SCHEMA}},
            # The admin's password hash is a statement parameter: keep it out of error texts.
            hide_parameters=True,
        )
        session_factory = async_sessionmaker(engine, class_=AsyncSession, expire_on_commit=False)
    except Exception as exc:
        _fail(f"Failed to connect to database: {_redact(str(exc), resolved_db_url)}")

    try:
        try:
            await _migrate_schema(engine, MigrationRunner)
        except Exception as exc:
            _connection_failure(exc)

        role_name = StandardRole.PLATFORM_ADMIN.value
        async with session_factory() as session:
            found_role = await session.execute(select(RoleModel).where(RoleModel.name == role_name))
            existing_role = found_role.scalar_one_or_none()
            if existing_role is not None:
                admins = await session.execute(
                    select(UserModel)
                    .join(UserRoleModel, UserModel.id == UserRoleModel.user_id)
                    .where(UserRoleModel.role_id == existing_role.id)
                )
                existing_admins = list(admins.scalars().all())
                if existing_admins and not force:
                    _print_existing_admins(existing_admins)
                    sys.exit(EXIT_ALREADY_EXISTS)

            if dry_run:
                click.echo("DRY RUN: Configuration validated successfully.")
                click.echo("")
                click.echo("Would create PLATFORM_ADMIN user with:")
                click.echo(f"  Email: {email}")
                click.echo(f"  Username: {username}")
                click.echo(f"  Display name: {display_name}")
                click.echo(f"  Organization: {organization_name} ({organization_slug})")
                return

            click.echo("Creating PLATFORM_ADMIN user...")
            org = await _get_or_create_organization(
                session, OrganizationModel, organization_slug, organization_name
            )
            found_user = await session.execute(
                select(UserModel).where(
                    UserModel.email == email, UserModel.organization_id == org.id
                )
            )
            existing_user = found_user.scalar_one_or_none()
            if existing_user is not None and not force:
                click.echo(f"User with email {email} already exists.", err=True)
                click.echo("Use --force to assign PLATFORM_ADMIN to existing user.", err=True)
                sys.exit(EXIT_ALREADY_EXISTS)
            user = await _get_or_create_user(
                session, UserModel, existing_user, email, username, display_name, org.id
            )
            role = await _get_or_create_role(session, RoleModel, existing_role, role_name)
            await _assign_role_to_user(session, UserRoleModel, user.id, role.id, role_name)
            await session.commit()
    finally:
        await engine.dispose()

    _print_bootstrap_admin_success(user, org, role_name)


# --------------------------------------------------------------------------------------------
# verify

_THIRD_PARTY_HINT = (
    "korva verify takes the key as --encryption-key, and --no-third-party-provider checks a "
    "set-up with enable_third_party_provider=False"
)


@click.command()
@_database_url_option(_URL_HELP_B)
@_database_url_secret_option(_SECRET_HELP_C)
@click.option(
    "--secret-key", envvar="KORVA_SECRET_KEY", default=None, help="JWT signing secret key"
)
@click.option(
    "--encryption-key",
    envvar="KORVA_ENCRYPTION_KEY",
    default=None,
    help="Fernet encryption key for third-party integrations",
)
@click.option(
    "--test-connection/--no-test-connection",
    default=True,
    help="Test database connectivity (default: yes)",
)
@click.option(
    "--third-party-provider/--no-third-party-provider",
    default=True,
    help=(
        "Check with third-party integrations on (default: yes); --no-third-party-provider "
        "checks a set-up with enable_third_party_provider=False, which needs no encryption key"
    ),
)
@click.option("--strict", is_flag=True, help="Treat warnings as errors")
@click.pass_context
@async_command
async def verify(
    ctx: click.Context,
    database_url: str | None,
    database_url_secret: str | None,
    secret_key: str | None,
    encryption_key: str | None,
    test_connection: bool,
    third_party_provider: bool,
    strict: bool,
) -> None:
    """Verify Korva configuration for Build Verification Testing (BVT).

    Run this during deployment to catch configuration issues early. It validates all settings
    and optionally tests database connectivity.

    \b
    Checks performed:
      - Database URL format
      - Secret key not default
      - Encryption key format (if provided)
      - Database connectivity (optional)
      - Schema exists
      - Migration status

    \b
    Examples:
      # Basic verification
      korva verify --database-url postgresql+asyncpg://user:pass@localhost/db

    \b
      # Full verification with all keys
      korva verify --database-url postgresql+asyncpg://user:pass@localhost/db \\
        --secret-key "$KORVA_SECRET_KEY" --encryption-key "$KORVA_ENCRYPTION_KEY"

    \b
      # Configuration only, no database connection
      korva verify --database-url postgresql+asyncpg://user:pass@localhost/db \\
        --no-test-connection

    \b
      # A set-up with third-party integrations off (enable_third_party_provider=False)
      korva verify --database-url postgresql+asyncpg://user:pass@localhost/db \\
        --secret-key "$KORVA_SECRET_KEY" --no-third-party-provider

    \b
      # Strict mode: warnings fail the run
      korva verify --database-url postgresql+asyncpg://user:pass@localhost/db --strict

    \b
    Exit codes:
      0 - All checks passed
      1 - Errors found (or warnings in strict mode)
    """
    resolved_db_url = await _resolved_database_url(database_url, database_url_secret)

    try:
        from korva.providers.native.config import _ERR_THIRD_PARTY_ENCRYPTION, NativeConfig
    except ImportError as exc:
        _postgresql_missing(exc)

    config_kwargs: dict[str, Any] = {"database_url": resolved_db_url}
    if secret_key:
        config_kwargs["secret_key"] = secret_key
    if encryption_key:
        config_kwargs["encryption_key"] = encryption_key
    if not third_party_provider:
        config_kwargs["enable_third_party_provider"] = False
    try:
        config = NativeConfig(**config_kwargs)
    except Exception as exc:
        text = _redact(_config_error_text(exc), resolved_db_url, secret_key, encryption_key)
        if _ERR_THIRD_PARTY_ENCRYPTION in text:
            # The refusal names the settings; say which options of this command they are.
            text = _sentences(text, _THIRD_PARTY_HINT)
        _fail(f"Invalid configuration: {text}")

    click.echo("Korva Configuration Verification")
    click.echo("=" * 40)
    click.echo("")
    if test_connection:
        click.echo("Running full verification (with database connection test)...")
        result = await config.verify_connection()
    else:
        click.echo("Running config-only verification (no database connection)...")
        result = config.verify()

    click.echo("")
    click.echo(result.format_report(include_passed=_verbose(ctx)))

    if not result.is_valid:
        click.echo("")
        click.echo("VERIFICATION FAILED", err=True)
        sys.exit(EXIT_ERROR)
    if strict and result.has_warnings:
        click.echo("")
        click.echo("VERIFICATION FAILED (strict mode: warnings treated as errors)", err=True)
        sys.exit(EXIT_ERROR)
    click.echo("")
    click.echo("VERIFICATION PASSED")
