"""Shared pieces of the ``korva`` command line: the database URL (given or read from a secret
manager), redaction of secrets in messages, error reporting, logging set-up and the options
several commands share.
"""

from __future__ import annotations

import asyncio
import logging
import re
import sys
import traceback
from collections.abc import Callable, Coroutine, Iterator
from contextlib import contextmanager
from functools import wraps
from typing import TYPE_CHECKING, Any, NoReturn
from urllib.parse import urlparse

import click

from korva.cli.secrets import SecretManagerError, get_secret, parse_secret_url
from korva.utils import _database_url

if TYPE_CHECKING:
    from korva.core.crypto_config import CryptoConfig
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

DATABASE_HINT = "Check the database URL and that the PostgreSQL server is running and reachable."
UPGRADE_HINT = "Run 'korva db upgrade' to bring it up to date."

# Where the database URLs and other secrets of the running command are kept (in click's
# context), so that every error line and traceback masks them, whichever step failed.
_URLS_META = "korva.cli.database_urls"
_SECRETS_META = "korva.cli.secrets"


# --------------------------------------------------------------------------------------------
# Shared helpers


def _remember_database_url(url: str | None) -> None:
    ctx = click.get_current_context(silent=True)
    if ctx is not None and url:
        urls: list[str] = ctx.meta.setdefault(_URLS_META, [])
        if url not in urls:
            urls.append(url)


def _known_database_urls() -> list[str]:
    ctx = click.get_current_context(silent=True)
    return list(ctx.meta.get(_URLS_META, [])) if ctx is not None else []


def _remember_secret(*values: str) -> None:
    ctx = click.get_current_context(silent=True)
    if ctx is not None:
        known: list[str] = ctx.meta.setdefault(_SECRETS_META, [])
        known.extend(value for value in values if value and value not in known)


def _mask_known(text: str, *secrets: str | None) -> str:
    for url in _known_database_urls():
        text = _redact(text, url)
    ctx = click.get_current_context(silent=True)
    remembered = ctx.meta.get(_SECRETS_META, []) if ctx is not None else []
    return _redact(text, None, *secrets, *remembered)


def _fail(message: str) -> NoReturn:
    """Print an "ERROR: " line on standard error and stop with status 1. The database URLs of
    the command are masked in it, whichever way the message was built."""
    click.echo(f"ERROR: {_mask_known(message)}", err=True)
    sys.exit(EXIT_ERROR)


def _sentences(*parts: str) -> str:
    """`parts` as one line of sentences: each ends in a stop, one blank between them."""
    return " ".join(
        part if part.endswith((".", "?", "!")) else f"{part}." for part in parts if part
    )


def _error_detail(exc: BaseException) -> str:
    """The text of `exc` on one line: a database error's own message without SQLAlchemy's
    statement and background lines, the class name when there is no text."""
    text = str(exc)
    try:
        from sqlalchemy.exc import StatementError
    except ImportError:  # pragma: no cover - present wherever a database error can come from
        pass
    else:
        if isinstance(exc, StatementError) and exc.orig is not None:
            text = str(exc.orig)
    # asyncpg's errors behind SQLAlchemy read "<class 'asyncpg....'>: message".
    text = re.sub(r"^<class '[\w.]+'>: ", "", text)
    text = " ".join(text.split())
    return text or type(exc).__name__


def _report_failure(
    exc: BaseException, what: str, hint: str | None = None, secrets: tuple[str | None, ...] = ()
) -> NoReturn:
    """One "ERROR: " line saying what failed, why and what to check, then status 1; with
    --verbose the traceback comes first. Database passwords and `secrets` are masked in both."""
    ctx = click.get_current_context(silent=True)
    if ctx is not None and _verbose(ctx):
        trace = "".join(traceback.format_exception(exc))
        click.echo(_mask_known(trace, *secrets).rstrip("\n"), err=True)
    line = _sentences(f"{what}: {_error_detail(exc)}", hint or "")
    click.echo(f"ERROR: {_mask_known(line, *secrets)}", err=True)
    sys.exit(EXIT_ERROR)


