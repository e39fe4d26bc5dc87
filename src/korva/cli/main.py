"""The ``korva`` administration command line.

Operators bootstrap platform API keys straight into a secret manager, list, rotate and revoke API
keys, create the first platform administrator, verify a native configuration and run the native
schema migrations. Plain key values only ever travel from the key store into a secret manager:
no command prints or logs them.

The native provider, SQLAlchemy, the table models and the migration runner are imported inside
the commands, so that a missing optional dependency is reported as such instead of breaking the
whole command line.
"""

from __future__ import annotations

import asyncio
import logging
import re
import sys
from collections.abc import Callable, Coroutine
from functools import wraps
from typing import TYPE_CHECKING, Any, NoReturn
from urllib.parse import unquote

import click

from korva.cli.secrets import SecretManagerError, get_secret, parse_secret_url, store_secret

if TYPE_CHECKING:
    from korva.cli.secrets import SecretMetadata
    from korva.core.types.api_key import ApiKey
    from korva.providers.native.config import NativeConfig

logger = logging.getLogger(__name__)

EXIT_SUCCESS = 0
EXIT_ALREADY_EXISTS = 0
EXIT_ERROR = 1
FILE_SCHEME = "file://"
POSTGRESQL_INSTALL_MSG = "Install with: pip install korva[postgresql]"
VALID_SECRET_SCHEMES = (
    "aws-secretsmanager://",
    "vault://",
    "gcp-secretmanager://",
    FILE_SCHEME,
)

LOG_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"
# Client libraries whose DEBUG records carry request and response bodies (botocore logs the
# SecretString of every call): they never go below INFO, whatever --verbose says.
_QUIET_LOGGERS = ("botocore", "boto3", "urllib3", "hvac", "google")


# --------------------------------------------------------------------------------------------
# Shared helpers


def _fail(message: str) -> NoReturn:
    """Print an "ERROR: " line on standard error and stop with status 1."""
    click.echo(f"ERROR: {message}", err=True)
    sys.exit(EXIT_ERROR)


_URL_PASSWORD = re.compile(r"^(?P<head>[^:/?#@]+://[^:/?#@]*):(?P<password>.*)@")
_BARE_PASSWORD = re.compile(r"^(?P<head>[^:/?#@]*):(?P<password>.*)@")


def _password_pattern(url: str) -> re.Pattern[str]:
    return _URL_PASSWORD if "://" in url else _BARE_PASSWORD


def _mask_database_url(url: str) -> str:
    """The URL with its password replaced by "***". The match runs to the last "@", so a
    password holding "@" or "/" is masked whole (at worst more than the password is hidden)."""
    return _password_pattern(url).sub(lambda m: f"{m.group('head')}:***@", url, count=1)


def _redact(text: str, database_url: str | None, *secrets: str | None) -> str:
    """`text` with the database URL's password (as written and decoded) and `secrets` masked."""
    hidden: set[str] = {s for s in secrets if s}
    if database_url:
        match = _password_pattern(database_url).match(database_url)
        if match and match.group("password"):
            hidden.update({match.group("password"), unquote(match.group("password"))})
    for secret in sorted(hidden, key=len, reverse=True):
        if secret:
            text = text.replace(secret, "***")
    return text


def _short_database_url(resolved_db_url: str) -> str:
    if not resolved_db_url:
        return "(from secret)"
    return _mask_database_url(resolved_db_url)[:20] + "..."


def _config_error_text(exc: Exception) -> str:
    """The validation messages of a refused configuration, without the values it was given.

    A record's own error text quotes the input (the signing and encryption keys among it), so
    only each error's location and message are kept.
    """
    from pydantic import ValidationError

    if not isinstance(exc, ValidationError):
        return str(exc)
    parts: list[str] = []
    for error in exc.errors(include_url=False, include_input=False, include_context=False):
        message = str(error.get("msg", ""))
        if message.startswith("Value error, "):
            message = message[len("Value error, ") :]
        location = ".".join(str(part) for part in error.get("loc", ()))
        parts.append(f"{location}: {message}" if location else message)
    return "; ".join(parts)


