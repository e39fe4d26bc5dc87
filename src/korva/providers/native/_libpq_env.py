"""libpq's environment variables, read once by korva for both of its drivers.

libpq (the migration runner's driver and so `korva db`'s) takes many of its options from the
environment; asyncpg (the service's pool) reads some of them otherwise, and others not at all. So
korva reads them itself and hands both drivers the same values:

- ``PGAPPNAME``, ``PGCONNECT_TIMEOUT``, ``PGSSLMODE`` and ``PGTARGETSESSIONATTRS`` stand for the
  URL's ``application_name``, ``connect_timeout`` (or asyncpg's ``timeout``), ``sslmode`` (or
  ``ssl``) and ``target_session_attrs`` where the URL gives none, checked as the URL's are; an
  error names the variable. ``PGHOST`` and ``PGPORT`` are read with the URL's hosts
  (`_connection`), ``PGOPTIONS`` with its options (`_session_options`), ``PGPASSWORD`` and
  ``PGPASSFILE`` with the password file (`_passfile`), the ``PGSSL...`` files with the TLS
  context (`_tls`).
- What the service's driver cannot do alike is refused (ConfigurationError naming the variable),
  as the URL's forms of the same options are: a connection service (``PGSERVICE``), an address
  standing for the host's name (``PGHOSTADDR``), a directory of revocation lists
  (``PGSSLCRLDIR``), what an operator sets to turn a server away that the pool would still log
  in to (``PGREQUIREAUTH``, ``PGREQUIREPEER``, ``PGCHANNELBINDING=require``,
  ``PGGSSENCMODE=require``, ``PGREQUIRESSL=1``, ``PGSSLCERTMODE=require``), what would have the
  pool log in otherwise (``PGSSLCERTMODE=disable``, ``PGGSSDELEGATION=1``) or reach another
  server (``PGLOADBALANCEHOSTS=random``, ``PGSSLSNI=0``). Their other values ask nothing the
  pool does not do; any other value is refused as well.
- Left to libpq: what the service's driver reads itself alike (``PGUSER``, ``PGDATABASE``,
  ``PGSSLNEGOTIATION``, ``PGKRBSRVNAME``, ``PGGSSLIB``), what only a connection service reads
  (``PGSERVICEFILE``, ``PGSYSCONFDIR``), and what changes neither the server reached nor how it
  is trusted: ``PGTZ`` (every connection is set to UTC after it logs in), ``PGDATESTYLE``
  (psycopg2 sets ISO dates itself), ``PGCLIENTENCODING`` (psycopg2 converts), ``PGGEQO`` (a
  planner setting) and ``PGSSLCOMPRESSION`` (which servers no longer accept).

An empty variable is taken as unset.
"""

from __future__ import annotations

import os
from collections.abc import Mapping

from korva.core.exceptions import ConfigurationError

__all__ = ["SESSION_ATTRS", "SSL_MODES", "libpq_environment", "option_source"]

# The values libpq and asyncpg both take (each refuses others only when it connects).
SSL_MODES = ("disable", "allow", "prefer", "require", "verify-ca", "verify-full")
SESSION_ATTRS = ("any", "read-write", "read-only", "primary", "standby", "prefer-standby")

# Each variable read, the option it stands for, and the URL's spellings of that option: any of
# them in the URL leaves the variable unread, as libpq's own option does.
_READ = (
    ("PGAPPNAME", "application_name", ("application_name",)),
    ("PGCONNECT_TIMEOUT", "connect_timeout", ("connect_timeout", "timeout")),
    ("PGSSLMODE", "sslmode", ("sslmode", "ssl")),
    ("PGTARGETSESSIONATTRS", "target_session_attrs", ("target_session_attrs",)),
)
_VARIABLE_OF = {option: variable for variable, option, _ in _READ}

