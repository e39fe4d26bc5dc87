"""The write rule: a statement the server refuses for a reason of its own (a read-only
transaction, a privilege the role lacks, the server shutting down, its resources running out) is
an unavailable store, logged by its kind and SQLSTATE only; a refusal of the write's values
reaches the caller unchanged, for the write to map to korva's own error."""

from __future__ import annotations

import logging

import pytest
from asyncpg import exceptions as pg
from sqlalchemy import exc as sa_exc

from korva.core.exceptions import ProviderUnavailableError
from korva.providers.native._db_errors import is_refused_by_server
from korva.providers.native._writes import writes

SECRET = "s3cret-parameter"
STATEMENT = "INSERT INTO korva.sessions (id) VALUES ($1)"


def wrapped(error: Exception) -> sa_exc.DBAPIError:
    # What SQLAlchemy's adapter raises for the driver's error (its class varies with the SQLSTATE).
    return sa_exc.InternalError(STATEMENT, {"id": SECRET}, error)


REFUSED = {
    "read-only transaction": pg.ReadOnlySQLTransactionError("cannot execute INSERT"),
    "insufficient privilege": pg.InsufficientPrivilegeError("permission denied"),
    "server shutting down": pg.AdminShutdownError("terminating connection"),
    "disk full": pg.DiskFullError("could not extend file"),
    "out of memory": pg.OutOfMemoryError("out of memory"),
}
THE_CALLERS = {
    "duplicate": pg.UniqueViolationError("duplicate key value"),
    "value too long": pg.StringDataRightTruncationError("value too long"),
    "undefined table": pg.UndefinedTableError("relation does not exist"),
}


@pytest.mark.parametrize("refusal", list(REFUSED))
async def test_a_write_the_server_refuses_is_an_unavailable_store(refusal, caplog):
    error = wrapped(REFUSED[refusal])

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
        f"Session store unavailable: database error InternalError "
        f"(sqlstate={REFUSED[refusal].sqlstate}) in {__name__}."
        f"{test_a_write_the_server_refuses_is_an_unavailable_store.__name__}.<locals>.write"
    )
    assert all(
        SECRET not in r.getMessage() and "INSERT" not in r.getMessage() for r in caplog.records
    )


@pytest.mark.parametrize("fault", list(THE_CALLERS))
async def test_a_refusal_of_the_writes_values_reaches_the_caller(fault, caplog):
    error = wrapped(THE_CALLERS[fault])

    @writes()
    async def write() -> None:
        raise error

    with pytest.raises(sa_exc.InternalError) as raised:
        await write()
    assert raised.value is error and not is_refused_by_server(error)
    assert caplog.records == []