def _check_output_reference(output_secret: str) -> None:
    """Refuse a destination reference that cannot be parsed, before any key is touched.

    The parse is a form check only: it contacts no store, and the file backend's development
    warning is left to the store step itself.
    """
    try:
        parse_secret_url(output_secret, allow_insecure_file=True)
    except ValueError as exc:
        _fail(f"Invalid --output-secret: {exc}")


def _configure_logging(verbose: bool) -> None:
    logging.basicConfig(level=logging.INFO, format=LOG_FORMAT)
    # --verbose opens DEBUG for this library's own loggers only.
    logging.getLogger("korva").setLevel(logging.DEBUG if verbose else logging.NOTSET)
    for name in _QUIET_LOGGERS:
        quiet = logging.getLogger(name)
        if quiet.getEffectiveLevel() < logging.INFO:
            quiet.setLevel(logging.INFO)


# --------------------------------------------------------------------------------------------
# Frame


@click.group()
@click.option("--verbose", "-v", is_flag=True, help="Enable verbose output")
@click.pass_context
def cli(ctx: click.Context, verbose: bool) -> None:
    """Korva Command Line Interface.

    Administrative commands for Korva, including secure bootstrap of PLATFORM tier API keys.
    """
    ctx.ensure_object(dict)
    ctx.obj["verbose"] = verbose
    _configure_logging(verbose)


async def resolve_database_url(database_url: str | None, database_url_secret: str | None) -> str:
    """The database URL: given directly, or read from a secret manager."""
    if database_url:
        return database_url
    if database_url_secret:
        click.echo(f"Fetching database URL from: {database_url_secret}")
        try:
            return await get_secret(database_url_secret)
        except SecretManagerError as exc:
            raise click.ClickException(f"Failed to fetch database URL from secret: {exc}")
    raise click.ClickException("Either --database-url or --database-url-secret must be provided")


def async_command[**P, R](f: Callable[P, Coroutine[Any, Any, R]]) -> Callable[P, R]:
    """Run the coroutine command `f` to completion in an event loop of its own."""

    @wraps(f)
    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        return asyncio.run(f(*args, **kwargs))

    return wrapper


def _build_api_key_config(database_url: str) -> NativeConfig:
    """Settings for the API key commands: no signing or encryption key is needed, since the
    session and third-party stores are off."""
    from korva.providers.native.config import NativeConfig

    return NativeConfig(
        database_url=database_url,
        enable_auth_hosting=False,
        enable_third_party_provider=False,
    )


def _verbose(ctx: click.Context) -> bool:
    return bool((ctx.obj or {}).get("verbose", False))


async def _close_provider(provider: Any) -> None:
    """Release the provider's connection pool; a failure here changes no command's outcome."""
    try:
        await provider.close()
    except Exception as exc:
        logger.debug("Closing the provider failed: %s", type(exc).__name__)


def _database_url_option(help_text: str) -> Callable[[Any], Any]:
    return click.option("--database-url", envvar="KORVA_DATABASE_URL", default=None, help=help_text)


def _database_url_secret_option(help_text: str) -> Callable[[Any], Any]:
    return click.option(
        "--database-url-secret", envvar="KORVA_DATABASE_URL_SECRET", default=None, help=help_text
    )


_URL_HELP_A = "PostgreSQL database URL (mutually exclusive with --database-url-secret)"
_URL_HELP_B = "PostgreSQL database URL"
_SECRET_HELP_C = "Secret manager URL containing database URL"
_SECRET_HELP_D = (
    "Secret manager URL containing database URL (e.g., aws-secretsmanager://korva/db-url)"
)
_ALLOW_INSECURE_HELP = (
    "Permit file:// secret storage outside development (plain text, chmod 600), for infra "
    "without a secret manager. NOT recommended -- prefer a real secret manager. Also settable "
    "via KORVA_ALLOW_INSECURE_FILE_SECRET."
)


