"""The ``bootstrap`` command: the first PLATFORM tier API key, created in the key store and stored
straight into a secret manager, never shown."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING

import click

from korva.cli._options import (
    _SECRET_HELP_D,
    _URL_HELP_A,
    DATABASE_HINT,
    EXIT_ALREADY_EXISTS,
    EXIT_ERROR,
    FILE_SCHEME,
    UPGRADE_HINT,
    VALID_SECRET_SCHEMES,
    _allow_insecure_option,
    _build_api_key_config,
    _check_output_reference,
    _close_provider,
    _config_error_text,
    _connection_failure,
    _database_url_option,
    _database_url_secret_option,
    _fail,
    _failure_step,
    _postgresql_missing,
    _redact,
    _report_failure,
    _resolved_database_url,
    _schema_lag,
    _schema_lag_text,
    _short_database_url,
    _verbose,
    async_command,
)
from korva.cli.secrets import store_secret

if TYPE_CHECKING:
    from korva.cli.secrets import SecretMetadata
    from korva.core.types.api_key import ApiKey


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


@click.command()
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

    resolved_db_url = await _resolved_database_url(database_url, database_url_secret)

    try:
        from korva.providers.native.api_key_provider import NativeApiKeyProvider
    except ImportError as exc:
        _postgresql_missing(exc)

    from korva.core.types.api_key import ApiKeyTier

    scope_list = [piece.strip() for piece in scopes.split(",") if piece.strip()]

    if _verbose(ctx):
        _print_bootstrap_verbose(resolved_db_url, output_secret, name, scope_list)

    try:
        # A dry run changes nothing: its provider neither migrates nor seeds the database.
        config = _build_api_key_config(resolved_db_url, prepare_database=not dry_run)
    except Exception as exc:
        _fail(f"Invalid IAM configuration: {_redact(_config_error_text(exc), resolved_db_url)}")

    with _failure_step("Failed to connect to database", DATABASE_HINT):
        provider = NativeApiKeyProvider(config)
    try:
        lag: tuple[int, int] | None = None
        try:
            if dry_run:
                lag = await _schema_lag(provider.engine)
            else:
                await provider.initialize()
        except Exception as exc:
            _connection_failure(exc)

        if lag is not None:
            click.echo(
                f"WARNING: {_schema_lag_text(lag)}: existing PLATFORM keys were not checked, and "
                f"a dry run applies no migration. {UPGRADE_HINT}",
                err=True,
            )
        else:
            try:
                existing = await provider.list_api_keys(tier=ApiKeyTier.PLATFORM)
                if existing and not force:
                    _print_existing_platform_keys(existing)
                    sys.exit(EXIT_ALREADY_EXISTS)
            except Exception as exc:
                _report_failure(exc, "Failed to check existing keys")

        if dry_run:
            _print_bootstrap_dry_run(name, scope_list, output_secret)
            return

        click.echo("Creating PLATFORM tier API key...")
        from korva.providers.native._lost_connections import CommitWatch

        try:
            with CommitWatch() as sent:
                api_key, plain_key = await provider.create_bootstrap_key(
                    name=name, scopes=scope_list
                )
        except Exception as exc:
            if sent.committed:
                # The server may have committed before the answer was lost: say neither.
                _report_failure(
                    exc,
                    "The answer to the key's creation was lost",
                    "The key may have been created all the same, and its value was stored "
                    "nowhere. To find out, run 'korva list-keys --tier platform' once the "
                    f"database answers: a key named '{name}' created now is that one; revoke "
                    "it ('korva revoke --key-id ...') and run 'korva bootstrap' again",
                )
            _report_failure(exc, "Failed to create API key")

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
