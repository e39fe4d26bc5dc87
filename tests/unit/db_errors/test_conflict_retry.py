"""A transaction that lost to a concurrent one (serialization failure, deadlock) is run again a
few times; nothing else is. A request-path check reports every database failure as an
unavailable store, logging the failure's kind and never its text."""

from __future__ import annotations

import logging

import pytest
from sqlalchemy import exc as sa_exc

from korva.core.exceptions import ProviderUnavailableError
from korva.providers.native import _db_errors
from korva.providers.native._db_errors import (
    CONFLICT_ATTEMPTS,
    is_connectivity_error,
    is_database_error,
    is_transaction_conflict,
    retries_conflicts,
    run_retrying,
    unavailable_on_database_error,
)

SECRET = "s3cret-parameter"


class DriverError(Exception):
    """A driver's error carrying its SQLSTATE, as asyncpg's do (its module is the test's)."""

    def __init__(self, sqlstate: str) -> None:
        super().__init__(f"driver error quoting {SECRET}")
        self.sqlstate = sqlstate


def db_error(sqlstate: str, kind: type[sa_exc.DBAPIError] = sa_exc.OperationalError) -> Exception:
    # SQLAlchemy's asyncpg adapter reports a serialization failure as an OperationalError.
    return kind("UPDATE t SET x = $1", {"x": SECRET}, DriverError(sqlstate))


@pytest.fixture(autouse=True)
def waits(monkeypatch) -> list[float]:
    """The waits between runs, recorded instead of slept."""
    recorded: list[float] = []

    async def sleep(delay: float) -> None:
        recorded.append(delay)

    monkeypatch.setattr(_db_errors, "_pause", sleep)
    return recorded


def given_up() -> ProviderUnavailableError:
    unavailable = ProviderUnavailableError("Store unavailable")
    unavailable.__cause__ = db_error("40001")
    return unavailable


def failing(times: int, error: Exception):
    """An operation that raises `error` on its first `times` runs, then answers "done"."""
    calls: list[int] = []

    async def operation(value: str) -> str:
        calls.append(1)
        if len(calls) <= times:
            raise error
        return value

    return operation, calls


@pytest.mark.parametrize("sqlstate", ["40001", "40P01"])
async def test_a_conflict_is_run_again_until_it_passes(sqlstate, waits):
    operation, calls = failing(CONFLICT_ATTEMPTS - 1, db_error(sqlstate))
    assert await run_retrying(operation, "done") == "done"
    assert len(calls) == CONFLICT_ATTEMPTS
    # Jittered, each bounded by a doubling first wait of a few milliseconds.
    assert len(waits) == CONFLICT_ATTEMPTS - 1
    assert all(0 <= wait <= 0.005 * 2**n for n, wait in enumerate(waits))


@pytest.mark.parametrize("sqlstate", ["40001", "40P01"])
async def test_a_conflict_that_outlasts_the_runs_is_raised(sqlstate):
    error = db_error(sqlstate)
    decorated, calls = failing(CONFLICT_ATTEMPTS, error)
    operation = retries_conflicts(decorated)
    with pytest.raises(sa_exc.OperationalError) as raised:
        await operation("done")
    assert raised.value is error and len(calls) == CONFLICT_ATTEMPTS


@pytest.mark.parametrize(
    "error",
    [
        db_error("42501", sa_exc.ProgrammingError),  # a revoked grant
        db_error("26000", sa_exc.ProgrammingError),  # a prepared statement the pooler lost
        db_error("23505", sa_exc.IntegrityError),  # a duplicate, which its caller handles
        db_error("57P01"),  # the server shutting down
        RuntimeError("not the database"),
        # An operation that already gave up on a conflict is not run again from outside.
        given_up(),
    ],
    ids=["grant", "prepared", "duplicate", "shutdown", "other", "given-up"],
)
async def test_nothing_else_is_run_again(error, waits):
    operation, calls = failing(1, error)
    with pytest.raises(type(error)) as raised:
        await run_retrying(operation, "done")
    assert raised.value is error and len(calls) == 1 and waits == []


def test_classification():
    conflict = db_error("40001")
    assert is_transaction_conflict(conflict) and is_database_error(conflict)
    # Reported as an OperationalError, yet the connection is fine.
    assert not is_connectivity_error(conflict)
    # Only errors of the database layer count, whatever SQLSTATE-like attribute they carry.
    assert not is_transaction_conflict(DriverError("40P01"))
    assert not is_transaction_conflict(db_error("42501", sa_exc.ProgrammingError))
    assert is_connectivity_error(db_error("57P01"))
    assert not is_database_error(ValueError("bad claims"))


@pytest.mark.parametrize(
    ("error", "runs", "sqlstate"),
    [
        (db_error("40001"), CONFLICT_ATTEMPTS, "40001"),
        (db_error("42501", sa_exc.ProgrammingError), 1, "42501"),
        # SQLAlchemy's asyncpg adapter reports a full disk as an OperationalError too.
        (db_error("53100"), 1, "53100"),
    ],
    ids=["conflict", "grant", "disk-full"],
)
async def test_a_check_reports_a_database_failure_as_unavailable(error, runs, sqlstate, caplog):
    decorated, calls = failing(CONFLICT_ATTEMPTS, error)
    check = unavailable_on_database_error("Key store unavailable")(decorated)
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ProviderUnavailableError) as raised:
        await check("done")
    assert str(raised.value) == "Key store unavailable"
    assert raised.value.__cause__ is error and len(calls) == runs
    [record] = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert record.name == __name__ and record.exc_info is None
    assert record.getMessage() == (
        f"Key store unavailable: database error {type(error).__name__} (sqlstate={sqlstate}) "
        f"in {__name__}.failing.<locals>.operation"
    )
    assert all(SECRET not in r.getMessage() for r in caplog.records)


async def test_a_check_lets_other_errors_through_and_logs_no_outage(caplog):
    check = unavailable_on_database_error("Key store unavailable")(failing(1, KeyError("sub"))[0])
    with pytest.raises(KeyError):
        await check("done")
    outage = sa_exc.OperationalError("SELECT 1", {}, ConnectionRefusedError(111, "refused"))
    check = unavailable_on_database_error("Key store unavailable")(failing(1, outage)[0])
    caplog.set_level(logging.WARNING)
    with pytest.raises(ProviderUnavailableError) as raised:
        await check("done")
    assert raised.value.__cause__ is outage
    # An outage is reported by its answer; a line per request would flood the log.
    assert caplog.records == []