def _allow_insecure_option() -> Callable[[Any], Any]:
    return click.option(
        "--allow-insecure-file-secret",
        is_flag=True,
        envvar="KORVA_ALLOW_INSECURE_FILE_SECRET",
        help=_ALLOW_INSECURE_HELP,
    )


# --------------------------------------------------------------------------------------------
# bootstrap


def _print_invalid_secret_scheme_error() -> None:
    for line in (
        "ERROR: --output-secret must be a secret manager URL",
        "",
        "Supported schemes:",
        "  - aws-secretsmanager://secret-name",
        "  - vault://secret/path",
        "  - gcp-secretmanager://project/secret-name",
        "  - file:///path/to/secret (development only)",
        "",
        "Plain text output is NOT supported for security reasons.",
    ):
        click.echo(line, err=True)


def _check_file_scheme_warning(output_secret: str, dry_run: bool, allow_insecure: bool) -> bool:
    """True to go on, False when the operator declined plain-file storage."""
    if not output_secret.startswith(FILE_SCHEME) or dry_run:
        return True
    if allow_insecure:
        click.echo(
            "WARNING: storing the key via file:// (plain text, chmod 600) because "
            "--allow-insecure-file-secret is set. Prefer a real secret manager.",
            err=True,
        )
        return True
    click.echo("WARNING: Using file:// backend stores secrets in plain text!", err=True)
    click.echo("This should ONLY be used for local development.", err=True)
    return click.confirm("Continue anyway?")


def _print_bootstrap_verbose(
    resolved_db_url: str, output_secret: str, name: str, scope_list: list[str]
) -> None:
    click.echo(f"Database URL: {_short_database_url(resolved_db_url)}")
    click.echo(f"Output secret: {output_secret}")
    click.echo(f"Key name: {name}")
    click.echo(f"Scopes: {scope_list}")


def _print_existing_platform_keys(existing: list[ApiKey]) -> None:
    click.echo("PLATFORM key already exists (idempotent - no action needed).", err=True)
    click.echo("", err=True)
    click.echo(f"Existing keys: {len(existing)}", err=True)
    for key in existing:
        click.echo(f"  - {key.id}: {key.name} (created: {key.created_at})", err=True)
    click.echo("", err=True)
    click.echo("Use 'korva rotate' to rotate an existing key.", err=True)
    click.echo("Use --force to create an additional key (not recommended).", err=True)


def _print_bootstrap_dry_run(name: str, scope_list: list[str], output_secret: str) -> None:
    click.echo("DRY RUN: Configuration validated successfully.")
    click.echo("")
    click.echo("Would create PLATFORM key with:")
    click.echo(f"  Name: {name}")
    click.echo(f"  Scopes: {scope_list}")
    click.echo(f"  Output: {output_secret}")


def _print_bootstrap_success(api_key: ApiKey, output_secret: str, metadata: SecretMetadata) -> None:
    rule = "=" * 60
    click.echo("")
    click.echo(rule)
    click.echo("PLATFORM tier API key created successfully!")
    click.echo(rule)
    click.echo("")
    click.echo(f"Key ID:      {api_key.id}")
    click.echo(f"Key Name:    {api_key.name}")
    click.echo(f"Tier:        {api_key.tier.value}")
    click.echo(f"Scopes:      {', '.join(api_key.scopes)}")
    click.echo(f"Created:     {api_key.created_at}")
    click.echo("")
    click.echo(f"Secret stored in: {output_secret}")
    if metadata.version:
        click.echo(f"Secret version:   {metadata.version}")
    click.echo("")
    click.echo("IMPORTANT: The key was stored directly in the secret manager.")
    click.echo("It was NEVER displayed or logged for security reasons.")


