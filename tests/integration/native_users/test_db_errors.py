"""Constraint failures are classified from the driver error's SQLSTATE and constraint name, for
both drivers the native provider uses, whatever the message text says."""

from __future__ import annotations

import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.exc import DataError, IntegrityError
from sqlalchemy.ext.asyncio import create_async_engine

from korva.providers.native._db_errors import (
    FOREIGN_KEY_VIOLATION,
    NOT_NULL_VIOLATION,
    UNIQUE_VIOLATION,
    ConstraintViolation,
    constraint_violation,
    is_violation,
)

_DDL = [
    "CREATE TEMP TABLE parent (id int PRIMARY KEY)",
    # The constraint names deliberately mention other words; the column value mentions "email".
    "CREATE TEMP TABLE child (id int, note text NOT NULL, "
    "parent_id int CONSTRAINT fk_child_parent_slug REFERENCES parent(id), "
    "CONSTRAINT uq_users_email_org UNIQUE (id))",
]
_CASES = [
    (
        "INSERT INTO child VALUES (1, 'email username slug', NULL)",
        UNIQUE_VIOLATION,
        "uq_users_email_org",
    ),
    ("INSERT INTO child VALUES (2, 'x', 99)", FOREIGN_KEY_VIOLATION, "fk_child_parent_slug"),
    ("INSERT INTO child VALUES (3, NULL, NULL)", NOT_NULL_VIOLATION, None),
]


def _expect(exc: BaseException, sqlstate: str, name: str | None) -> None:
    found = constraint_violation(exc)
    assert found == ConstraintViolation(sqlstate, name)
    assert is_violation(exc, sqlstate)
    if name is not None:
        assert is_violation(exc, sqlstate, "other", name)
        assert not is_violation(exc, sqlstate, "other")


async def test_asyncpg_errors_are_classified(pg_async_url: str) -> None:
    engine = create_async_engine(pg_async_url)
    try:
        async with engine.connect() as conn:
            for ddl in _DDL:
                await conn.execute(text(ddl))
            await conn.execute(text("INSERT INTO child VALUES (1, 'a', NULL)"))
            await conn.commit()
            for sql, sqlstate, name in _CASES:
                with pytest.raises(IntegrityError) as caught:
                    await conn.execute(text(sql))
                await conn.rollback()
                _expect(caught.value, sqlstate, name)
            with pytest.raises(DataError) as data_error:
                await conn.execute(text("SELECT 'x'::int"))
            assert constraint_violation(data_error.value) is None
    finally:
        await engine.dispose()


def test_psycopg2_errors_are_classified(pg_sync_url: str) -> None:
    engine = create_engine(pg_sync_url)
    try:
        with engine.connect() as conn:
            for ddl in _DDL:
                conn.execute(text(ddl))
            conn.execute(text("INSERT INTO child VALUES (1, 'a', NULL)"))
            conn.commit()
            for sql, sqlstate, name in _CASES:
                with pytest.raises(IntegrityError) as caught:
                    conn.execute(text(sql))
                conn.rollback()
                _expect(caught.value, sqlstate, name)
    finally:
        engine.dispose()


def test_errors_without_driver_details_are_not_violations() -> None:
    assert (
        constraint_violation(ValueError("duplicate key value violates unique constraint")) is None
    )
    plain = IntegrityError("INSERT", {}, Exception("uq_users_email_org"))
    assert constraint_violation(plain) is None
    assert not is_violation(plain, UNIQUE_VIOLATION)
