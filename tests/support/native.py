"""Test helpers for the native provider: test-friendly settings, an initialised provider that is
closed again, and private databases on the test server.

    from support.native import native_config, native_provider, private_database

    config = native_config(pg_async_url)                       # a NativeConfig
    async with native_provider(MyProvider, pg_async_url) as provider:
        ...                                                    # initialised, closed afterwards
    with private_database(pg_url) as url:                      # a fresh, empty database
        ...
"""

from __future__ import annotations

import base64
import os
import socket
import uuid
from collections.abc import AsyncIterator, Iterator
from contextlib import asynccontextmanager, contextmanager
from typing import Any
from urllib.parse import urlsplit, urlunsplit

from korva.core.crypto_config import CryptoConfig
from korva.providers.native.config import NativeConfig
from support.databases import create_database

__all__ = [
    "TEST_ENCRYPTION_KEY",
    "TEST_SECRET_KEY",
    "development_environment",
    "native_config",
    "native_provider",
    "private_database",
    "unreachable_database_url",
]

# Strong enough for the production rules, so signing works whatever ENV says.
TEST_SECRET_KEY = "korva-test-signing-key-0123456789abcdef"
# A valid Fernet key (URL-safe base64 of 32 bytes), as version 1 of the versioned keys.
TEST_ENCRYPTION_KEY = base64.urlsafe_b64encode(b"korva-test-encryption-key-32byte").decode()


def unreachable_database_url() -> str:
    """An asyncpg URL of 127.0.0.1 on a port that was free a moment ago (nothing listens)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"postgresql+asyncpg://korva@127.0.0.1:{port}/korva"


@contextmanager
def development_environment(name: str = "test") -> Iterator[None]:
    """ENV set to a development name for the duration (ENVIRONMENT untouched; ENV wins)."""
    saved = os.environ.get("ENV")
    os.environ["ENV"] = name
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop("ENV", None)
        else:
            os.environ["ENV"] = saved


def native_config(database_url: str, **overrides: Any) -> NativeConfig:
    """A NativeConfig for `database_url` (an asyncpg URL) with test-friendly settings.

    Built in a development environment, with a strong signing key, one versioned Fernet key and
    the cheapest allowed API key hashing costs (bcrypt 4 rounds; Argon2 t=1, 8 MiB, 1 lane).
    Any field can be overridden, `crypto_config` included.
    """
    settings: dict[str, Any] = {
        "secret_key": TEST_SECRET_KEY,
        "crypto_config": CryptoConfig(
            bcrypt_rounds=4,
            argon2_time_cost=1,
            argon2_memory_cost=8192,
            argon2_parallelism=1,
            encryption_keys={1: TEST_ENCRYPTION_KEY},
        ),
        "pool_size": 2,
        "max_overflow": 2,
    }
    settings.update(overrides)
    with development_environment():
        return NativeConfig(database_url=database_url, **settings)


@asynccontextmanager
async def native_provider[P](
    provider_class: type[P], database_url: str | NativeConfig, **overrides: Any
) -> AsyncIterator[P]:
    """An initialised instance of `provider_class` (a NativeBaseMixin subclass), closed after.

    `database_url` is an asyncpg URL (then `overrides` go to `native_config`) or a ready config.
    """
    config = (
        database_url
        if isinstance(database_url, NativeConfig)
        else native_config(database_url, **overrides)
    )
    provider = provider_class(config)  # type: ignore[call-arg]
    try:
        await provider.initialize()  # type: ignore[attr-defined]
        yield provider
    finally:
        await provider.close()  # type: ignore[attr-defined]


@contextmanager
def private_database(pg_url: str) -> Iterator[str]:
    """A new empty database on the server of `pg_url` (the libpq URL of the session fixture);
    yields its asyncpg URL and drops it afterwards."""
    import psycopg2

    parts = urlsplit(pg_url)
    name = f"korva_priv_{uuid.uuid4().hex[:12]}"
    admin = psycopg2.connect(urlunsplit(parts))
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            create_database(cur, name)
        url = urlunsplit(parts._replace(path=f"/{name}"))
        try:
            yield url.replace("postgresql://", "postgresql+asyncpg://", 1)
        finally:
            with admin.cursor() as cur:
                cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    finally:
        admin.close()