@cli.command()
@_database_url_option(_URL_HELP_A)
@_database_url_secret_option(_SECRET_HELP_D)
@click.option(
    "--output-secret",
    required=True,
    help="Secret manager URL to store the key (e.g., aws-secretsmanager://korva/platform-key)",
)
@click.option("--kms-key", default=None, help="KMS key ID/alias for encryption (provider-specific)")
@click.option("--name", default="Platform Bootstrap Key", help="Name for the API key")
@click.option("--scopes", default="keys:create,org:admin", help="Comma-separated scopes to grant")
@click.option("--dry-run", is_flag=True, help="Validate configuration without creating the key")
@click.option(
    "--force", is_flag=True, help="Allow creating additional PLATFORM keys (not recommended)"
)
@_allow_insecure_option()
@click.pass_context
@async_command
async def bootstrap(
    ctx: click.Context,
    database_url: str | None,
    database_url_secret: str | None,
    output_secret: str,
    kms_key: str | None,
    name: str,
    scopes: str,
    dry_run: bool,
    force: bool,
    allow_insecure_file_secret: bool,
) -> None:
    """Create the initial PLATFORM tier API key securely.

    This command creates the first PLATFORM tier API key and stores it directly in a secret
    manager. The key is never displayed or logged.

    \b
    Security Requirements:
      - --output-secret MUST be a secret manager URL
      - Plain text output is NOT supported
      - The key is only stored in the secret manager

    \b
    Supported Secret Managers:
      - AWS Secrets Manager: aws-secretsmanager://secret-name
      - HashiCorp Vault: vault://secret/path
      - GCP Secret Manager: gcp-secretmanager://project/secret-name
      - File (development only): file:///path/to/secret

    \b
    Example:
      korva bootstrap \\
        --database-url postgresql+asyncpg://user:pass@localhost/db \\
        --output-secret aws-secretsmanager://korva/platform-key \\
        --kms-key alias/korva-secrets
    """
    if not output_secret.startswith(VALID_SECRET_SCHEMES):
        _print_invalid_secret_scheme_error()
        sys.exit(EXIT_ERROR)
    _check_output_reference(output_secret)
    if not _check_file_scheme_warning(output_secret, dry_run, allow_insecure_file_secret):
        sys.exit(EXIT_ERROR)

    try:
        resolved_db_url = await resolve_database_url(database_url, database_url_secret)
    except click.ClickException as exc:
        _fail(exc.message)

    try:
        from korva.providers.native.api_key_provider import NativeApiKeyProvider
    except ImportError as exc:
        click.echo(f"ERROR: PostgreSQL provider not available: {exc}", err=True)
        click.echo(POSTGRESQL_INSTALL_MSG, err=True)
        sys.exit(EXIT_ERROR)

    from korva.core.types.api_key import ApiKeyTier

    scope_list = [piece.strip() for piece in scopes.split(",") if piece.strip()]

    if _verbose(ctx):
        _print_bootstrap_verbose(resolved_db_url, output_secret, name, scope_list)

    try:
        config = _build_api_key_config(resolved_db_url)
    except Exception as exc:
        _fail(f"Invalid IAM configuration: {_redact(_config_error_text(exc), resolved_db_url)}")

    try:
        provider = NativeApiKeyProvider(config)
    except Exception as exc:
        _fail(f"Failed to connect to database: {_redact(str(exc), resolved_db_url)}")
    try:
        try:
            await provider.initialize()
        except Exception as exc:
            _fail(f"Failed to connect to database: {_redact(str(exc), resolved_db_url)}")

        try:
            existing = await provider.list_api_keys(tier=ApiKeyTier.PLATFORM)
            if existing and not force:
                _print_existing_platform_keys(existing)
                sys.exit(EXIT_ALREADY_EXISTS)
        except Exception as exc:
            _fail(f"Failed to check existing keys: {_redact(str(exc), resolved_db_url)}")

        if dry_run:
            _print_bootstrap_dry_run(name, scope_list, output_secret)
            return

        click.echo("Creating PLATFORM tier API key...")
        try:
            api_key, plain_key = await provider.create_bootstrap_key(name=name, scopes=scope_list)
        except Exception as exc:
            _fail(f"Failed to create API key: {_redact(str(exc), resolved_db_url)}")

        click.echo(f"Storing key in secret manager: {output_secret}")
        try:
            metadata = await store_secret(
                url=output_secret,
                value=plain_key,
                kms_key=kms_key,
                allow_insecure_file=allow_insecure_file_secret,
            )
        except Exception as exc:
            # Any failure to store leaves nobody holding the new key: revoke it again.
            text = _redact(str(exc), resolved_db_url, plain_key)
            del plain_key
            click.echo(f"ERROR: Failed to store in secret manager: {text}", err=True)
            click.echo("Rolling back API key creation...", err=True)
            try:
                await provider.revoke_api_key(api_key.id)
            except Exception:
                click.echo("WARNING: Rollback failed. Manual cleanup may be required.", err=True)
            sys.exit(EXIT_ERROR)
        del plain_key

        _print_bootstrap_success(api_key, output_secret, metadata)
    finally:
        await _close_provider(provider)


