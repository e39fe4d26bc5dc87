"""The API key commands of the ``korva`` command line: ``bootstrap``, ``list-keys``, ``rotate``
and ``revoke``. Plain key values only ever travel from the key store into a secret manager."""

from __future__ import annotations

import sys
from collections.abc import Callable, Coroutine
from typing import TYPE_CHECKING, Any, cast

import click

from korva.cli._options import (
    _SECRET_HELP_C,
    _SECRET_HELP_D,
    _URL_HELP_A,
    DATABASE_HINT,
    EXIT_ALREADY_EXISTS,
    EXIT_ERROR,
    FILE_SCHEME,
    POSTGRESQL_INSTALL_MSG,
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
    _error_detail,
    _fail,
    _failure_step,
    _mask_known,
    _redact,
    _remember_secret,
    _report_failure,
    _schema_lag,
    _schema_lag_text,
    _secret_store_hint,
    _sentences,
    _short_database_url,
    _verbose,
    async_command,
    fetch_secret,
    resolve_database_url,
)
from korva.cli.secrets import SecretManagerError, _check_destination

if TYPE_CHECKING:
    from korva.cli.secrets import SecretMetadata
    from korva.core.crypto_config import CryptoConfig
    from korva.core.types.api_key import ApiKey
    from korva.providers.native.crypto import EncryptionBackend


def _store_secret() -> Callable[..., Coroutine[Any, Any, SecretMetadata]]:
    """`store_secret` as the command module holds it when called, so that a replacement put
    there takes effect."""
    from korva.cli import main

    return main.store_secret


