"""Every connection korva opens to PostgreSQL is made through here.

- Each runs with TimeZone UTC. The store keeps naive UTC times and its column defaults are the
  server's ``now()``: in the server's own zone (what ``initdb`` picks) they would be hours off,
  and comparisons with stored expiries wrong.
- The service (asyncpg) and the migration runner (psycopg2) read one database URL the same way:
  libpq's spellings (``sslmode``, ``sslrootcert``, ``application_name``, ``connect_timeout``...)
  and asyncpg's (``ssl=true``, ``statement_cache_size``, ``command_timeout``...) mean the same
  on both sides; an option only one driver knows is dropped or translated for the other.
- korva has one asynchronous driver: libpq's own schemes (``postgresql://``, ``postgres://``,
  what hosting services and ``DATABASE_URL`` variables hand out) mean ``postgresql+asyncpg://``;
  a URL that names another driver is refused (ConfigurationError), as is a malformed option,
  when the engine is made rather than at the first connection.
- A URL that turns off the statement cache (``prepared_statement_cache_size=0``, SQLAlchemy's
  spelling, or ``statement_cache_size=0``, asyncpg's) turns off every named prepared statement:
  SQLAlchemy's own cache, asyncpg's (which korva's request-path statements use) and the names of
  statements SQLAlchemy prepares, which are made unique. That is what a pooler in transaction
  mode (PgBouncer) needs: a statement prepared on one server connection is unknown on the next.

    engine = create_async_engine(url, pool_size=5)      # asyncpg, in UTC
    sync = create_sync_engine(sync_url(engine.url))     # psycopg2, in UTC
"""

from __future__ import annotations

import uuid
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any
from urllib.parse import urlencode

from korva.core.exceptions import ConfigurationError

if TYPE_CHECKING:
    from sqlalchemy import Engine
    from sqlalchemy.engine import URL
    from sqlalchemy.ext.asyncio import AsyncEngine

__all__ = [
    "ASYNC_DRIVERNAME",
    "SESSION_TIME_ZONE",
    "async_url",
    "asyncpg_connect_args",
    "create_async_engine",
    "create_sync_engine",
    "statement_cache_disabled",
    "sync_url",
]

SESSION_TIME_ZONE = "UTC"

ASYNC_DRIVERNAME = "postgresql+asyncpg"
# libpq's schemes: SQLAlchemy would load psycopg 3 for the first and knows no dialect by the
# second; for korva both mean its one driver.
_LIBPQ_SCHEMES = frozenset({"postgresql", "postgres"})
_URL_FORM = "postgresql+asyncpg://user:password@host:port/database"

# asyncpg's own keyword options (and its dialect's cache size) and how their text in a URL
# becomes a value.
_ASYNCPG_INTS = frozenset(
    {
        "statement_cache_size",
        "max_cached_statement_lifetime",
        "max_cacheable_statement_size",
        "prepared_statement_cache_size",
    }
)
_ASYNCPG_FLOATS = frozenset({"timeout", "command_timeout"})
_ASYNCPG_BOOLS = frozenset({"direct_tls"})
# Options of SQLAlchemy's asyncpg dialect (it takes them out before connecting).
_DIALECT_OPTIONS = frozenset({"prepared_statement_cache_size", "prepared_statement_name_func"})
# Options only asyncpg (or its SQLAlchemy dialect) understands: libpq refuses unknown options,
# so the synchronous side drops them (``timeout`` is libpq's ``connect_timeout``).
ASYNCPG_ONLY_OPTIONS = frozenset(
    _ASYNCPG_INTS | _ASYNCPG_FLOATS | _ASYNCPG_BOOLS | _DIALECT_OPTIONS | {"server_settings"}
)
# asyncpg's boolean spellings of ``ssl``; its mode names are libpq's ``sslmode`` values.
_SSL_BOOLEANS = {"true": "require", "1": "require", "false": "disable", "0": "disable"}
# The values libpq and asyncpg both take (each refuses others only when it connects).
_SSL_MODES = ("disable", "allow", "prefer", "require", "verify-ca", "verify-full")
_SESSION_ATTRS = ("any", "read-write", "read-only", "primary", "standby", "prefer-standby")
_TRUE = frozenset({"true", "1", "yes", "on"})
_FALSE = frozenset({"false", "0", "no", "off"})