# --------------------------------------------------------------------------------------------
# list-keys, rotate, revoke


async def _open_api_key_provider(database_url: str | None, database_url_secret: str | None) -> Any:
    """The opening steps of the key commands: URL, provider class, configuration, initialize.

    Only a missing URL and a missing provider module are reported here; other failures leave
    the command as errors of their own.
    """
    try:
        resolved_db_url = await resolve_database_url(database_url, database_url_secret)
    except click.ClickException as exc:
        _fail(exc.message)
    try:
        from korva.providers.native.api_key_provider import NativeApiKeyProvider
    except ImportError as exc:
        _fail(f"PostgreSQL provider not available: {exc}")
    provider = NativeApiKeyProvider(_build_api_key_config(resolved_db_url))
    try:
        await provider.initialize()
    except BaseException:
        await _close_provider(provider)
        raise
    return provider


@cli.command()
@_database_url_option(_URL_HELP_A)
@_database_url_secret_option(_SECRET_HELP_C)
@click.option(
    "--tier",
    type=click.Choice(["platform", "organization", "personal", "all"]),
    default="all",
    help="Filter by tier",
)
@click.option("--include-revoked", is_flag=True, help="Include revoked keys")
@click.pass_context
@async_command
async def list_keys(
    ctx: click.Context,
    database_url: str | None,
    database_url_secret: str | None,
    tier: str,
    include_revoked: bool,
) -> None:
    """List API keys (metadata only, no secrets)."""
    provider = await _open_api_key_provider(database_url, database_url_secret)
    try:
        from korva.core.types.api_key import ApiKeyTier

        tier_filter = None if tier == "all" else ApiKeyTier(tier)
        keys = await provider.list_api_keys(tier=tier_filter, include_revoked=include_revoked)
        if not keys:
            click.echo("No API keys found.")
            return
        click.echo(f"Found {len(keys)} API key(s):")
        click.echo("")
        for key in keys:
            status = "active" if key.is_active else "REVOKED"
            click.echo(f"  {key.id}")
            click.echo(f"    Name:    {key.name}")
            click.echo(f"    Tier:    {key.tier.value}")
            click.echo(f"    Status:  {status}")
            click.echo(f"    Scopes:  {', '.join(key.scopes) or '(none)'}")
            click.echo(f"    Created: {key.created_at}")
            click.echo("")
    finally:
        await _close_provider(provider)