def _store_failure_text(exc: BaseException, reference: str) -> str:
    """Why storing under `reference` failed, and what to check when the store's own message
    does not say (the client libraries' errors come through the backends unchanged)."""
    detail = _error_detail(exc)
    if isinstance(exc, SecretManagerError):
        return detail
    return _sentences(detail, _secret_store_hint(reference))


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
        try:
            api_key, plain_key = await provider.create_bootstrap_key(name=name, scopes=scope_list)
        except Exception as exc:
            _report_failure(exc, "Failed to create API key")

        click.echo(f"Storing key in secret manager: {output_secret}")
        try:
            metadata = await _store_secret()(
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


async def _open_api_key_provider(
    database_url: str | None,
    database_url_secret: str | None,
    prepare_database: bool = True,
    crypto_config: CryptoConfig | None = None,
) -> Any:
    """The opening steps of the key commands: URL, provider class, configuration, and either
    `initialize` (which migrates and seeds the database) or, without `prepare_database`, a
    read-only check that the schema is up to date: a database behind it is reported as such
    and left as it is. `crypto_config` carries the encryption keys of a rotation."""
    try:
        resolved_db_url = await resolve_database_url(database_url, database_url_secret)
    except click.ClickException as exc:
        _fail(exc.message)
    try:
        from korva.providers.native.api_key_provider import NativeApiKeyProvider
    except ImportError as exc:
        _fail(f"PostgreSQL provider not available: {exc}")
    try:
        config = _build_api_key_config(
            resolved_db_url, prepare_database=prepare_database, crypto_config=crypto_config
        )
    except Exception as exc:
        _fail(f"Invalid IAM configuration: {_config_error_text(exc)}")
    with _failure_step("Failed to connect to database", DATABASE_HINT):
        provider = NativeApiKeyProvider(config)
    # On a failure the pool is released before the error line, so that the line ends the run.
    try:
        if prepare_database:
            await provider.initialize()
            lag = None
        else:
            lag = await _schema_lag(provider.engine)
    except Exception as exc:
        await _close_provider(provider)
        _connection_failure(exc)
    except BaseException:
        await _close_provider(provider)
        raise
    if lag is not None:
        await _close_provider(provider)
        _fail(_sentences(_schema_lag_text(lag), UPGRADE_HINT))
    return provider


@click.command()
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
    provider = await _open_api_key_provider(
        database_url, database_url_secret, prepare_database=False
    )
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


_ENCRYPTION_KEY_HELP = (
    "The service's encryption key, needed to rotate a key stored ENCRYPTED: the key of "
    "NativeConfig(encryption_key=...), or the versioned keys of CryptoConfig(encryption_keys="
    "...) in their text form '1:KEY1,2:KEY2'. Given as an option it shows in the process list "
    "of the machine: prefer KORVA_ENCRYPTION_KEY or --encryption-key-secret."
)
_ENCRYPTION_KEY_SECRET_HELP = (
    "Secret manager URL containing the encryption key (the text --encryption-key takes)"
)
_ALGORITHM_HELP = (
    "The service's CryptoConfig.encryption_algorithm (a key of "
    "NativeConfig(encryption_key=...) is fernet)"
)
_ACTIVE_VERSION_HELP = (
    "The service's CryptoConfig.active_encryption_key_version: the key version that encrypts "
    "the new value"
)


@click.command()
@_database_url_option(_URL_HELP_A)
@_database_url_secret_option(_SECRET_HELP_C)
@click.option("--key-id", required=True, help="ID of the key to rotate")
@click.option("--output-secret", required=True, help="Secret manager URL to store the new key")
@click.option("--kms-key", default=None, help="KMS key ID/alias for encryption")
@click.option(
    "--encryption-key",
    envvar="KORVA_ENCRYPTION_KEY",
    default=None,
    show_envvar=True,
    help=_ENCRYPTION_KEY_HELP,
)
@click.option(
    "--encryption-key-secret",
    envvar="KORVA_ENCRYPTION_KEY_SECRET",
    default=None,
    show_envvar=True,
    help=_ENCRYPTION_KEY_SECRET_HELP,
)
@click.option(
    "--encryption-algorithm",
    type=click.Choice(["fernet", "aes-256-gcm"]),
    envvar="KORVA_CRYPTO_ENCRYPTION_ALGORITHM",
    default="fernet",
    show_default=True,
    show_envvar=True,
    help=_ALGORITHM_HELP,
)
@click.option(
    "--active-key-version",
    type=click.IntRange(min=1),
    envvar="KORVA_CRYPTO_ACTIVE_KEY_VERSION",
    default=1,
    show_default=True,
    show_envvar=True,
    help=_ACTIVE_VERSION_HELP,
)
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
    encryption_key: str | None,
    encryption_key_secret: str | None,
    encryption_algorithm: str,
    active_key_version: int,
    allow_insecure_file_secret: bool,
) -> None:
    """Rotate an existing API key: give it a new value, stored in a secret manager.

    \b
    What it does to a running service:
      - There is no grace period. Once the rotation commits, only the new value
        is accepted, at once, by every worker of every service on this
        database: the old value, and a value an earlier rotation left in grace,
        are refused from then on. Clients read the new value from
        --output-secret.
      - The old value stops only once the new one is stored: the value is
        stored while the rotation is still open, and a failed store rolls the
        rotation back. Meanwhile requests with the old value are served, and
        other rotations and revocations of the key wait for it.
      - The key keeps its id, tier, scopes, expiry and binding; the keys it
        issued (its children) are not touched.

    \b
    A key stored ENCRYPTED (retrievable by the service) gets its new value
    encrypted with the service's encryption key: give it in KORVA_ENCRYPTION_KEY
    or in a secret manager (--encryption-key-secret). Keys that cannot read the
    value the key stores now are refused, and the key is left as it is.

    \b
    Example:
      korva rotate --database-url-secret aws-secretsmanager://korva/db-url \\
        --encryption-key-secret aws-secretsmanager://korva/encryption-key \\
        --key-id 3f6c... --output-secret aws-secretsmanager://korva/platform-key
    """
    if not output_secret.startswith(VALID_SECRET_SCHEMES):
        _fail("--output-secret must be a secret manager URL")
    # A destination that cannot be written must be refused while the old key still works.
    _check_output_reference(output_secret)
    crypto = await _rotation_crypto(
        encryption_key, encryption_key_secret, encryption_algorithm, active_key_version
    )

    provider = await _open_api_key_provider(
        database_url, database_url_secret, crypto_config=crypto and crypto[0]
    )
    try:
        key = await provider.get_api_key(key_id)
        if key is None:
            _fail(f"Key not found: {key_id}")
        from korva.core.types.api_key import KeyStorageMode

        if key.storage_mode == KeyStorageMode.ENCRYPTED:
            await _check_encryption_keys(provider, key_id, crypto and crypto[1])
        try:
            _check_destination(output_secret, allow_insecure_file_secret)
        except Exception as exc:
            _fail(
                _sentences(
                    f"Cannot store the new key in {output_secret}: "
                    + _store_failure_text(exc, output_secret),
                    _UNCHANGED,
                )
            )
        click.echo(f"Rotating key: {key.name} ({key.tier.value})")

        # The new value is stored while the rotation is still open: the old key stops working
        # only once its successor is in the secret manager, and a failed store rolls it back.
        stored: list[SecretMetadata] = []

        async def deliver(plain_key: str) -> None:
            click.echo(f"Storing new key in: {output_secret}")
            try:
                stored.append(
                    await _store_secret()(
                        url=output_secret,
                        value=plain_key,
                        kms_key=kms_key,
                        allow_insecure_file=allow_insecure_file_secret,
                    )
                )
            except Exception as exc:
                text = _mask_known(_store_failure_text(exc, output_secret), plain_key)
                raise _StoreFailed(text) from exc

        try:
            updated_key, plain_key = await provider.rotate_api_key(key_id, before_commit=deliver)
        except _StoreFailed as failure:
            click.echo(f"ERROR: Failed to store in secret manager: {failure}", err=True)
            click.echo("The rotation was rolled back: the key keeps its old value.", err=True)
            sys.exit(EXIT_ERROR)
        except Exception as exc:
            if stored:
                _fail(
                    _sentences(
                        f"The new key was stored in {output_secret}, but the rotation could not "
                        f"be committed: {_error_detail(exc)}",
                        "The old key still works and the stored value does not; run "
                        "'korva rotate' again.",
                    )
                )
            _fail(f"Failed to rotate key: {_error_detail(exc)}")
        del plain_key
        metadata = stored[0]

        click.echo("")
        click.echo("Key rotated successfully!")
        click.echo(f"  Key ID:         {updated_key.id}")
        click.echo(f"  Secret stored:  {output_secret}")
        if metadata.version:
            click.echo(f"  Secret version: {metadata.version}")
    finally:
        await _close_provider(provider)


