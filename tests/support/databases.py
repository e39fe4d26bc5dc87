"""Creating the suite's databases. Each runs with a server time zone far from UTC (as servers
set up by `initdb` in their machine's zone do), so that every test on the database also checks
that korva stores and compares UTC whatever the server's TimeZone.
KORVA_TEST_SERVER_TIMEZONE names another zone ("UTC" to run as a UTC server does)."""

from __future__ import annotations

import os
import re
from typing import Any

SERVER_TIME_ZONE = os.environ.get("KORVA_TEST_SERVER_TIMEZONE") or "Asia/Tokyo"
_NAME = re.compile(r"^[A-Za-z0-9_]+$")


def create_database(cursor: Any, name: str, time_zone: str = SERVER_TIME_ZONE) -> None:
    """CREATE DATABASE `name` (a plain identifier) on an autocommit psycopg2 cursor, its
    TimeZone set to `time_zone`."""
    if not _NAME.match(name):
        raise ValueError(f"not a plain database name: {name!r}")
    cursor.execute(f'CREATE DATABASE "{name}"')
    set_time_zone(cursor, name, time_zone)


def set_time_zone(cursor: Any, name: str, time_zone: str) -> None:
    """The default TimeZone of database `name` for the connections made from now on."""
    cursor.execute(f'ALTER DATABASE "{name}" SET TimeZone = %s', (time_zone,))