@cli.command()
@_database_url_option(_URL_HELP_A)
@_database_url_secret_option(_SECRET_HELP_C)
@click.option("--key-id", required=True, help="ID of the key to rotate")
@click.option("--output-secret", required=True, help="Secret manager URL to store the new key")
@click.option("--kms-key", default=None, help="KMS key ID/alias for encryption")
@_allow_insecure_option()
@click.pass_context
@async_command
async def rotate(
    ctx: click.Context,
    database_url: str | None,
    database_url_secret: str | None,
    key_id: str,
    output_secret: str,
    kms_key: str | None,
    allow_insecure_file_secret: bool,
) -> None:
    """Rotate an existing API key.

    This command generates a new key value for an existing API key
    and stores it in the specified secret manager.
    """
    if not output_secret.startswith(VALID_SECRET_SCHEMES):
        _fail("--output-secret must be a secret manager URL")
    # A destination that cannot be written must be refused while the old key still works.
    _check_output_reference(output_secret)

    provider = await _open_api_key_provider(database_url, database_url_secret)
    try:
        key = await provider.get_api_key(key_id)
        if key is None:
            _fail(f"Key not found: {key_id}")
        click.echo(f"Rotating key: {key.name} ({key.tier.value})")
        try:
            updated_key, plain_key = await provider.rotate_api_key(key_id)
        except Exception as exc:
            _fail(f"Failed to rotate key: {exc}")

        click.echo(f"Storing new key in: {output_secret}")
        try:
            metadata = await store_secret(
                url=output_secret,
                value=plain_key,
                kms_key=kms_key,
                allow_insecure_file=allow_insecure_file_secret,
            )
        except Exception as exc:
            text = _redact(str(exc), None, plain_key)
            del plain_key
            click.echo(f"ERROR: Failed to store in secret manager: {text}", err=True)
            click.echo(
                "WARNING: Key was rotated in database but not stored in secret manager!", err=True
            )
            click.echo("Manual intervention required.", err=True)
            sys.exit(EXIT_ERROR)
        del plain_key

        click.echo("")
        click.echo("Key rotated successfully!")
        click.echo(f"  Key ID:         {updated_key.id}")
        click.echo(f"  Secret stored:  {output_secret}")
        if metadata.version:
            click.echo(f"  Secret version: {metadata.version}")
    finally:
        await _close_provider(provider)


@cli.command()
@_database_url_option(_URL_HELP_A)
@_database_url_secret_option(_SECRET_HELP_C)
@click.option("--key-id", required=True, help="ID of the key to revoke")
@click.option("--confirm", is_flag=True, help="Skip confirmation prompt")
@click.pass_context
@async_command
async def revoke(
    ctx: click.Context,
    database_url: str | None,
    database_url_secret: str | None,
    key_id: str,
    confirm: bool,
) -> None:
    """Revoke an API key."""
    provider = await _open_api_key_provider(database_url, database_url_secret)
    try:
        key = await provider.get_api_key(key_id)
        if key is None:
            _fail(f"Key not found: {key_id}")
        click.echo("Key to revoke:")
        click.echo(f"  ID:   {key.id}")
        click.echo(f"  Name: {key.name}")
        click.echo(f"  Tier: {key.tier.value}")
        click.echo("")
        if not confirm and not click.confirm("Are you sure you want to revoke this key?"):
            click.echo("Aborted.")
            return
        success = await provider.revoke_api_key(key_id)
        if not success:
            _fail("Failed to revoke key.")
        click.echo("Key revoked successfully.")
    finally:
        await _close_provider(provider)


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
            {"is_platform_admin": True, "created_via": "cli_bootstrap", "created_at": created_at}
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


@cli.command()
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
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker, create_async_engine

    try:
        resolved_db_url = await resolve_database_url(database_url, database_url_secret)
    except click.ClickException as exc:
        _fail(exc.message)

    try:
        from korva.providers.native.migrations import KORVA_SCHEMA, MigrationRunner
        from korva.providers.native.models import (
            OrganizationModel,
            RoleModel,
            UserModel,
            UserRoleModel,
        )
    except ImportError as exc:
        click.echo(f"ERROR: PostgreSQL provider not available: {exc}", err=True)
        click.echo(POSTGRESQL_INSTALL_MSG, err=True)
        sys.exit(EXIT_ERROR)

    from korva.core.roles.standard import StandardRole

    if not username:
        username = f"{email.split('@', 1)[0]}_{str(uuid.uuid4())[:8]}"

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
        )
        session_factory = async_sessionmaker(engine, class_=AsyncSession, expire_on_commit=False)
    except Exception as exc:
        _fail(f"Failed to connect to database: {_redact(str(exc), resolved_db_url)}")

    try:
        await _migrate_schema(engine, MigrationRunner)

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


