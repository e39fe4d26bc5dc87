"""The migration runner's connections: a synchronous engine for the service's database URL."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from korva.core.exceptions import ConfigurationError
from korva.providers.native import _host_connect
from korva.providers.native._connection import create_sync_engine, sync_url
from korva.providers.native.migrations._stops import MigrationError

if TYPE_CHECKING:
    from sqlalchemy import Engine

KORVA_SCHEMA = "korva"
# What the runner's connections call themselves on the server, unless the URL (or PGAPPNAME)
# names them: a run waiting for the migration lock can then tell another korva run as its holder.
APPLICATION_NAME = "korva migrations"

_SYNC_ENGINE_ERROR = (
    "Failed to create sync engine for migrations. "
    "Make sure psycopg2-binary is installed: pip install psycopg2-binary"
)


def runner_engine(async_engine: Any) -> Engine:
    """The runner's engine for the URL of `async_engine`. Raises ConfigurationError for a URL
    korva refuses, MigrationError when no engine can be made."""
    try:
        url = sync_url(async_engine.url)
        connect_args: dict[str, Any] = {"fallback_application_name": APPLICATION_NAME}
        if "connect_timeout" not in url.query:
            # libpq's own default is no limit: a first host that takes the connection and never
            # answers would hold the schema check of a service's first use for ever. Each host
            # gets the pool's bound instead.
            connect_args["connect_timeout"] = _host_connect.DEFAULT_CONNECT_TIMEOUT
        # The URL's options (a role to take, a statement_timeout) hold on every connection
        # of the runner, its lock's included, as on the service's.
        return create_sync_engine(
            url,
            settings={"search_path": KORVA_SCHEMA},
            connect_args=connect_args,
            hide_parameters=True,
        )
    except ConfigurationError:
        raise  # a URL korva refuses says so itself
    except Exception as exc:
        raise MigrationError(_SYNC_ENGINE_ERROR) from exc
