"""The ``rotate`` command: an API key's new value, stored in a secret manager while the rotation is
still open, and the encryption keys a key stored ENCRYPTED needs."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any, cast

import click

from korva.cli._keys import _open_api_key_provider, _store_failure_text
from korva.cli._options import (
    _SECRET_HELP_C,
    _URL_HELP_A,
    EXIT_ERROR,
    VALID_SECRET_SCHEMES,
    _allow_insecure_option,
    _check_output_reference,
    _close_provider,
    _config_error_text,
    _database_url_option,
    _database_url_secret_option,
    _error_detail,
    _fail,
    _mask_known,
    _remember_secret,
    _sentences,
    async_command,
    fetch_secret,
)
from korva.cli.secrets import _check_destination, store_secret

if TYPE_CHECKING:
    from korva.cli.secrets import SecretMetadata
    from korva.core.crypto_config import CryptoConfig
    from korva.providers.native.crypto import EncryptionBackend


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
                    await store_secret(
                        url=output_secret,
                        value=plain_key,
                        kms_key=kms_key,
                        allow_insecure_file=allow_insecure_file_secret,
                    )
                )
            except Exception as exc:
                text = _mask_known(_store_failure_text(exc, output_secret), plain_key)
                raise _StoreFailed(text) from exc

        from korva.providers.native._lost_connections import CommitWatch

        try:
            with CommitWatch() as sent:
                updated_key, plain_key = await provider.rotate_api_key(
                    key_id, before_commit=deliver
                )
        except _StoreFailed as failure:
            click.echo(f"ERROR: Failed to store in secret manager: {failure}", err=True)
            click.echo("The rotation was rolled back: the key keeps its old value.", err=True)
            sys.exit(EXIT_ERROR)
        except Exception as exc:
            if stored and sent.committed:
                # The server may have committed before the answer was lost: say neither.
                _fail(
                    _sentences(
                        f"The new key was stored in {output_secret}, but the answer to the "
                        f"rotation's commit was lost: {_error_detail(exc)}",
                        "The rotation may have been applied. To find out, validate the value "
                        f"stored in {output_secret} (a request to the service with it): if it "
                        "is accepted, the rotation was applied and the old key no longer "
                        "works; if it is refused, the old key still works. Running "
                        "'korva rotate' again gives the key a new value either way.",
                    )
                )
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