@cli.command()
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
      # Strict mode: warnings fail the run
      korva verify --database-url postgresql+asyncpg://user:pass@localhost/db --strict

    \b
    Exit codes:
      0 - All checks passed
      1 - Errors found (or warnings in strict mode)
    """
    try:
        resolved_db_url = await resolve_database_url(database_url, database_url_secret)
    except click.ClickException as exc:
        _fail(exc.message)

    try:
        from korva.providers.native.config import NativeConfig
    except ImportError as exc:
        click.echo(f"ERROR: PostgreSQL provider not available: {exc}", err=True)
        click.echo(POSTGRESQL_INSTALL_MSG, err=True)
        sys.exit(EXIT_ERROR)

    config_kwargs: dict[str, Any] = {"database_url": resolved_db_url}
    if secret_key:
        config_kwargs["secret_key"] = secret_key
    if encryption_key:
        config_kwargs["encryption_key"] = encryption_key
    try:
        config = NativeConfig(**config_kwargs)
    except Exception as exc:
        text = _redact(_config_error_text(exc), resolved_db_url, secret_key, encryption_key)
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


# --------------------------------------------------------------------------------------------
# db


@cli.group()
def db() -> None:
    """Database migration commands.

    Manage Korva database schema migrations without conflicting
    with your application's Alembic setup.
    """


def _version_label(version: int) -> str:
    return f"V{version:03d}"


def _migration_line(migration: Any) -> str:
    return f"  {_version_label(migration.version)}: {migration.description}"


def _print_migrations_with_warnings(migrations: list[Any], reversed_order: bool = True) -> None:
    ordered = list(reversed(migrations)) if reversed_order else list(migrations)
    for migration in ordered:
        click.echo(_migration_line(migration))
        for warning in migration.get_downgrade_warnings():
            click.echo(f"    WARNING: {warning}")


def _import_migration_stack() -> tuple[Any, Any, Any, Any]:
    """create_async_engine, KORVA_SCHEMA, MigrationRunner, MigrationError; or the ERROR line."""
    try:
        from sqlalchemy.ext.asyncio import create_async_engine

        from korva.providers.native.migrations import (
            KORVA_SCHEMA,
            MigrationError,
            MigrationRunner,
        )
    except ImportError as exc:
        _fail(f"PostgreSQL provider not available: {exc}")
    return create_async_engine, KORVA_SCHEMA, MigrationRunner, MigrationError


class _MigrationSession:
    """The engine and runner of one `db` command; both engines are disposed when it ends."""

    def __init__(self, resolved_db_url: str) -> None:
        create_async_engine, self.schema, runner_cls, self.error_cls = _import_migration_stack()
        self.url = resolved_db_url
        self.engine = create_async_engine(resolved_db_url)
        try:
            self.runner = runner_cls(self.engine)
        except BaseException:
            self.engine.sync_engine.dispose()
            raise

    async def __aenter__(self) -> _MigrationSession:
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
    """Show current Korva schema version."""
    resolved_db_url = await resolve_database_url(database_url, database_url_secret)
    async with _MigrationSession(resolved_db_url) as m:
        current = m.runner.get_current_version()
        migrations = m.runner._load_migrations()
        latest = migrations[-1].version if migrations else 0
        click.echo(f"Korva Schema: {m.schema}")
        click.echo(f"Current version: {current}")
        click.echo(f"Latest version: {latest}")
        if current < latest:
            click.echo(f"Status: {latest - current} migration(s) pending")
        elif current == latest:
            click.echo("Status: Up to date")
        else:
            click.echo("Status: Database is ahead of installed migrations (unexpected)")


@db.command("pending")
@_database_url_option(_URL_HELP_B)
@_database_url_secret_option(_SECRET_HELP_C)
@click.pass_context
@async_command
async def db_pending(
    ctx: click.Context, database_url: str | None, database_url_secret: str | None
) -> None:
    """Show pending migrations."""
    resolved_db_url = await resolve_database_url(database_url, database_url_secret)
    async with _MigrationSession(resolved_db_url) as m:
        pending = m.runner.get_pending_migrations()
        if not pending:
            click.echo("No pending migrations.")
            return
        click.echo(f"Pending migrations ({len(pending)}):")
        click.echo("")
        for migration in pending:
            click.echo(_migration_line(migration))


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
    """Apply pending migrations."""
    resolved_db_url = await resolve_database_url(database_url, database_url_secret)
    async with _MigrationSession(resolved_db_url) as m:
        pending = m.runner.get_pending_migrations()
        if target is not None:
            pending = [migration for migration in pending if migration.version <= target]
        if not pending:
            click.echo("No pending migrations.")
            return
        if dry_run:
            click.echo("DRY RUN - Would apply the following migrations:")
            click.echo("")
            for migration in pending:
                click.echo(_migration_line(migration))
            click.echo("")
            click.echo("Run without --dry-run to apply.")
            return
        click.echo(f"Applying {len(pending)} migration(s)...")
        try:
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
    """
    resolved_db_url = await resolve_database_url(database_url, database_url_secret)
    async with _MigrationSession(resolved_db_url) as m:
        applied = m.runner.get_applied_migrations()
        if not applied:
            click.echo("No migrations to rollback.")
            return
        to_revert = applied[-steps:]
        if dry_run:
            click.echo("DRY RUN - Would rollback the following migrations:")
            click.echo("")
            _print_migrations_with_warnings(to_revert)
            click.echo("")
            click.echo("Run without --dry-run to apply.")
            return
        click.echo(f"Rolling back {len(to_revert)} migration(s):")
        _print_migrations_with_warnings(to_revert)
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
    """Show migration history."""
    resolved_db_url = await resolve_database_url(database_url, database_url_secret)
    from sqlalchemy import inspect, text

    async with _MigrationSession(resolved_db_url) as m:
        try:
            with m.runner._sync_engine.connect() as conn:
                # Only a missing version table means "nothing applied"; any other failure is
                # reported, never shown as an empty history.
                if inspect(conn).has_table("schema_versions", schema=m.schema):
                    rows = conn.execute(
                        text(
                            f"""
                            SELECT version, description, applied_at, library_version
                            FROM {m.schema}.schema_versions
                            ORDER BY version ASC
                            """
                        )
                    ).fetchall()
                else:
                    rows = []
        except Exception as exc:
            _fail(f"Failed to read migration history: {_redact(str(exc), resolved_db_url)}")

        if not rows:
            click.echo("No migrations have been applied yet.")
            click.echo("")
            pending = m.runner.get_pending_migrations()
            if pending:
                click.echo(f"Run 'korva db upgrade' to apply {len(pending)} pending migration(s).")
            return

        click.echo("Migration history:")
        click.echo("")
        click.echo(f"{'Version':<10} {'Description':<40} {'Applied At':<20} {'Library':<10}")
        click.echo("-" * 80)
        for version, description, applied_at, library_version in rows:
            click.echo(_history_row(version, description, applied_at, library_version))
        click.echo("")
        click.echo(f"Total: {len(rows)} migration(s) applied")


def main() -> None:
    """Entry point of the ``korva`` console script (also ``python -m korva.cli.main``)."""
    cli(prog_name="korva")


if __name__ == "__main__":
    main()
