"""The request path of the native provider (a session check, an API key look-up and its use
stamp) runs its prepared statements on the driver, on a connection of the provider's own pool."""

from __future__ import annotations

from collections.abc import AsyncIterator

import pytest
from sqlalchemy import event
from support.native import native_provider

from korva.core.types.api_key import ApiKeyTier
from korva.core.types.inputs import UserCreateInput
from korva.providers.native import NativeProvider


@pytest.fixture
async def provider(native_url, unique) -> AsyncIterator[NativeProvider]:
    # One connection: what it has prepared is what the request path prepared.
    async with native_provider(NativeProvider, native_url, pool_size=1, max_overflow=0) as made:
        yield made


async def prepared_statements(provider: NativeProvider) -> int:
    pooled = await provider.engine.raw_connection()
    try:
        return await pooled.driver_connection.fetchval(
            "SELECT count(*) FROM pg_prepared_statements"
        )
    finally:
        pooled.close()


async def test_checks_run_prepared_statements_on_the_driver(provider, unique):
    user = await provider.create_user(
        UserCreateInput(email=f"path-{unique}@example.com"), "default"
    )
    token = (await provider.create_session(user, "default")).access_token
    _, plain = await provider.create_api_key(
        "path", ApiKeyTier.PERSONAL, "default", user_id=user.id
    )

    async def check_both() -> None:
        assert (await provider.validate_session(token, "default")).id == user.id
        assert (await provider.validate_api_key(plain)).user_id == user.id

    await check_both()
    prepared = await prepared_statements(provider)
    executed: list[str] = []

    def record(conn, cursor, statement, *args) -> None:  # noqa: ANN001
        executed.append(statement)

    event.listen(provider.engine.sync_engine, "before_cursor_execute", record)
    try:
        for _ in range(3):
            await check_both()
    finally:
        event.remove(provider.engine.sync_engine, "before_cursor_execute", record)
    assert executed == []  # nothing went through SQLAlchemy's execution
    # Prepared on the connection's first use; later checks prepare nothing new.
    assert await prepared_statements(provider) == prepared
