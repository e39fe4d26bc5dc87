"""Fixtures for the table-model tests: the sixteen tables in a private schema of the session
database, created once for this package and dropped again at its end, so that later tests (the
migrations' among them) find the database as they expect it."""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator

import pytest
from sqlalchemy import Connection, Engine, create_engine, text
from sqlalchemy.ext.asyncio import AsyncSession, create_async_engine
from sqlalchemy.orm import Session

from korva.providers.native.models import Base

# Not "korva": the migration tests own that schema in the shared session database.
SCHEMA = "korva_models_test"


def _engine(url: str) -> Engine:
    # Same placement as the provider's engine: the models name no schema, the default schema is
    # translated and put first on the search path (so plain SQL finds the tables too). UTC keeps
    # the database's now() in the package's naive-UTC convention.
    return create_engine(
        url,
        connect_args={"options": f"-c search_path={SCHEMA} -c timezone=UTC"},
        execution_options={"schema_translate_map": {None: SCHEMA}},
    )


@pytest.fixture(scope="package")
def schema_name() -> str:
    return SCHEMA


@pytest.fixture(scope="package")
def schema_engine(pg_sync_url: str) -> Iterator[Engine]:
    engine = _engine(pg_sync_url)
    with engine.begin() as conn:
        conn.execute(text(f'CREATE SCHEMA "{SCHEMA}"'))
        Base.metadata.create_all(conn)
    try:
        yield engine
    finally:
        with engine.begin() as conn:
            Base.metadata.drop_all(conn)
            conn.execute(text(f'DROP SCHEMA "{SCHEMA}"'))
        engine.dispose()


@pytest.fixture
def conn(schema_engine: Engine) -> Iterator[Connection]:
    """A connection inside a transaction that is rolled back after the test."""
    with schema_engine.connect() as connection:
        outer = connection.begin()
        try:
            yield connection
        finally:
            outer.rollback()


@pytest.fixture
def session(conn: Connection) -> Iterator[Session]:
    """An ORM session on `conn`; its commits only release savepoints of the outer transaction."""
    with Session(bind=conn, join_transaction_mode="create_savepoint") as s:
        yield s


@pytest.fixture
async def async_session(schema_engine: Engine, pg_async_url: str) -> AsyncIterator[AsyncSession]:
    """The same, through asyncpg as the provider's stores use it."""
    engine = create_async_engine(
        pg_async_url,
        connect_args={"server_settings": {"search_path": SCHEMA, "timezone": "UTC"}},
        execution_options={"schema_translate_map": {None: SCHEMA}},
    )
    try:
        async with engine.connect() as connection:
            outer = await connection.begin()
            try:
                async with AsyncSession(
                    bind=connection, join_transaction_mode="create_savepoint"
                ) as s:
                    yield s
            finally:
                await outer.rollback()
    finally:
        await engine.dispose()
