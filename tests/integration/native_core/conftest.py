"""Fixtures of the native core tests: a private database migrated once for the package, a
provider of the core mixins on it, and users written straight into the tables."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from typing import Any

import bcrypt
import pytest
from sqlalchemy import delete
from support.native import native_config, native_provider, private_database

from korva.providers.native.mixins.audit import NativeAuditMixin
from korva.providers.native.mixins.auth import NativeAuthMixin
from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.session import NativeSessionMixin
from korva.providers.native.models import (
    AuditEventModel,
    LocalCredentialModel,
    OrganizationModel,
    UserModel,
)

PASSWORD = "Correct-Horse-9"


class CoreProvider(NativeBaseMixin, NativeAuthMixin, NativeSessionMixin, NativeAuditMixin):
    """The mixins of this package over the base, as the provider classes compose them."""


@pytest.fixture(scope="package")
def core_db_url(pg_url: str) -> Iterator[str]:
    """The asyncpg URL of a database private to this package, migrated and seeded."""

    async def prepare(url: str) -> None:
        async with native_provider(CoreProvider, url):
            pass

    with private_database(pg_url) as url:
        asyncio.run(prepare(url))
        yield url


@pytest.fixture
def fresh_db_url(pg_url: str) -> Iterator[str]:
    """An empty database for one test (first-use preparation, seeding)."""
    with private_database(pg_url) as url:
        yield url


@pytest.fixture
async def provider(core_db_url: str) -> AsyncIterator[CoreProvider]:
    async with native_provider(CoreProvider, core_db_url) as instance:
        yield instance
        # Tests share the package database: leave it as the first-use preparation left it.
        async with instance._session_factory() as session:
            await session.execute(delete(AuditEventModel))
            await session.execute(delete(UserModel))
            await session.execute(
                delete(OrganizationModel).where(OrganizationModel.id != "default")
            )
            await session.commit()


def password_hash(password: str = PASSWORD) -> str:
    # Cheap bcrypt keeps the tests fast; the verifier accepts bcrypt hashes.
    return bcrypt.hashpw(password.encode(), bcrypt.gensalt(4)).decode()


MakeUser = Callable[..., Awaitable[UserModel]]


@pytest.fixture
def make_user(provider: CoreProvider) -> MakeUser:
    """Write a user (and by default a local credential) straight into the tables."""

    async def make(
        *,
        organization_id: str = "default",
        email: str | None = None,
        username: str | None = None,
        password: str | None = PASSWORD,
        **columns: Any,
    ) -> UserModel:
        suffix = uuid.uuid4().hex[:10]
        async with provider._session_factory() as session:
            if await session.get(OrganizationModel, organization_id) is None:
                session.add(
                    OrganizationModel(
                        id=organization_id, name=organization_id, slug=organization_id
                    )
                )
                await session.flush()
            user = UserModel(
                organization_id=organization_id,
                email=email if email is not None else f"user-{suffix}@example.com",
                username=username or f"user-{suffix}",
                **columns,
            )
            session.add(user)
            await session.flush()
            if password is not None:
                session.add(
                    LocalCredentialModel(
                        user_id=user.id, hashed_secret=password_hash(password), algo="bcrypt"
                    )
                )
            await session.commit()
            return user

    return make


@pytest.fixture
def config_for(core_db_url: str) -> Callable[..., Any]:
    def build(**overrides: Any) -> Any:
        return native_config(core_db_url, **overrides)

    return build