def _last(value: str | tuple[str, ...]) -> str:
    return value[-1] if isinstance(value, tuple) else value


def _number(name: str, text: str, kind: type[int] | type[float]) -> int | float:
    try:
        value = kind(text)
    except ValueError:
        noun = "a whole number" if kind is int else "a number"
        raise ConfigurationError(f"database_url option {name} must be {noun}") from None
    if value < 0:
        raise ConfigurationError(f"database_url option {name} must not be negative")
    return value


def _one_of(name: str, text: str, allowed: tuple[str, ...], also: str = "") -> str:
    if text not in allowed:
        raise ConfigurationError(
            f"database_url option {name} must be {also}one of {', '.join(allowed)}"
        )
    return text


def _ssl_mode(query: Mapping[str, str]) -> str | None:
    """libpq's sslmode for the URL: ``sslmode`` when given, else ``ssl`` in either spelling.
    Raises ConfigurationError for a value of either option that names no mode."""
    mode: str | None = None
    if "ssl" in query:
        value = query["ssl"]
        mode = _one_of(
            "ssl", _SSL_BOOLEANS.get(value.lower(), value), _SSL_MODES, "true, false or "
        )
    if "sslmode" in query:
        mode = _one_of("sslmode", query["sslmode"], _SSL_MODES)
    return mode


def async_url(url: str | URL) -> URL:
    """`url` as korva's engines read it: ``postgresql://`` and ``postgres://`` select asyncpg.
    Raises ConfigurationError for a URL that names any other driver or database (the message
    names the scheme alone, never the rest of the URL)."""
    from sqlalchemy.engine import make_url

    parsed = make_url(url)
    if parsed.drivername in _LIBPQ_SCHEMES:
        return parsed.set(drivername=ASYNC_DRIVERNAME)
    if parsed.drivername != ASYNC_DRIVERNAME:
        raise ConfigurationError(
            f"database_url scheme {parsed.drivername}:// names a driver korva cannot use: "
            f"write {_URL_FORM} (postgresql:// and postgres:// mean the same)"
        )
    return parsed


def _query(url: URL) -> dict[str, str]:
    return {key: _last(value) for key, value in url.query.items()}


def statement_cache_disabled(url: URL) -> bool:
    """Whether the URL turns the statement cache off, in SQLAlchemy's or asyncpg's spelling."""
    query = _query(url)
    return any(
        query.get(name, "").strip() == "0"
        for name in ("prepared_statement_cache_size", "statement_cache_size")
    )


def _unique_statement_name() -> str:
    return f"__korva_{uuid.uuid4().hex}__"


def asyncpg_connect_args(url: URL) -> dict[str, Any]:
    """The keyword arguments for ``asyncpg.connect`` (and SQLAlchemy's dialect) that stand for
    the options of the URL's query, with the session's TimeZone set to UTC.

    libpq options asyncpg takes only in a DSN (``sslmode``, ``sslrootcert``, ``sslcert``,
    ``target_session_attrs``, ``application_name`` and other server settings...) go into a DSN
    that names no host; the URL's host, port, user and database stand beside it and win.
    Raises ConfigurationError for an option whose value is not of its kind.
    """
    query = _query(url)
    args: dict[str, Any] = {}
    libpq: dict[str, str] = {}
    for name, text in query.items():
        if name in ("ssl", "sslmode"):
            continue
        if name == "target_session_attrs":
            _one_of(name, text, _SESSION_ATTRS)
        if name == "timeout" and "connect_timeout" in query:
            continue
        if name in _ASYNCPG_INTS:
            args[name] = _number(name, text, int)
        elif name in _ASYNCPG_FLOATS:
            args[name] = _number(name, text, float)
        elif name in _ASYNCPG_BOOLS:
            lowered = text.lower()
            if lowered not in _TRUE | _FALSE:
                raise ConfigurationError(f"database_url option {name} must be true or false")
            args[name] = lowered in _TRUE
        elif name == "connect_timeout":
            # libpq's name wins over asyncpg's, as on the runner's side.
            args["timeout"] = _number(name, text, float)
        elif name in ("prepared_statement_name_func", "server_settings"):
            raise ConfigurationError(f"database_url option {name} cannot be given in the URL")
        else:
            libpq[name] = text
    mode = _ssl_mode(query)
    if mode is not None:
        libpq["sslmode"] = mode
    if libpq:
        args["dsn"] = "postgresql://?" + urlencode(libpq)
    if statement_cache_disabled(url):
        args["statement_cache_size"] = 0
        args["prepared_statement_cache_size"] = 0
        args["prepared_statement_name_func"] = _unique_statement_name
    args["server_settings"] = {"TimeZone": SESSION_TIME_ZONE}
    return args