class _StoreFailed(Exception):
    """Storing a rotated key's new value failed; the text is masked and ready to print."""


_UNCHANGED = "The key was not rotated and still works."


async def _rotation_crypto(
    encryption_key: str | None,
    encryption_key_secret: str | None,
    algorithm: str,
    active_version: int,
) -> tuple[CryptoConfig, EncryptionBackend] | None:
    """The encryption settings of a rotation and the backend they make, from the key given
    directly or read from a secret manager (the direct one wins); None without either. A
    single key is version 1, as NativeConfig's encryption_key is. Keys the backend cannot use
    are refused here, before any key is touched."""
    text = encryption_key
    if not text and encryption_key_secret:
        try:
            text = await fetch_secret(
                encryption_key_secret, "encryption key", "--encryption-key-secret"
            )
        except click.ClickException as exc:
            _fail(exc.message)
    text = (text or "").strip()
    if not text:
        return None
    _remember_secret(text)
    from korva.core.crypto_config import CryptoConfig, EncryptionAlgorithm
    from korva.providers.native.crypto import create_encryption_backend

    # Base64url keys hold no colon: a text with one is the versioned form, which the
    # settings' validator parses.
    keys: Any = text if ":" in text else {1: text}
    try:
        config = CryptoConfig(
            encryption_keys=keys,
            encryption_algorithm=EncryptionAlgorithm(algorithm),
            active_encryption_key_version=active_version,
        )
        _remember_secret(*config.encryption_keys.values())
        backend = create_encryption_backend(config)
    except Exception as exc:
        _fail(_sentences(f"Invalid encryption key: {_config_error_text(exc)}", _UNCHANGED))
    return config, cast("EncryptionBackend", backend)


async def _check_encryption_keys(
    provider: Any, key_id: str, backend: EncryptionBackend | None
) -> None:
    """Refuse to rotate an ENCRYPTED key without encryption keys, or with keys that cannot read
    the value it stores now: the service could not read the new value either."""
    if backend is None:
        _fail(
            _sentences(
                f"Key {key_id} is stored ENCRYPTED: its new value is encrypted with the "
                "service's encryption key. Give it in KORVA_ENCRYPTION_KEY, or in a secret "
                "manager with --encryption-key-secret",
                _UNCHANGED,
            )
        )
    from sqlalchemy import select

    from korva.providers.native.models import ApiKeyModel

    async with provider.engine.connect() as connection:
        found = await connection.execute(
            select(ApiKeyModel.key_encrypted).where(ApiKeyModel.id == key_id)
        )
        stored = found.scalar_one_or_none()
    if stored is None:
        return  # nothing to try them on
    try:
        backend.decrypt(stored)
    except Exception:
        _fail(
            _sentences(
                f"The encryption key given cannot read the value key {key_id} stores now: "
                "give the service's encryption key (every version it holds, and its "
                "--encryption-algorithm)",
                _UNCHANGED,
            )
        )


@click.command()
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
