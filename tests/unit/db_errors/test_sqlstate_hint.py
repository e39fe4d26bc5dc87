"""A request-path check that the database refused logs what the SQLSTATE usually means when its
cause lies in the deployment: a prepared statement a transaction pooler lost names the URL
option that avoids it."""

from __future__ import annotations

import logging

import pytest
from asyncpg import exceptions as pg
from sqlalchemy import exc as sa_exc

from korva.core.exceptions import ProviderUnavailableError
from korva.providers.native._db_errors import sqlstate_hint, unavailable_on_database_error

POOLER = (
    "; a prepared statement was not found on the server connection; behind a pooler in "
    "transaction mode (PgBouncer) add ?prepared_statement_cache_size=0 to the database URL"
)


def lost_statement() -> pg.InvalidSQLStatementNameError:
    return pg.InvalidSQLStatementNameError(
        'prepared statement "__asyncpg_stmt_4b__" does not exist'
    )


@pytest.mark.parametrize(
    ("error", "kind", "hint"),
    [
        # On the request path's own statements, asyncpg's error arrives as it is.
        (lost_statement(), "InvalidSQLStatementNameError (sqlstate=26000)", POOLER),
        # Through SQLAlchemy, its adapter wraps it.
        (
            sa_exc.ProgrammingError("SELECT 1", {}, lost_statement()),
            "ProgrammingError (sqlstate=26000)",
            POOLER,
        ),
        (
            pg.InsufficientPrivilegeError("permission denied for table users"),
            "InsufficientPrivilegeError (sqlstate=42501)",
            "",
        ),
    ],
    ids=["driver", "sqlalchemy", "other"],
)
async def test_a_refused_statement_is_logged_with_what_it_usually_means(
    error, kind, hint, caplog
) -> None:
    async def check() -> None:
        raise error

    guarded = unavailable_on_database_error("Session store unavailable")(check)
    caplog.set_level(logging.ERROR)
    with pytest.raises(ProviderUnavailableError):
        await guarded()
    [record] = caplog.records
    assert record.getMessage() == (
        f"Session store unavailable: database error {kind} in "
        f"{__name__}.{test_a_refused_statement_is_logged_with_what_it_usually_means.__name__}"
        f".<locals>.check{hint}"
    )


def test_only_a_known_sqlstate_has_a_hint() -> None:
    assert sqlstate_hint("26000") == POOLER
    assert sqlstate_hint("42501") == sqlstate_hint(None) == ""