_REFUSED = {
    "PGSERVICE": (
        "PGSERVICE names a connection service, whose file the service's driver does not read: "
        "give its settings in the database URL and unset PGSERVICE"
    ),
    "PGHOSTADDR": (
        "PGHOSTADDR is set, and the service's driver connects to the database URL's hosts by "
        "their names: write the address as the host in the URL and unset PGHOSTADDR"
    ),
    "PGREQUIREAUTH": (
        "PGREQUIREAUTH is set, and the service's driver cannot hold a server to the "
        "authentication methods it names: unset PGREQUIREAUTH"
    ),
    "PGREQUIREPEER": (
        "PGREQUIREPEER is set, and the service's driver cannot hold a server on a Unix socket "
        "to the operating system user it names: unset PGREQUIREPEER"
    ),
    "PGSSLCRLDIR": (
        "PGSSLCRLDIR is set, and the service's driver reads revocation lists from a file only: "
        "give the file as the URL's sslcrl (or PGSSLCRL) and unset PGSSLCRLDIR"
    ),
}
_LOGS_IN = "so the service would log in where `korva db` would not"
_REACHES = "so the service and `korva db` could reach different servers"
_NOT_DONE = "which the service's driver does not do"
# Variables whose values other than the first ones ask the service's driver for what it cannot
# do: for each of those, what it asks for and what would differ.
_SERVED_VALUES: dict[str, tuple[tuple[str, ...], dict[str, tuple[str, str]]]] = {
    "PGCHANNELBINDING": (
        ("disable", "prefer"),
        {"require": (f"asks for SCRAM channel binding, {_NOT_DONE}", _LOGS_IN)},
    ),
    "PGGSSENCMODE": (
        ("disable", "prefer"),
        {"require": (f"asks for GSSAPI encryption, {_NOT_DONE}", _LOGS_IN)},
    ),
    "PGREQUIRESSL": (
        ("0",),
        {
            "1": (
                "asks for TLS, and the service's driver does not read it (PGSSLMODE=require "
                "asks the same)",
                _LOGS_IN,
            )
        },
    ),
    "PGSSLCERTMODE": (
        ("allow",),
        {
            "require": (
                "asks that the server ask for a client certificate, which the service's "
                "driver does not check",
                _LOGS_IN,
            ),
            "disable": (
                "asks that no client certificate be sent, and the service's driver sends the "
                "one it finds",
                _LOGS_IN,
            ),
        },
    ),
    "PGGSSDELEGATION": (
        ("0",),
        {
            "1": (
                f"asks for GSSAPI credentials to be handed to the server, {_NOT_DONE}",
                "so the server would hold them for `korva db` and not for the service",
            )
        },
    ),
    "PGLOADBALANCEHOSTS": (
        ("disable",),
        {
            "random": (
                "asks for the hosts in a random order, and the service's driver tries them "
                "in the URL's",
                _REACHES,
            )
        },
    ),
    "PGSSLSNI": (
        ("1",),
        {
            "0": (
                "asks for a TLS handshake without the server's name (SNI), and the service's "
                "driver sends it",
                _REACHES,
            )
        },
    ),
}


def _refuse_unserved() -> None:
    for variable, reason in _REFUSED.items():
        if os.environ.get(variable):
            raise ConfigurationError(reason)
    for variable, (served, unserved) in _SERVED_VALUES.items():
        value = os.environ.get(variable)
        if not value or value in served:
            continue
        if value in unserved:
            asks, outcome = unserved[value]
            raise ConfigurationError(
                f"{variable}={value} {asks}, {outcome}: unset {variable} or set it to "
                f"{' or '.join(served)}"
            )
        raise ConfigurationError(f"{variable} must be one of {', '.join((*served, *unserved))}")


def _checked(variable: str, option: str, value: str) -> str:
    if option == "connect_timeout":
        try:
            seconds = float(value)
        except ValueError:
            seconds = -1.0
        if not seconds >= 0 or seconds == float("inf"):
            raise ConfigurationError(f"{variable} must be a number of seconds (0 for no limit)")
    allowed = {"sslmode": SSL_MODES, "target_session_attrs": SESSION_ATTRS}.get(option)
    if allowed is not None and value not in allowed:
        raise ConfigurationError(f"{variable} must be one of {', '.join(allowed)}")
    return value


def libpq_environment(query: Mapping[str, str]) -> dict[str, str]:
    """The options libpq takes from its environment where the URL's query (`query`) does not
    give them (see the module text), checked. Raises ConfigurationError, naming the variable,
    for a malformed value and for a variable the service's driver cannot read alike."""
    _refuse_unserved()
    found: dict[str, str] = {}
    for variable, option, spellings in _READ:
        value = os.environ.get(variable)
        if value and not any(name in query for name in spellings):
            found[option] = _checked(variable, option, value)
    return found


def option_source(option: str, query: Mapping[str, str]) -> str:
    """How an error names `option`: the URL's option, or the variable that gave it."""
    if option not in query and option in _VARIABLE_OF:
        return _VARIABLE_OF[option]
    return f"database_url option {option}"
