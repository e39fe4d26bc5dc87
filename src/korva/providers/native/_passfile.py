"""libpq's password file, read once by korva for both of its drivers.

asyncpg reads the file too, but does not undo its escapes (``\\:`` and ``\\\\`` stay as written),
so a password holding ``:`` or ``\\`` that the migration runner (libpq) logs in with would fail
on the service's connections; and libpq reads the socket directory compiled into it as
``localhost``, which no other reader can know. So korva reads the file itself, at each
connection, and hands both drivers the password it found (libpq is told of no file when there is
none, so it finds none either):

- the URL's password, else ``PGPASSWORD``, else the file: the URL's ``passfile``, else
  ``PGPASSFILE``, else ``~/.pgpass``; a file that is not a plain file, or that its group or
  others may read, is not read (libpq warns and goes on without it);
- each line is ``host:port:database:user:password``; ``#`` starts a comment line; a backslash
  takes the character after it as it is; a field that is just ``*`` matches anything; the first
  line that matches wins, and the password ends at its first unescaped ``:``;
- the host is the one connected to as the URL names it, a socket directory by its path
  (``localhost`` for a host left empty); the port its own, else ``PGPORT``, else 5432; the
  database and user the URL's, else ``PGDATABASE`` and ``PGUSER``, else the user's and the
  operating system's user name.
"""

from __future__ import annotations

import getpass
import logging
import os
import stat
from collections.abc import Sequence
from pathlib import Path

from korva.core.exceptions import ConfigurationError

logger = logging.getLogger(__name__)

__all__ = ["password_for", "passfile_entries"]

_DEFAULT_PORT = "5432"


def _fields(line: str) -> tuple[list[tuple[str, bool]], str] | None:
    """The four matching fields of a line (each unescaped, with whether it is a bare ``*``)
    and its password; None for a line with fewer fields."""
    fields: list[tuple[str, bool]] = []
    i = 0
    for _ in range(4):
        if line.startswith("*:", i):
            fields.append(("*", True))
            i += 2
            continue
        chars: list[str] = []
        while True:
            if i >= len(line):
                return None
            char = line[i]
            if char == "\\" and i + 1 < len(line):
                chars.append(line[i + 1])
                i += 2
                continue
            i += 1
            if char == ":":
                break
            chars.append(char)
        fields.append(("".join(chars), False))
    password: list[str] = []
    while i < len(line) and line[i] != ":":
        if line[i] == "\\" and i + 1 < len(line):
            i += 1
        password.append(line[i])
        i += 1
    return fields, "".join(password)


def passfile_entries(text: str) -> list[tuple[list[tuple[str, bool]], str]]:
    """The entries of a password file's text, in their order."""
    entries = []
    for line in text.splitlines():
        line = line.rstrip("\r")
        if not line or line.startswith("#"):
            continue
        entry = _fields(line)
        if entry is not None:
            entries.append(entry)
    return entries


def _file(given: str | None) -> Path | None:
    if given:
        return Path(given)
    if os.environ.get("PGPASSFILE"):
        return Path(os.environ["PGPASSFILE"])
    try:
        return Path.home() / ".pgpass"
    except RuntimeError:
        return None


def _readable(path: Path) -> str | None:
    try:
        info = path.stat()
        if not stat.S_ISREG(info.st_mode):
            return None
        if os.name != "nt" and info.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
            logger.warning(
                "Password file %s has group or world access and is not read; permissions should "
                "be u=rw (0600) or less",
                path,
            )
            return None
        return path.read_text()
    except (OSError, UnicodeDecodeError):
        return None


def _lookup(entries: list[tuple[list[tuple[str, bool]], str]], wanted: Sequence[str]) -> str | None:
    for fields, password in entries:
        if all(star or text == value for (text, star), value in zip(fields, wanted, strict=True)):
            return password or None
    return None


def password_for(
    passfile: str | None,
    hosts: Sequence[str],
    ports: Sequence[int | None],
    database: str | None,
    user: str | None,
) -> str | None:
    """The password a connection to `hosts` (with their `ports`) sends when its URL gives none,
    as libpq finds it (see the module text); None when there is none. Raises ConfigurationError
    when the hosts would each be given a different one: korva hands each driver one password for
    whichever of them it reaches."""
    if os.environ.get("PGPASSWORD"):
        return os.environ["PGPASSWORD"]
    path = _file(passfile)
    text = _readable(path) if path is not None else None
    if not text:
        return None
    entries = passfile_entries(text)
    user = user or os.environ.get("PGUSER") or getpass.getuser()
    database = database or os.environ.get("PGDATABASE") or user
    if not hosts:
        hosts = (os.environ.get("PGHOST") or "").split(",")
    default_port = os.environ.get("PGPORT") or _DEFAULT_PORT
    found: set[str | None] = set()
    for i, host in enumerate(hosts):
        host = host or "localhost"
        port = ports[i] if i < len(ports) else None
        found.add(_lookup(entries, (host, str(port or default_port), database, user)))
    if len(found) > 1:
        raise ConfigurationError(
            "The password file gives the database URL's hosts different passwords, and korva "
            "sends one password to whichever host it reaches: give the hosts one password, or "
            "the URL its password"
        )
    return found.pop() if found else None
