"""Shared pieces of the ``korva`` command line: the database URL (given or read from a secret
manager), redaction of secrets in messages, logging set-up and the options several commands share.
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

from korva.cli.secrets import SecretManagerError, get_secret, parse_secret_url

if TYPE_CHECKING:
    from korva.providers.native.config import NativeConfig

# The command line's records keep the name of its entry module, whichever helper writes them.
logger = logging.getLogger("korva.cli.main")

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
