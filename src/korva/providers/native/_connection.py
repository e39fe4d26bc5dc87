"""Every connection korva opens to PostgreSQL is made through here.

- Each runs with TimeZone UTC. The store keeps naive UTC times and its column defaults are the
  server's ``now()``: in the server's own zone (what ``initdb`` picks) they would be hours off,
  and comparisons with stored expiries wrong.
- The service (asyncpg) and the migration runner (psycopg2) read one database URL the same way:
  libpq's spellings (``sslmode``, ``sslrootcert``, ``application_name``, ``connect_timeout``...)
  and asyncpg's (``ssl=true``, ``statement_cache_size``, ``command_timeout``...) mean the same
  on both sides; an option only one driver knows is dropped or translated for the other.
- libpq's ``options`` (``-c role=owner -c statement_timeout=0``) reaches the server the same way
  from every connection (`session_options`, see `_session_options`).
- korva has one asynchronous driver: libpq's own schemes (``postgresql://``, ``postgres://``,
  what hosting services and ``DATABASE_URL`` variables hand out) mean ``postgresql+asyncpg://``;
  a URL that names another driver is refused (ConfigurationError), as is an option that the two
  drivers would not read alike (``target_session_attrs=prefer-standby`` with several hosts among
  them) and a malformed one, when the engine is made rather than at the first connection.
- What libpq reads besides the URL is read once, by korva, for both drivers: its environment
  (`libpq_environment`, see `_libpq_env`), ``PGOPTIONS`` (`session_options`), the password file
  (`_passfile`: both drivers are handed the password korva found), and TLS for the modes that may
  check the server's certificate (`_tls`: the service's context is korva's, made as libpq makes
  its own). What the service's driver cannot serve alike (a password file giving several hosts
  different passwords, a variable such as ``PGSERVICE``) is refused with the reason, on both.
- The service reaches several hosts as libpq does: in turn, each with its own
  ``connect_timeout`` (`_host_connect`); without one, each host has the pool's own bound, the
  migration runner's libpq connections too (`migrations._connection`).
- `async_url` is the one reading of a URL's hosts (SQLAlchemy's parser knows a single one):
  libpq's lists (``h1:5432,h2:5433``, ``?host=h1,h2&port=...``) and socket directories (a host
  ``%2Fvar%2Frun%2Fpostgresql``, or ``?host=/var/run/postgresql``) become ``?host=...&port=...``
  with a port for each of several hosts, which both drivers (and SQLAlchemy's dialects) take. A
  URL without a host takes ``PGHOST``'s, as libpq does; with neither it is refused: libpq would
  use the socket directory compiled into it, which asyncpg cannot know.
- A URL that turns off the statement cache (``prepared_statement_cache_size=0``, SQLAlchemy's
  spelling, or ``statement_cache_size=0``, asyncpg's) turns off every named prepared statement:
  SQLAlchemy's own cache, asyncpg's (which korva's request-path statements use) and the names of
  statements SQLAlchemy prepares, which are made unique. That is what a pooler in transaction
  mode (PgBouncer) needs: a statement prepared on one server connection is unknown on the next.

    engine = create_async_engine(url, pool_size=5)      # asyncpg, in UTC
    sync = create_sync_engine(sync_url(engine.url), settings={"search_path": "korva"})
"""

from __future__ import annotations

import math
import os
import re
import uuid
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any
from urllib.parse import unquote, urlencode

from korva.core.exceptions import ConfigurationError
from korva.providers.native._libpq_env import (
    SESSION_ATTRS,
    SSL_MODES,
    libpq_environment,
    option_source,
)
from korva.providers.native._session_options import session_options

if TYPE_CHECKING:
    from sqlalchemy import Engine
    from sqlalchemy.engine import URL
    from sqlalchemy.ext.asyncio import AsyncEngine

