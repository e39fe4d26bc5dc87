"""API key validation on real PostgreSQL: a repeated validation of one key (the verification memo
answers) against the first, cold validation (two full bcrypt verifications).

Both sides read the key's row and write its last use; only the slow hashing differs. Needs a
PostgreSQL server: KORVA_TEST_DATABASE_URL, else 127.0.0.1:5432; without one the row is skipped.
"""

from __future__ import annotations

import asyncio
import atexit
import os
import socket
import uuid
from urllib.parse import urlsplit, urlunsplit

_DEFAULT_URL = "postgresql://postgres@127.0.0.1:5432/postgres"


def _server_url() -> str | None:
    url = os.environ.get("KORVA_TEST_DATABASE_URL")
    if url:
        return url.replace("+asyncpg", "").replace("+psycopg2", "")
    try:
        with socket.create_connection(("127.0.0.1", 5432), timeout=1):
            return _DEFAULT_URL
    except OSError:
        return None


def _database() -> str | None:
    """A throwaway database (libpq URL), dropped when the process exits."""
    server = _server_url()
    if server is None:
        return None
    import psycopg2

    parts = urlsplit(server)
    admin_url = urlunsplit(parts._replace(path="/postgres"))
    name = f"korva_bench_{uuid.uuid4().hex[:12]}"
    admin = psycopg2.connect(admin_url)
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}"')
    admin.close()

    def drop() -> None:
        conn = psycopg2.connect(admin_url)
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        conn.close()

    atexit.register(drop)
    return urlunsplit(parts._replace(path=f"/{name}"))


def rows() -> list[dict]:
    url = _database()
    if url is None:
        print("bench_api_keys: no PostgreSQL server answers; skipped")
        return []

    os.environ.setdefault("ENV", "development")
    from korva.core.types.api_key import ApiKeyTier
    from korva.providers.native.config import NativeConfig
    from korva.providers.native.mixins.api_key import NativeApiKeyMixin
    from korva.providers.native.mixins.base import NativeBaseMixin

    class Provider(NativeBaseMixin, NativeApiKeyMixin):
        pass

    # The default crypto settings: bcrypt with 12 rounds, as deployed.
    provider = Provider(
        NativeConfig(database_url=url.replace("postgresql://", "postgresql+asyncpg://", 1))
    )
    loop = asyncio.new_event_loop()
    atexit.register(loop.close)
    atexit.register(lambda: loop.run_until_complete(provider.close()))
    loop.run_until_complete(provider.initialize())
    _, key = loop.run_until_complete(provider.create_api_key("bench", ApiKeyTier.PLATFORM))
    memo = provider._api_key_memo()

    def repeated() -> None:
        assert loop.run_until_complete(provider.validate_api_key(key)) is not None

    def cold() -> None:
        memo.clear()
        assert loop.run_until_complete(provider.validate_api_key(key)) is not None

    return [
        {
            "name": "API key validation, repeated vs cold (PostgreSQL, bcrypt 12)",
            "korva": repeated,
            "reference": cold,
            "reference_name": "first validation (two bcrypt verifications)",
            "goal": ">= 50x",
        }
    ]