def sync_url(url: URL) -> URL:
    """The psycopg2 form of a PostgreSQL URL: same credentials, host and database; ``ssl``
    becomes libpq's ``sslmode``, asyncpg's ``timeout`` its ``connect_timeout``, and options only
    asyncpg knows are dropped."""
    query = _query(url)
    kept: dict[str, str] = {}
    for name, text in query.items():
        if name == "ssl":
            continue
        if name == "timeout":
            if "connect_timeout" not in query:
                kept["connect_timeout"] = str(int(_number(name, text, float)))
        elif name not in ASYNCPG_ONLY_OPTIONS:
            kept[name] = text
    mode = _ssl_mode(query)
    if mode is not None:
        kept["sslmode"] = mode
    return url.set(drivername="postgresql+psycopg2", query=kept)


def create_async_engine(url: str | URL, **kwargs: Any) -> AsyncEngine:
    """An asyncpg engine for `url` (see `async_url`) whose connections run in UTC and read the
    URL's options as the runner does. ``connect_args`` given here are kept (their
    ``server_settings`` are merged with the time zone). Raises ConfigurationError for a driver
    korva cannot use or a malformed option."""
    from sqlalchemy import event
    from sqlalchemy.ext.asyncio import create_async_engine as sa_create_async_engine

    parsed = async_url(url)
    # Before SQLAlchemy sees the URL: its dialect reads some options as it builds the engine.
    translated = asyncpg_connect_args(parsed)
    given: dict[str, Any] = dict(kwargs.pop("connect_args", None) or {})
    engine = sa_create_async_engine(parsed, connect_args=given, **kwargs)
    settings = {**given.get("server_settings", {}), **translated.pop("server_settings")}
    query_names = frozenset(parsed.query)

    @event.listens_for(engine.sync_engine, "do_connect")
    def _asyncpg_params(dialect: Any, record: Any, cargs: Any, cparams: dict[str, Any]) -> None:
        # The dialect copied the URL's query as text: replace it by what it means.
        for name in query_names:
            cparams.pop(name, None)
        cparams.update(translated)
        cparams["server_settings"] = dict(settings)

    return engine


def create_sync_engine(url: str | URL, **kwargs: Any) -> Engine:
    """A synchronous engine for `url` (see `sync_url`) whose connections run in UTC."""
    from sqlalchemy import create_engine
    from sqlalchemy.engine import make_url

    engine = create_engine(make_url(url), **kwargs)
    _set_time_zone_on_connect(engine)
    return engine


def _set_time_zone_on_connect(engine: Engine) -> None:
    from sqlalchemy import event

    @event.listens_for(engine, "connect")
    def _utc(dbapi_connection: Any, record: Any) -> None:
        # Outside a transaction, so that the setting holds for the connection's life (and a
        # pooler that tracks TimeZone carries it over to every server connection).
        autocommit = getattr(dbapi_connection, "autocommit", None)
        if autocommit is False:
            dbapi_connection.autocommit = True
        try:
            cursor = dbapi_connection.cursor()
            try:
                cursor.execute(f"SET TIME ZONE '{SESSION_TIME_ZONE}'")
            finally:
                cursor.close()
        finally:
            if autocommit is False:
                dbapi_connection.autocommit = False
