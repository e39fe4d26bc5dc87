"""The ``korva`` administration command line.

Operators bootstrap platform API keys straight into a secret manager, list, rotate and revoke API
keys, create the first platform administrator, verify a native configuration and run the native
schema migrations. Plain key values only ever travel from the key store into a secret manager:
no command prints or logs them.

The native provider, SQLAlchemy, the table models and the migration runner are imported inside
the commands, so that a missing optional dependency is reported as such instead of breaking the
whole command line.

The commands and their helpers live in private modules beside this one (`_keys`, `_bootstrap`,
`_rotate`, `_admin`, `_db`, `_options`) and are re-exported here under their old names; this
module holds the group itself.
"""

from __future__ import annotations

import click

from korva.cli._admin import _assign_role_to_user as _assign_role_to_user
from korva.cli._admin import _get_or_create_organization as _get_or_create_organization
from korva.cli._admin import _get_or_create_role as _get_or_create_role
from korva.cli._admin import _get_or_create_user as _get_or_create_user
from korva.cli._admin import _migrate_schema as _migrate_schema
from korva.cli._admin import _print_bootstrap_admin_success as _print_bootstrap_admin_success
from korva.cli._admin import _print_existing_admins as _print_existing_admins
from korva.cli._admin import bootstrap_admin as bootstrap_admin
from korva.cli._admin import verify as verify
from korva.cli._bootstrap import _check_file_scheme_warning as _check_file_scheme_warning
from korva.cli._bootstrap import _print_bootstrap_dry_run as _print_bootstrap_dry_run
from korva.cli._bootstrap import _print_bootstrap_success as _print_bootstrap_success
from korva.cli._bootstrap import _print_bootstrap_verbose as _print_bootstrap_verbose
from korva.cli._bootstrap import _print_existing_platform_keys as _print_existing_platform_keys
from korva.cli._bootstrap import (
    _print_invalid_secret_scheme_error as _print_invalid_secret_scheme_error,
)
from korva.cli._bootstrap import bootstrap as bootstrap
from korva.cli._db import _history_row as _history_row
from korva.cli._db import _import_migration_stack as _import_migration_stack
from korva.cli._db import _migration_line as _migration_line
from korva.cli._db import _MigrationSession as _MigrationSession
from korva.cli._db import _print_migrations_with_warnings as _print_migrations_with_warnings
from korva.cli._db import _version_label as _version_label
from korva.cli._db import db as db
from korva.cli._db import db_history as db_history
from korva.cli._db import db_pending as db_pending
from korva.cli._db import db_rollback as db_rollback
from korva.cli._db import db_upgrade as db_upgrade
from korva.cli._db import db_version as db_version
from korva.cli._keys import _open_api_key_provider as _open_api_key_provider
from korva.cli._keys import list_keys as list_keys
from korva.cli._keys import revoke as revoke
from korva.cli._options import _ALLOW_INSECURE_HELP as _ALLOW_INSECURE_HELP
from korva.cli._options import _BARE_PASSWORD as _BARE_PASSWORD
from korva.cli._options import _QUIET_LOGGERS as _QUIET_LOGGERS
from korva.cli._options import _SECRET_HELP_C as _SECRET_HELP_C
from korva.cli._options import _SECRET_HELP_D as _SECRET_HELP_D
from korva.cli._options import _URL_HELP_A as _URL_HELP_A
from korva.cli._options import _URL_HELP_B as _URL_HELP_B
from korva.cli._options import _URL_PASSWORD as _URL_PASSWORD
from korva.cli._options import EXIT_ALREADY_EXISTS as EXIT_ALREADY_EXISTS
from korva.cli._options import EXIT_ERROR as EXIT_ERROR
from korva.cli._options import EXIT_SUCCESS as EXIT_SUCCESS
from korva.cli._options import FILE_SCHEME as FILE_SCHEME
from korva.cli._options import LOG_FORMAT as LOG_FORMAT
from korva.cli._options import POSTGRESQL_INSTALL_MSG as POSTGRESQL_INSTALL_MSG
from korva.cli._options import VALID_SECRET_SCHEMES as VALID_SECRET_SCHEMES
from korva.cli._options import _allow_insecure_option as _allow_insecure_option
from korva.cli._options import _build_api_key_config as _build_api_key_config
from korva.cli._options import _check_output_reference as _check_output_reference
from korva.cli._options import _close_provider as _close_provider
from korva.cli._options import _config_error_text as _config_error_text
from korva.cli._options import _configure_logging as _configure_logging
from korva.cli._options import _database_url_option as _database_url_option
from korva.cli._options import _database_url_secret_option as _database_url_secret_option
from korva.cli._options import _fail as _fail
from korva.cli._options import _mask_database_url as _mask_database_url
from korva.cli._options import _password_pattern as _password_pattern
from korva.cli._options import _redact as _redact
from korva.cli._options import _short_database_url as _short_database_url
from korva.cli._options import _verbose as _verbose
from korva.cli._options import async_command as async_command
from korva.cli._options import logger as logger
from korva.cli._options import resolve_database_url as resolve_database_url
from korva.cli._rotate import rotate as rotate
from korva.cli.secrets import SecretManagerError as SecretManagerError
from korva.cli.secrets import get_secret as get_secret
from korva.cli.secrets import parse_secret_url as parse_secret_url
from korva.cli.secrets import store_secret as store_secret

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


cli.add_command(bootstrap)
cli.add_command(list_keys)
cli.add_command(rotate)
cli.add_command(revoke)
cli.add_command(bootstrap_admin)
cli.add_command(verify)
cli.add_command(db)


def main() -> None:
    """Entry point of the ``korva`` console script (also ``python -m korva.cli.main``)."""
    cli(prog_name="korva")


if __name__ == "__main__":
    main()