@contextmanager
def _failure_step(what: str, hint: str | None = None) -> Iterator[None]:
    """Report any ordinary failure of the block as "ERROR: <what>: <detail>. <hint>" and stop.
    The command's own exits and click's exceptions pass through."""
    try:
        yield
    except click.ClickException:
        raise
    except Exception as exc:
        _report_failure(exc, what, hint)


def _connection_failure(exc: BaseException) -> NoReturn:
    """Report a failure of the step that first reaches the database (and prepares it)."""
    kind = _failure_kind(exc)
    _report_failure(exc, "Failed to connect to database", kind[1] if kind else None)


def _failure_kind(exc: BaseException) -> tuple[str, str | None] | None:
    """What an unexpected failure means for an operator, told by its class, with what to check."""
    migrations = sys.modules.get("korva.providers.native.migrations")
    if migrations is not None and isinstance(exc, migrations.MigrationError):
        # korva's own words, which say what to do (a run's lost connection is an OSError too).
        return None
    try:
        from sqlalchemy import exc as sa_exc
    except ImportError:  # pragma: no cover - the commands that reach a database import it
        sa_exc = None  # type: ignore[assignment]
    if sa_exc is not None:
        if isinstance(exc, sa_exc.ArgumentError):
            return "Invalid database URL", DATABASE_HINT
        if isinstance(exc, sa_exc.OperationalError | sa_exc.InterfaceError):
            return "Cannot use the database", DATABASE_HINT
        if isinstance(exc, sa_exc.DBAPIError):
            return "Database error", None
    if isinstance(exc, OSError):
        return "Cannot reach the database", DATABASE_HINT
    return None


_URL_PASSWORD = _database_url._URL_PASSWORD
_BARE_PASSWORD = _database_url._BARE_PASSWORD
_password_pattern = _database_url.password_pattern
_mask_database_url = _database_url.mask_database_url


def _redact(text: str, database_url: str | None, *secrets: str | None) -> str:
    """`text` with the database URL masked and `secrets` replaced by "***".

    The URL is masked where it appears whole, and its password where it stands as a URL's
    password (see `redact_database_url`). `secrets` (key values, signing keys) are long random
    texts and are replaced wherever they appear.
    """
    text = _database_url.redact_database_url(text, database_url)
    for secret in sorted({s for s in secrets if s}, key=len, reverse=True):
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
    # korva's own records at INFO, other libraries' (the migration library's plug-in set-up
    # lines among them) only from WARNING; --verbose opens DEBUG for korva and INFO for the rest.
    logging.basicConfig(level=logging.INFO if verbose else logging.WARNING, format=LOG_FORMAT)
    logging.getLogger("korva").setLevel(logging.DEBUG if verbose else logging.INFO)
    for name in _QUIET_LOGGERS:
        quiet = logging.getLogger(name)
        if quiet.getEffectiveLevel() < logging.INFO:
            quiet.setLevel(logging.INFO)


def _secret_store_hint(reference: str) -> str:
    """What to check when the secret store that `reference` names cannot be used."""
    scheme = urlparse(reference).scheme
    if scheme == "vault":
        return "Check VAULT_ADDR, VAULT_TOKEN and that Vault is reachable."
    if scheme == "aws-secretsmanager":
        return "Check the AWS credentials and region and that AWS Secrets Manager is reachable."
    if scheme == "gcp-secretmanager":
        return (
            "Check the Google Cloud credentials (GOOGLE_APPLICATION_CREDENTIALS) and that "
            "Secret Manager is reachable."
        )
    return "Check the path and its permissions."


async def fetch_secret(reference: str, what: str, option: str) -> str:
    """The secret that `reference` (given as `option`) names, which holds `what`; the failures
    as click errors that say what to check."""
    try:
        parse_secret_url(reference)
    except ValueError as exc:
        raise click.ClickException(f"Invalid {option}: {exc}") from None
    click.echo(f"Fetching {what} from: {_mask_database_url(reference)}")
    try:
        return await get_secret(reference)
    except SecretManagerError as exc:
        raise click.ClickException(f"Failed to fetch {what} from secret: {exc}")
    except Exception as exc:
        # The client libraries' own failures (no credentials, a store that cannot be
        # reached) come through the backends unchanged.
        raise click.ClickException(
            _sentences(
                f"Failed to fetch {what} from secret: {_error_detail(exc)}",
                _secret_store_hint(reference),
            )
        ) from exc


