"""A URL that lists the old and the new primary, the old one taking connections and never answering
(as a dead primary often does): the service and `korva db` both go on to the second host once
``connect_timeout`` (in the URL, or ``PGCONNECT_TIMEOUT``; without either, the pool's own bound)
has passed on the first, as libpq does."""

from __future__ import annotations

import asyncio
from urllib.parse import urlsplit

import pytest
from sqlalchemy import text
from support.cli import korva
from support.deployment import database_of, service_and_command_log_in
from support.native import private_database
from support.silent_listener import silent_listener
from support.waiting import HANG_SECONDS

from korva.providers.native import NativeConfig, NativeProvider, _host_connect
from korva.providers.native._connection import create_async_engine
from korva.providers.native.migrations import MigrationRunner


@pytest.fixture(autouse=True)
def _test_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ENV", "test")
    for name in ("PGCONNECT_TIMEOUT", "PGHOST", "PGPORT", "PGTARGETSESSIONATTRS"):
        monkeypatch.delenv(name, raising=False)


@pytest.mark.parametrize("given_by", ["the URL", "PGCONNECT_TIMEOUT", "nothing"])
async def test_the_service_and_korva_db_go_on_past_a_first_host_that_never_answers(
    pg_url, given_by, monkeypatch
) -> None:
    server = urlsplit(pg_url)
    auth = server.netloc.rpartition("@")[0] or "postgres"
    with silent_listener() as hung, private_database(pg_url) as fresh:
        url = f"postgresql://{auth}@127.0.0.1:{hung.port},127.0.0.1:{server.port or 5432}"
        url += f"/{database_of(fresh)}"
        # libpq's shortest bound (it reads 1 as 2).
        if given_by == "the URL":
            url += "?connect_timeout=2"
        elif given_by == "PGCONNECT_TIMEOUT":
            monkeypatch.setenv("PGCONNECT_TIMEOUT", "2")
        else:
            # The pool's own bound for each host, which the schema check through libpq keeps:
            # shortened, so the test need not wait its minute.
            monkeypatch.setattr(_host_connect, "DEFAULT_CONNECT_TIMEOUT", 2)
        upgraded = await asyncio.wait_for(
            asyncio.to_thread(korva, ["db", "upgrade", "--database-url", url]), HANG_SECONDS
        )
        assert upgraded.exit_code == 0, upgraded.output + (upgraded.stderr or "")
        tried_by_the_command = hung.accepted
        assert tried_by_the_command >= 1

        provider = NativeProvider(NativeConfig(database_url=url))
        try:
            # The first use: the runner's schema check (libpq), then the read (the pool).
            found = await asyncio.wait_for(provider.get_organization("default"), HANG_SECONDS)
            assert found is not None
            async with provider.engine.connect() as conn:
                port = (await conn.execute(text("SELECT inet_server_port()"))).scalar()
        finally:
            await provider.close()
        assert port == (server.port or 5432)
        # The pool tried the hung host too, and went on.
        assert hung.accepted > tried_by_the_command


def test_without_connect_timeout_libpq_is_given_the_pools_bound_for_each_host(migrated) -> None:
    engine = create_async_engine(migrated)
    runner = MigrationRunner(engine)
    try:
        with runner._sync_engine.connect() as conn:
            given = conn.connection.dbapi_connection.get_dsn_parameters()
    finally:
        runner._sync_engine.dispose()
        engine.sync_engine.dispose()
    assert given["connect_timeout"] == "60"


async def test_connect_timeout_zero_is_no_limit_for_the_service_as_for_libpq(migrated) -> None:
    await service_and_command_log_in(f"{migrated}?connect_timeout=0")