__all__ = [
    "ACCEPTED_OPTIONS",
    "ASYNC_DRIVERNAME",
    "SESSION_TIME_ZONE",
    "async_url",
    "asyncpg_connect_args",
    "create_async_engine",
    "create_sync_engine",
    "libpq_environment",
    "session_options",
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
# With several hosts and none a standby, asyncpg keeps any of them at random and libpq the first
# that answers: the service and the migration runner could reach different servers.
_PREFER_STANDBY_REFUSED = (
    "{source}=prefer-standby is refused with several hosts: "
    "when none of them is a standby, the service's driver would keep any one of them and the "
    "migration runner's the first, so the two could reach different servers; write standby to "
    "require one, or any to keep the first host that answers"
)
_TLS_VERSIONS = ("TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3")
_TRUE = frozenset({"true", "1", "yes", "on"})
_FALSE = frozenset({"false", "0", "no", "off"})
# Options of SQLAlchemy's dialect that hold code or a mapping, not text.
_NOT_IN_URL = frozenset({"prepared_statement_name_func", "server_settings"})
# libpq's options that asyncpg reads alike from the DSN korva hands it (``host``, ``port``,
# ``user``, ``password`` and ``dbname`` are taken out first, see `async_url`). Others would mean
# different things to the two drivers: libpq refuses a name it does not know, asyncpg sends it to
# the server as a setting.
_LIBPQ_OPTIONS = frozenset(
    {
        "host",
        "port",
        "user",
        "password",
        "dbname",
        "passfile",
        "application_name",
        "options",
        "target_session_attrs",
        "connect_timeout",
        "sslmode",
        "sslrootcert",
        "sslcert",
        "sslkey",
        "sslpassword",
        "sslcrl",
        "ssl_min_protocol_version",
        "ssl_max_protocol_version",
    }
)
ACCEPTED_OPTIONS = (_LIBPQ_OPTIONS | ASYNCPG_ONLY_OPTIONS | {"ssl"}) - _NOT_IN_URL
# The URL up to its hosts, the hosts (libpq's list: what SQLAlchemy's parser cannot read) and the
# rest. The user and password part is the one SQLAlchemy's parser finds.
_AUTHORITY = re.compile(
    r"(?P<head>[\w+]+://(?:[^:/]*(?::[^@]*)?@)?)(?P<hosts>[^/?]*)(?P<tail>.*)", re.DOTALL
)
_PORT = re.compile(r"[0-9]{1,5}")
_DEFAULT_PORT = 5432
_HOSTS_FORM = (
    "postgresql+asyncpg://user:password@host1:port1,host2:port2/database "
    "or ?host=host1,host2&port=port1,port2"
)
_OPTION_NAME = re.compile(r"\w{1,64}")
_NO_HOST = (
    "database_url names no host, and PGHOST is not set: libpq would take the socket directory "
    "it was built with, which the service's driver cannot know; name the host, or the socket "
    "directory as ?host=/var/run/postgresql"
)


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
        mode = _one_of("ssl", _SSL_BOOLEANS.get(value.lower(), value), SSL_MODES, "true, false or ")
    if "sslmode" in query:
        mode = _one_of("sslmode", query["sslmode"], SSL_MODES)
    if mode is None and query.get("sslrootcert") == "system":
        # libpq's default with the system's authorities as the root.
        mode = "verify-full"
    return mode


def async_url(url: str | URL) -> URL:
    """`url` as every part of korva reads it, checked: ``postgresql://`` and ``postgres://``
    select asyncpg; the hosts are read as libpq reads them (see the module text) and given in one
    form; ``?user=``, ``?password=`` and ``?dbname=`` take the places SQLAlchemy gives them.
    Raises ConfigurationError for a URL that names any other driver or database, an option
    outside `ACCEPTED_OPTIONS`, a malformed value or host list (the message names the form to
    write and never quotes the URL's values)."""
    parsed, hosts, ports = _split_hosts(url)
    if parsed.drivername in _LIBPQ_SCHEMES:
        parsed = parsed.set(drivername=ASYNC_DRIVERNAME)
    elif parsed.drivername != ASYNC_DRIVERNAME:
        raise ConfigurationError(
            f"database_url scheme {parsed.drivername}:// names a driver korva cannot use: "
            f"write {_URL_FORM} (postgresql:// and postgres:// mean the same)"
        )
    query = dict(parsed.query)
    _check_option_names(query)
    given = {
        name: _last(query.pop(name)) for name in ("user", "password", "dbname") if name in query
    }
    for name, value, where in (
        ("user", parsed.username, "before the host"),
        ("password", parsed.password, "after the user name"),
        ("dbname", parsed.database, "as the path"),
    ):
        if name in given and value:
            raise ConfigurationError(
                f"database_url gives its {name} both {where} and as ?{name}=: give it once"
            )
    parsed = parsed.set(
        username=given.get("user", parsed.username),
        password=given.get("password", parsed.password),
        database=given.get("dbname", parsed.database),
    )
    hosts, ports = _host_list(hosts, ports, query)
    query.pop("host", None)
    query.pop("port", None)
    if len(hosts) == 1 and not hosts[0].startswith("/"):
        canonical = parsed.set(host=hosts[0] or None, port=ports[0], query=query)
    else:
        # Several hosts or a socket directory: the query form, which SQLAlchemy's dialects
        # hand to each driver as a list.
        if hosts:
            query["host"] = ",".join(hosts)
        if any(port is not None for port in ports):
            query["port"] = ",".join(str(port) for port in ports)
        canonical = parsed.set(host=None, port=None, query=query)
    _asyncpg_args(canonical)  # every value checked here, whichever driver reads it
    return canonical


def _not_a_url() -> ConfigurationError:
    return ConfigurationError(f"database_url is not a URL: write {_URL_FORM}")


def _split_hosts(url: str | URL) -> tuple[URL, list[str], list[int | None]]:
    """`url` without its hosts, and the hosts of its authority with their ports."""
    from sqlalchemy.engine import make_url
    from sqlalchemy.exc import ArgumentError

    if not isinstance(url, str):
        named = [unquote(host) for host in url.host.split(",")] if url.host else []
        if url.port is not None:
            named = named or [""]
        return url.set(host=None, port=None), named, [url.port] * len(named)
    found = _AUTHORITY.fullmatch(url)
    if found is None:
        raise _not_a_url()
    try:
        parsed = make_url(found["head"] + found["tail"])
    except (ArgumentError, ValueError):
        raise _not_a_url() from None
    hosts: list[str] = []
    ports: list[int | None] = []
    for item in found["hosts"].split(",") if found["hosts"] else ():
        if item.startswith("["):
            address, bracket, rest = item[1:].partition("]")
            if not bracket or (rest and not rest.startswith(":")):
                raise ConfigurationError(
                    "database_url has an IPv6 host that is not written [address] or [address]:port"
                )
            host, port_text = address, rest[1:]
        else:
            host, _, port_text = item.partition(":")
        hosts.append(unquote(host))
        ports.append(_port(unquote(port_text)) if port_text else None)
    return parsed, hosts, ports


def _port(text: str, what: str = "database_url port") -> int:
    if _PORT.fullmatch(text) and 0 < int(text) <= 65535:
        return int(text)
    raise ConfigurationError(f"{what} must be a number from 1 to 65535")


def _single(query: Mapping[str, str | tuple[str, ...]], name: str) -> str | None:
    value = query.get(name)
    if isinstance(value, tuple):
        raise ConfigurationError(
            f"database_url option {name} is given more than once: write {_HOSTS_FORM}"
        )
    return value


def _port_list(text: str, what: str) -> list[int | None]:
    return [_port(item, what) if item else None for item in text.split(",")]


def _matched(ports: list[int | None], count: int, what: str) -> list[int | None]:
    """libpq's rule: one port serves every host, else one port for each."""
    if len(ports) == 1:
        return ports * count
    if len(ports) != count:
        raise ConfigurationError(
            f"{what} gives {len(ports)} ports for {count} hosts: give one port for all of "
            f"them or one for each, {_HOSTS_FORM}"
        )
    return ports


def _host_list(
    hosts: list[str], ports: list[int | None], query: Mapping[str, str | tuple[str, ...]]
) -> tuple[list[str], list[int | None]]:
    """The hosts and ports of the URL as libpq reads them: from the authority or from ``?host=``
    (not both), else from ``PGHOST``; ``?port=`` for hosts given without one. Several hosts each
    get a port: one left out is libpq's default, PGPORT's when no host has one, else 5432."""
    query_hosts = _single(query, "host")
    query_ports = _single(query, "port")
    source = "database_url"
    if query_hosts is None and not any(hosts):
        # libpq's default host; without it libpq takes the socket directory it was built with.
        query_hosts, source = os.environ.get("PGHOST") or None, "PGHOST"
        if query_hosts is None:
            raise ConfigurationError(_NO_HOST)
    if query_hosts is not None:
        if any(hosts):
            raise ConfigurationError(
                f"database_url names hosts both before its path and as ?host=: write them in "
                f"one place, {_HOSTS_FORM}"
            )
        hosts = query_hosts.split(",")
        ports = [ports[0]] * len(hosts) if ports else [None] * len(hosts)
    if query_ports is not None:
        if any(port is not None for port in ports):
            raise ConfigurationError(
                f"database_url gives ports both with its hosts and as ?port=: write them in "
                f"one place, {_HOSTS_FORM}"
            )
        hosts = hosts or [""]
        ports = _matched(_port_list(query_ports, "database_url port"), len(hosts), "database_url")
    if len(hosts) > 1:
        if not all(hosts):
            raise ConfigurationError(
                f"{source} has an empty host in its list of hosts: write {_HOSTS_FORM}"
            )
        if all(port is None for port in ports):
            ports = _default_ports(len(hosts))
        ports = [_DEFAULT_PORT if port is None else port for port in ports]
    return hosts, ports


def _default_ports(count: int) -> list[int | None]:
    text = os.environ.get("PGPORT", "")
    if not text:
        return [_DEFAULT_PORT] * count
    return _matched(_port_list(text, "PGPORT"), count, "PGPORT")


def _check_option_names(query: Mapping[str, object]) -> None:
    for name in sorted(query):
        if name in _NOT_IN_URL:
            raise ConfigurationError(f"database_url option {name} cannot be given in the URL")
        if name not in ACCEPTED_OPTIONS:
            shown = f"option {name}" if _OPTION_NAME.fullmatch(name) else "an option"
            raise ConfigurationError(
                f"database_url {shown} is not one korva reads; it reads "
                f"{', '.join(sorted(ACCEPTED_OPTIONS))}"
            )


def _query(url: URL) -> dict[str, str]:
    return {key: _last(value) for key, value in url.query.items()}


def _options(url: URL) -> dict[str, str]:
    """The URL's options, libpq's environment standing for those it does not give (checked, see
    `libpq_environment`)."""
    query = _query(url)
    return {**libpq_environment(query), **query}


def statement_cache_disabled(url: URL) -> bool:
    """Whether the URL turns the statement cache off, in SQLAlchemy's or asyncpg's spelling."""
    query = _query(url)
    return any(
        query.get(name, "").strip() == "0"
        for name in ("prepared_statement_cache_size", "statement_cache_size")
    )


def _unique_statement_name() -> str:
    return f"__korva_{uuid.uuid4().hex}__"


def asyncpg_connect_args(url: str | URL) -> dict[str, Any]:
    """The keyword arguments for ``asyncpg.connect`` (and SQLAlchemy's dialect) that stand for
    the options of the URL's query (read by `async_url`), with the session's TimeZone set to UTC.

    libpq options asyncpg takes only in a DSN (``sslmode``, ``sslrootcert``, ``sslcert``,
    ``target_session_attrs``, ``application_name``...) go into a DSN that names no host; the
    URL's hosts and ports (lists when given as ``?host=``), user and database stand beside it.
    Raises ConfigurationError as `async_url` does.
    """
    parsed = async_url(url)
    return {**_asyncpg_args(parsed), **_connect_args(parsed)}


def _asyncpg_args(url: URL) -> dict[str, Any]:
    query = _options(url)
    args: dict[str, Any] = {}
    libpq: dict[str, str] = {}
    for name, text in query.items():
        if name in ("ssl", "sslmode", "options", "passfile"):
            # passfile: korva reads the file itself (see `_connect_args`).
            continue
        if name in ("host", "port"):
            # Lists (a socket directory counts as a host): asyncpg's ``host`` and ``port``.
            args[name] = [item if name == "host" else int(item) for item in text.split(",")]
            continue
        if name == "target_session_attrs":
            _one_of(name, text, SESSION_ATTRS)
            if text == "prefer-standby" and "," in query.get("host", ""):
                source = option_source(name, _query(url))
                raise ConfigurationError(_PREFER_STANDBY_REFUSED.format(source=source))
        if name in ("ssl_min_protocol_version", "ssl_max_protocol_version"):
            _one_of(name, text, _TLS_VERSIONS)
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
            # libpq's name wins over asyncpg's, as on the runner's side. Each host has it
            # for itself (see `_host_connect`).
            args["timeout"] = _number(name, text, float)
        else:
            libpq[name] = text
    mode = _ssl_mode(query)
    if mode is not None and mode != "verify-full":
        # verify-full: a context of korva's (see `_connect_args`).
        libpq["sslmode"] = mode
    options = session_options(url)
    if options is not None:
        libpq["options"] = options
    if libpq:
        args["dsn"] = "postgresql://?" + urlencode(libpq)
    if statement_cache_disabled(url):
        args["statement_cache_size"] = 0
        args["prepared_statement_cache_size"] = 0
        args["prepared_statement_name_func"] = _unique_statement_name
    args["server_settings"] = {"TimeZone": SESSION_TIME_ZONE}
    return args


def _password_lookup(url: URL) -> Callable[[], str | None] | None:
    """What looks up the password of a connection for `url` (either driver's form) when the URL
    gives none: korva's one reading of ``PGPASSWORD`` and the password file (see `_passfile`),
    made at each connection. None when the URL gives its password."""
    from korva.providers.native import _passfile

    if url.password:
        return None
    query = _query(url)
    # The URL's hosts and ports as `async_url` left them: one in its authority, or lists.
    hosts = query["host"].split(",") if "host" in query else [url.host] if url.host else []
    ports: list[int | None] = (
        [int(port) for port in query["port"].split(",")] if "port" in query else [url.port]
    )
    passfile, database, user = query.get("passfile"), url.database, url.username

    def password() -> str | None:
        return _passfile.password_for(passfile, hosts, ports, database, user)

    return password


def _connect_args(url: URL) -> dict[str, Any]:
    """The asyncpg arguments made anew for each connection, as libpq reads them when it
    connects: the password korva finds when the URL gives none (see `_password_lookup`), and
    for the modes that may check the server's certificate, korva's TLS context (see `_tls`).
    Raises ConfigurationError for a TLS file libpq would refuse."""
    from korva.providers.native import _tls

    options = _options(url)
    args: dict[str, Any] = {}
    mode = _ssl_mode(options)
    if mode in _tls.VERIFYING_MODES:
        args["ssl"] = _tls.tls_context(mode, options)
    password = _password_lookup(url)
    if password is not None:
        args["password"] = password
    return args


def sync_url(url: str | URL) -> URL:
    """The psycopg2 form of a PostgreSQL URL (read by `async_url`): same credentials, hosts and
    database; ``ssl`` becomes libpq's ``sslmode``, asyncpg's ``timeout`` its ``connect_timeout``,
    and options only asyncpg knows are dropped."""
    url = async_url(url)
    query = _options(url)
    kept: dict[str, str] = {}
    for name, text in query.items():
        if name == "ssl":
            continue
        if name == "timeout":
            if "connect_timeout" not in query:
                kept["connect_timeout"] = _whole_seconds(name, text)
        elif name == "connect_timeout":
            kept[name] = _whole_seconds(name, text)
        elif name not in ASYNCPG_ONLY_OPTIONS:
            kept[name] = text
    mode = _ssl_mode(query)
    if mode is not None:
        kept["sslmode"] = mode
    return url.set(drivername="postgresql+psycopg2", query=kept)


def _whole_seconds(name: str, text: str) -> str:
    # libpq takes whole seconds only, and reads 0 as no limit: a fraction rounds up.
    return str(math.ceil(_number(name, text, float)))


def create_async_engine(url: str | URL, **kwargs: Any) -> AsyncEngine:
    """An asyncpg engine for `url` (see `async_url`) whose connections run in UTC and read the
    URL's options and libpq's environment as the runner does. ``connect_args`` given here are
    kept (their ``server_settings`` are merged with the time zone). Raises ConfigurationError for
    a driver korva cannot use or a malformed option."""
    from sqlalchemy import event
    from sqlalchemy.ext.asyncio import create_async_engine as sa_create_async_engine

    from korva.providers.native._host_connect import connect_in_turn

    parsed = async_url(url)
    # Before SQLAlchemy sees the URL: its dialect reads some options as it builds the engine.
    translated = _asyncpg_args(parsed)
    # What each connection makes anew, made once now: a TLS file libpq would refuse is refused
    # when the engine is made (by the provider, or `korva db`), not at the first connection.
    _connect_args(parsed)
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
        cparams.update(_connect_args(parsed))
        cparams["server_settings"] = dict(settings)
        # Several hosts are tried as libpq tries them, each within connect_timeout.
        cparams["async_creator_fn"] = connect_in_turn

    return engine


def create_sync_engine(
    url: str | URL, *, settings: Mapping[str, str] | None = None, **kwargs: Any
) -> Engine:
    """A synchronous engine for `url` (see `sync_url`) whose connections run in UTC and send
    the URL's ``options`` followed by `settings` (see `session_options`)."""
    from sqlalchemy import create_engine
    from sqlalchemy.engine import make_url

    parsed = make_url(url)
    connect_args: dict[str, Any] = dict(kwargs.pop("connect_args", None) or {})
    # connect_args take the place of the URL's own option: the one value holds both.
    options = session_options(parsed, settings)
    if options is not None:
        connect_args["options"] = options
    engine = create_engine(parsed, connect_args=connect_args, **kwargs)
    _set_time_zone_on_connect(engine)
    _hand_password_on_connect(engine, parsed)
    return engine


# A password file that cannot be opened, which libpq passes over without a word: libpq's own
# reading would match lines korva's does not (see `_passfile`).
_NO_PASSWORD_FILE = "/dev/null/no-password-file"


def _hand_password_on_connect(engine: Engine, url: URL) -> None:
    """Give each connection of `engine` the password korva finds for `url` when the URL gives
    none, as the service's connections are given it, and libpq no file of its own to read."""
    from sqlalchemy import event

    lookup = _password_lookup(url)
    if lookup is None:
        return

    @event.listens_for(engine, "do_connect")
    def _password(dialect: Any, record: Any, cargs: Any, cparams: dict[str, Any]) -> None:
        found = lookup()
        if found is None:
            cparams["passfile"] = _NO_PASSWORD_FILE
        else:
            cparams["password"] = found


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
