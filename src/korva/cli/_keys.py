"""The API key commands that read and revoke keys (``list-keys`` and ``revoke``), and the steps
every key command shares: opening the key store and telling why storing a value in a secret
manager failed."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import click

from korva.cli._options import (
    _SECRET_HELP_C,
    _URL_HELP_A,
    DATABASE_HINT,
    UPGRADE_HINT,
    _build_api_key_config,
    _close_provider,
    _config_error_text,
    _connection_failure,
    _database_url_option,
    _database_url_secret_option,
    _error_detail,
    _fail,
    _failure_step,
    _resolved_database_url,
    _schema_lag,
    _schema_lag_text,
    _secret_store_hint,
    _sentences,
    async_command,
)
from korva.cli.secrets import SecretManagerError

if TYPE_CHECKING:
    from korva.core.crypto_config import CryptoConfig


def _store_failure_text(exc: BaseException, reference: str) -> str:
    """Why storing under `reference` failed, and what to check when the store's own message
    does not say (the client libraries' errors come through the backends unchanged)."""
    detail = _error_detail(exc)
    if isinstance(exc, SecretManagerError):
        return detail
    return _sentences(detail, _secret_store_hint(reference))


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
    resolved_db_url = await _resolved_database_url(database_url, database_url_secret)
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
