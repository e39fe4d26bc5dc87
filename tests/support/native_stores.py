"""Test harness for the native user, organization and third-party stores.

It composes the store mixins over a base that owns an engine bound to a private schema of the
session database. Before each test the schema's tables are emptied and the default organization
and the standard roles are seeded again, so tests start from a fresh database.
"""

from __future__ import annotations

import uuid
from collections.abc import AsyncIterator, Iterator
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import urlsplit, urlunsplit

import psycopg2
import pytest
from sqlalchemy import select, text
from sqlalchemy.ext.asyncio import (
    AsyncEngine,
    AsyncSession,
    async_sessionmaker,
    create_async_engine,
)

from korva.providers.native.migrations import MigrationRunner
from korva.providers.native.models import Base, OrganizationModel, RoleModel, UserModel
from support.databases import create_database

DEFAULT_ORG = "default"
STANDARD_ROLES = {
    "org_member": "Organization member with basic access",
    "org_admin": "Organization administrator",
    "platform_admin": "Platform administrator",
}

SCHEMA = "korva"


@dataclass
class StandInConfig:
    """The configuration fields the stores read."""

    auto_assign_default_role: str | None = "org_member"
    enable_auth_hosting: bool = True


class StandInBase:
    """What the stores take from the provider base: config, sessions, table preparation and the
    encryption backend."""

    def __init__(self, config: Any, engine: AsyncEngine) -> None:
        self.config = config
        self._engine = engine
        self._session_factory = async_sessionmaker(engine, expire_on_commit=False)
        self.ensure_calls = 0
        self.encryption_backend: Any = None

    async def _ensure_tables(self) -> None:
        self.ensure_calls += 1

    def _get_encryption_backend(self) -> Any:
        return self.encryption_backend

    async def health_check(self) -> bool:
        return True


def provider_class(*mixins: type) -> type:
    return type("HarnessProvider", (StandInBase, *mixins), {})


@dataclass
class StoreHarness:
    engine: AsyncEngine
    schema: str
    config: StandInConfig = field(default_factory=StandInConfig)
    providers: list[Any] = field(default_factory=list)

    def provider(self, *mixins: type, config: Any = None) -> Any:
        instance = provider_class(*mixins)(config or self.config, self.engine)
        self.providers.append(instance)
        return instance

    def session(self) -> AsyncSession:
        return async_sessionmaker(self.engine, expire_on_commit=False)()

    async def scalar(self, sql: str, **params: Any) -> Any:
        async with self.engine.connect() as conn:
            return (await conn.execute(text(sql), params)).scalar()

    async def rows(self, sql: str, **params: Any) -> list[Any]:
        async with self.engine.connect() as conn:
            return list((await conn.execute(text(sql), params)).all())

    async def execute(self, sql: str, **params: Any) -> None:
        async with self.engine.begin() as conn:
            await conn.execute(text(sql), params)

    async def add_org(self, org_id: str, slug: str | None = None, **columns: Any) -> str:
        async with self.session() as session:
            session.add(OrganizationModel(id=org_id, name=org_id, slug=slug or org_id, **columns))
            await session.commit()
        return org_id

    async def add_user(self, user_id: str, org_id: str = DEFAULT_ORG, **columns: Any) -> str:
        columns.setdefault("username", user_id)
        async with self.session() as session:
            session.add(UserModel(id=user_id, organization_id=org_id, **columns))
            await session.commit()
        return user_id

    async def role_id(self, name: str) -> str:
        async with self.session() as session:
            return (
                await session.execute(select(RoleModel.id).where(RoleModel.name == name))
            ).scalar_one()

    async def close(self) -> None:
        await self.engine.dispose()


def create_migrated_database(pg_url: str) -> str:
    """A new database on the session's server, brought to the newest schema version by the
    package's own migrations (schema "korva"); returns its libpq URL."""
    name = f"korva_stores_{uuid.uuid4().hex[:12]}"
    admin = psycopg2.connect(urlunsplit(urlsplit(pg_url)._replace(path="/postgres")))
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            create_database(cur, name)
    finally:
        admin.close()
    url = urlunsplit(urlsplit(pg_url)._replace(path=f"/{name}"))
    engine = create_async_engine(url.replace("postgresql://", "postgresql+asyncpg://", 1))
    runner = MigrationRunner(engine)
    try:
        runner.run_migrations()
    finally:
        runner._sync_engine.dispose()
    return url


def drop_database(url: str) -> None:
    name = urlsplit(url).path.lstrip("/")
    admin = psycopg2.connect(urlunsplit(urlsplit(url)._replace(path="/postgres")))
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    finally:
        admin.close()


async def make_harness(url: str) -> StoreHarness:
    """A harness on a migrated database (see `create_migrated_database`), emptied and seeded."""
    engine = create_async_engine(
        url.replace("postgresql://", "postgresql+asyncpg://", 1),
        connect_args={"server_settings": {"search_path": SCHEMA, "timezone": "UTC"}},
        execution_options={"schema_translate_map": {None: SCHEMA}},
        pool_size=5,
        max_overflow=5,
    )
    tables = ", ".join(f'"{t.name}"' for t in Base.metadata.sorted_tables)
    async with engine.begin() as conn:
        await conn.execute(text(f"TRUNCATE {tables} CASCADE"))
        await conn.execute(
            text(
                "INSERT INTO organizations (id, name, slug, is_active) "
                "VALUES (:id, 'Default', 'default', true)"
            ),
            {"id": DEFAULT_ORG},
        )
        for name, description in STANDARD_ROLES.items():
            await conn.execute(
                text(
                    "INSERT INTO roles (id, name, description, created_at) "
                    "VALUES (gen_random_uuid()::text, :name, :description, now())"
                ),
                {"name": name, "description": description},
            )
    return StoreHarness(engine=engine, schema=SCHEMA)


# Fixtures for a test package's conftest to import: one migrated database per package, and a
# harness over it that empties and re-seeds it before each test.


@pytest.fixture(scope="package")
def stores_url(pg_url: str) -> Iterator[str]:
    url = create_migrated_database(pg_url)
    try:
        yield url
    finally:
        drop_database(url)


@pytest.fixture
async def harness(stores_url: str) -> AsyncIterator[StoreHarness]:
    h = await make_harness(stores_url)
    try:
        yield h
    finally:
        await h.close()