async def resolve_database_url(database_url: str | None, database_url_secret: str | None) -> str:
    """The database URL: given directly, or read from a secret manager."""
    if database_url:
        _remember_database_url(database_url)
        return database_url
    if database_url_secret:
        url = await fetch_secret(database_url_secret, "database URL", "--database-url-secret")
        _remember_database_url(url)
        return url
    raise click.ClickException("Either --database-url or --database-url-secret must be provided")


async def _resolved_database_url(database_url: str | None, database_url_secret: str | None) -> str:
    """`resolve_database_url` for a command: a failure is its ERROR line and status 1."""
    try:
        return await resolve_database_url(database_url, database_url_secret)
    except click.ClickException as exc:
        _fail(exc.message)


def _postgresql_missing(exc: ImportError) -> NoReturn:
    """Stop a command that needs the PostgreSQL provider, with how to install it."""
    click.echo(f"ERROR: PostgreSQL provider not available: {exc}", err=True)
    click.echo(POSTGRESQL_INSTALL_MSG, err=True)
    sys.exit(EXIT_ERROR)


def async_command[**P, R](f: Callable[P, Coroutine[Any, Any, R]]) -> Callable[P, R]:
    """Run the coroutine command `f` to completion in an event loop of its own.

    A failure that the command does not report itself still ends in one "ERROR: " line and
    status 1, never in a bare traceback (--verbose adds the traceback to the line).
    """

    @wraps(f)
    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return asyncio.run(f(*args, **kwargs))
        except (click.ClickException, click.exceptions.Abort, click.exceptions.Exit):
            raise
        except Exception as exc:
            # verify's signing and encryption keys, should a failure quote them.
            secrets = tuple(
                value
                for value in (kwargs.get("secret_key"), kwargs.get("encryption_key"))
                if isinstance(value, str)
            )
            kind = _failure_kind(exc)
            if kind is None:
                ctx = click.get_current_context(silent=True)
                words = ctx.command_path.split()[1:] if ctx is not None else []
                kind = (" ".join(["korva", *words, "failed"]), None)
            _report_failure(exc, kind[0], kind[1], secrets)

    return wrapper


def _build_api_key_config(
    database_url: str, prepare_database: bool = True, crypto_config: CryptoConfig | None = None
) -> NativeConfig:
    """Settings for the API key commands: no signing key is needed, since the session and
    third-party stores are off, and an encryption key only to rotate a key stored ENCRYPTED
    (`crypto_config`). Without `prepare_database` the provider neither migrates the schema nor
    seeds it, for the commands that must change nothing."""
    from korva.providers.native.config import NativeConfig

    settings: dict[str, Any] = {} if crypto_config is None else {"crypto_config": crypto_config}
    return NativeConfig(
        database_url=database_url,
        enable_auth_hosting=False,
        enable_third_party_provider=False,
        auto_create_tables=prepare_database,
        **settings,
    )


async def _schema_lag(engine: Any) -> tuple[int, int] | None:
    """(current, latest) when the korva schema of the database is older than the migrations
    this korva ships, else None. Reads only: nothing is created, locked or migrated."""
    from korva.providers.native.migrations import MigrationRunner

    runner = MigrationRunner(engine)

    def read() -> tuple[int, int]:
        try:
            migrations = runner._load_migrations()
            latest = migrations[-1].version if migrations else 0
            return runner.get_current_version(), latest
        finally:
            runner._sync_engine.dispose()

    current, latest = await asyncio.to_thread(read)
    return (current, latest) if current < latest else None


def _schema_lag_text(lag: tuple[int, int]) -> str:
    current, latest = lag
    return (
        f"The korva schema of this database is at version {current}; this korva needs version "
        f"{latest}"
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
