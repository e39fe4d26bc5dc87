"""The write rule: a statement the server refuses for a reason of its own (a read-only
transaction, a privilege the role lacks, a table missing, the server shutting down, its resources
running out) is an unavailable store, logged by its kind and SQLSTATE only; a refusal of the
write's values reaches the caller unchanged, for the write to map to korva's own error."""

from __future__ import annotations

import logging

import asyncpg
import pytest
from asyncpg import exceptions as pg
from sqlalchemy import exc as sa_exc
from sqlalchemy.dialects.postgresql.asyncpg import (
    AsyncAdapt_asyncpg_connection,
    AsyncAdapt_asyncpg_dbapi,
)

from korva.core.exceptions import ProviderUnavailableError
from korva.providers.native._db_errors import is_connectivity_error, is_refused_by_server
from korva.providers.native._writes import writes

SECRET = "s3cret-parameter"
STATEMENT = "INSERT INTO korva.sessions (id) VALUES ($1)"
DBAPI = AsyncAdapt_asyncpg_dbapi(asyncpg)


def wrapped(error: Exception) -> sa_exc.DBAPIError:
    """What SQLAlchemy raises for the driver's error on a connection that is still open: its
    asyncpg adapter picks a DB-API class by the error's SQLSTATE (a full disk is an
    OperationalError, as a lost connection is), and SQLAlchemy wraps that in its own."""
    try:
        AsyncAdapt_asyncpg_connection._handle_exception_no_connection(DBAPI, error)
    except DBAPI.Error as adapted:
        return sa_exc.DBAPIError.instance(
            STATEMENT, {"id": SECRET}, adapted, DBAPI.Error, hide_parameters=True
        )
    raise AssertionError(f"the adapter let {error!r} through")


# refusal: (the driver's error, the class of SQLAlchemy's that carries it)
REFUSED = {
    "read-only transaction": (
        pg.ReadOnlySQLTransactionError("cannot execute INSERT"),
        "InternalError",
    ),
    "insufficient privilege": (
        pg.InsufficientPrivilegeError("permission denied"),
        "ProgrammingError",
    ),
    "undefined table": (pg.UndefinedTableError("relation does not exist"), "ProgrammingError"),
    "disk full": (pg.DiskFullError("could not extend file"), "OperationalError"),
    "out of memory": (pg.OutOfMemoryError("out of memory"), "OperationalError"),
}
THE_CALLERS = {
    "duplicate": pg.UniqueViolationError("duplicate key value"),
    "value too long": pg.StringDataRightTruncationError("value too long"),
}


@pytest.mark.parametrize("refusal", list(REFUSED))
async def test_a_write_the_server_refuses_is_an_unavailable_store(refusal, caplog):
    driver_error, kind = REFUSED[refusal]
    error = wrapped(driver_error)
    assert type(error).__name__ == kind and not is_connectivity_error(error)

    @writes("Session store unavailable")
    async def write() -> None:
        raise error

    caplog.set_level(logging.DEBUG)
    with pytest.raises(ProviderUnavailableError, match="Session store unavailable") as raised:
        await write()
    assert raised.value.__cause__ is error and is_refused_by_server(error)
    [record] = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert record.name == __name__ and record.exc_info is None
    assert record.getMessage() == (
        f"Session store unavailable: database error {kind} "
        f"(sqlstate={driver_error.sqlstate}) in {__name__}."
        f"{test_a_write_the_server_refuses_is_an_unavailable_store.__name__}.<locals>.write"
    )
    assert all(
        SECRET not in r.getMessage() and "INSERT" not in r.getMessage() for r in caplog.records
    )


async def test_a_write_the_server_shuts_down_under_is_an_outage(caplog):
    """The server ends the connection with its shutdown (SQLSTATE 57P01): an outage like a lost
    connection, logged as one."""
    error = wrapped(pg.AdminShutdownError("terminating connection"))
    assert is_connectivity_error(error) and is_refused_by_server(error)

    @writes("Session store unavailable")
    async def write() -> None:
        raise error

    caplog.set_level(logging.DEBUG)
    with pytest.raises(ProviderUnavailableError, match="Session store unavailable") as raised:
        await write()
    assert raised.value.__cause__ is error
    [record] = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert record.exc_info is None and record.getMessage().startswith(
        "Session store unavailable: database out of reach in "
    )
    assert all(SECRET not in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("fault", list(THE_CALLERS))
async def test_a_refusal_of_the_writes_values_reaches_the_caller(fault, caplog):
    error = wrapped(THE_CALLERS[fault])

    @writes()
    async def write() -> None:
        raise error

    with pytest.raises(sa_exc.DBAPIError) as raised:
        await write()
    assert raised.value is error and not is_refused_by_server(error)
    assert caplog.records == []
