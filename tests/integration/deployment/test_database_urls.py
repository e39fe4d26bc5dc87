"""The service (asyncpg) and the migration runner and CLI (psycopg2) accept the same database URLs
with the same meaning: libpq's schemes and spellings, asyncpg's, and the statement-cache switch.
A URL korva cannot use is refused when the provider is made, naming the form to write."""

from __future__ import annotations

import asyncio
import logging
import time

import psycopg2
import pytest
from sqlalchemy.engine import make_url
from support.cli import korva
from support.deployment import asyncpg, database_of, server_user
from support.pgbouncer import pgbouncer

from korva.core.exceptions import ConfigurationError, ProviderUnavailableError
from korva.providers.native import NativeConfig, NativeProvider
from korva.providers.native._connection import asyncpg_connect_args, sync_url
from korva.providers.native.dpop_store import PostgreSQLDPoPStore

BASE = "postgresql+asyncpg://app:pw@db.example:6543/app"


def _dsn_options(args: dict) -> dict[str, str]:
    from urllib.parse import parse_qsl, urlsplit

    return dict(parse_qsl(urlsplit(args.get("dsn", "postgresql://")).query))


@pytest.mark.parametrize(
    ("query", "service", "libpq"),
    [
        ("", {}, {}),
        ("?sslmode=require", {"dsn": {"sslmode": "require"}}, {"sslmode": "require"}),
        ("?ssl=true", {"dsn": {"sslmode": "require"}}, {"sslmode": "require"}),
        ("?ssl=0", {"dsn": {"sslmode": "disable"}}, {"sslmode": "disable"}),
        (
            "?ssl=verify-full&sslmode=require",
            {"dsn": {"sslmode": "require"}},
            {"sslmode": "require"},
        ),
        (
            "?sslmode=verify-full&sslrootcert=/etc/ca.pem",
            {"dsn": {"sslmode": "verify-full", "sslrootcert": "/etc/ca.pem"}},
            {"sslmode": "verify-full", "sslrootcert": "/etc/ca.pem"},
        ),
        (
            "?application_name=svc&target_session_attrs=read-write",
            {"dsn": {"application_name": "svc", "target_session_attrs": "read-write"}},
            {"application_name": "svc", "target_session_attrs": "read-write"},
        ),
        (
            "?command_timeout=5&connect_timeout=4&timeout=3",
            {"command_timeout": 5.0, "timeout": 4.0},
            {"connect_timeout": "4"},
        ),
        ("?timeout=2.5", {"timeout": 2.5}, {"connect_timeout": "2"}),
        ("?max_cached_statement_lifetime=60", {"max_cached_statement_lifetime": 60}, {}),
    ],
)
def test_one_url_means_the_same_to_both_drivers(query, service, libpq) -> None:
    url = make_url(BASE + query)
    args = asyncpg_connect_args(url)
    assert args.pop("server_settings") == {"TimeZone": "UTC"}
    expected_dsn = service.pop("dsn", {})
    assert _dsn_options(args) == expected_dsn
    args.pop("dsn", None)
    assert args == service
    synced = sync_url(url)
    assert synced.drivername == "postgresql+psycopg2"
    assert (synced.host, synced.port, synced.username, synced.password) == (
        "db.example",
        6543,
        "app",
        "pw",
    )
    assert dict(synced.query) == libpq


@pytest.mark.parametrize("option", ["prepared_statement_cache_size", "statement_cache_size"])
def test_either_spelling_turns_off_every_named_statement(option) -> None:
    args = asyncpg_connect_args(make_url(f"{BASE}?{option}=0"))
    assert (args["statement_cache_size"], args["prepared_statement_cache_size"]) == (0, 0)
    names = {args["prepared_statement_name_func"]() for _ in range(3)}
    assert len(names) == 3  # unique on every server connection a pooler hands out
    assert dict(sync_url(make_url(f"{BASE}?{option}=0")).query) == {}
    kept = asyncpg_connect_args(make_url(f"{BASE}?{option}=50"))
    assert "prepared_statement_name_func" not in kept


@pytest.mark.parametrize(
    ("query", "message"),
    [
        (
            "?statement_cache_size=lots",
            "database_url option statement_cache_size must be a whole number",
        ),
        ("?command_timeout=soon", "database_url option command_timeout must be a number"),
        (
            "?prepared_statement_cache_size=-1",
            "database_url option prepared_statement_cache_size must not be negative",
        ),
        ("?direct_tls=maybe", "database_url option direct_tls must be true or false"),
        (
            "?prepared_statement_cache_size=x",
            "database_url option prepared_statement_cache_size must be a whole number",
        ),
        (
            "?sslmode=bogus",
            "database_url option sslmode must be one of "
            "disable, allow, prefer, require, verify-ca, verify-full",
        ),
        (
            "?sslmode=verify_full",
            "database_url option sslmode must be one of "
            "disable, allow, prefer, require, verify-ca, verify-full",
        ),
        (
            "?ssl=maybe",
            "database_url option ssl must be true, false or one of "
            "disable, allow, prefer, require, verify-ca, verify-full",
        ),
        (
            "?target_session_attrs=sometimes",
            "database_url option target_session_attrs must be one of "
            "any, read-write, read-only, primary, standby, prefer-standby",
        ),
    ],
)
def test_a_malformed_option_is_refused_when_the_provider_is_made(
    query, message, monkeypatch
) -> None:
    monkeypatch.setenv("ENV", "test")
    with pytest.raises(ConfigurationError) as refused:
        NativeProvider(NativeConfig(database_url=BASE + query))
    assert str(refused.value) == message


@pytest.fixture
def tls_bouncer(pg_url):
    """PgBouncer in session mode that asks every client for TLS."""
    user, password = server_user(pg_url)
    with pgbouncer(pg_url, users={user: password}, pool_mode="session", tls=True) as bouncer:
        yield bouncer, user, password


@pytest.mark.parametrize(
    "query",
    ["?sslmode=require", "?ssl=true", "?ssl=require", "?sslmode=verify-full&sslrootcert={ca}"],
)
async def test_tls_urls_work_for_the_service_and_the_cli(tls_bouncer, migrated, query, monkeypatch):
    monkeypatch.setenv("ENV", "test")
    bouncer, user, password = tls_bouncer
    url = asyncpg(
        bouncer.url(user, password, database_of(migrated), query.format(ca=bouncer.ca_file))
    )
    provider = NativeProvider(NativeConfig(database_url=url))
    try:
        await provider.initialize()  # the runner's check (psycopg2), then seeding (asyncpg)
        assert await provider.health_check() is True
    finally:
        await provider.close()
    done = await asyncio.to_thread(korva, ["db", "version", "--database-url", url])
    assert done.exit_code == 0, done.output
    assert "Status: Up to date" in done.output


async def test_a_url_without_tls_is_refused_alike(tls_bouncer, migrated, monkeypatch):
    monkeypatch.setenv("ENV", "test")
    bouncer, user, password = tls_bouncer
    url = asyncpg(bouncer.url(user, password, database_of(migrated), "?ssl=false"))
    provider = NativeProvider(NativeConfig(database_url=url))
    try:
        assert await provider.health_check() is False
    finally:
        await provider.close()
    done = await asyncio.to_thread(korva, ["db", "version", "--database-url", url])
    assert done.exit_code != 0


# The forms a hosting service's DATABASE_URL takes, and korva's own.
SCHEMES = ["postgresql://", "postgres://", "postgresql+asyncpg://"]


def _with_scheme(libpq_url: str, scheme: str) -> str:
    return scheme + libpq_url.removeprefix("postgresql://")


@pytest.mark.parametrize("scheme", SCHEMES)
async def test_libpq_schemes_serve_the_provider_the_dpop_store_and_the_cli(
    migrated, scheme, monkeypatch
):
    monkeypatch.setenv("ENV", "test")
    url = _with_scheme(migrated, scheme)
    provider = NativeProvider(NativeConfig(database_url=url))
    store = PostgreSQLDPoPStore(provider)
    try:
        await provider.initialize()  # the runner's check (psycopg2), then seeding (asyncpg)
        assert await provider.health_check() is True
        assert provider.engine.dialect.driver == "asyncpg"
        key = f"jti-{scheme}".encode()
        assert await store.add(key, time.time() + 60) is True
        assert await store.add(key, time.time() + 60) is False
    finally:
        await store.close()
        await provider.close()
    done = await asyncio.to_thread(korva, ["db", "version", "--database-url", url])
    assert done.exit_code == 0, done.output
    assert "Status: Up to date" in done.output


REFUSED = [
    "postgresql+psycopg://app:Hunter2-secret@127.0.0.1:9/app",
    "postgresql+psycopg2://app:Hunter2-secret@127.0.0.1:9/app",
    "mysql://app:Hunter2-secret@127.0.0.1:9/app",
    "sqlite:///var/app/Hunter2-secret.db",
]


@pytest.mark.parametrize("url", REFUSED)
def test_a_driver_korva_cannot_use_is_refused_naming_the_form_to_write(url, monkeypatch):
    monkeypatch.setenv("ENV", "test")
    scheme = url.partition("://")[0]
    with pytest.raises(ConfigurationError) as refused:
        NativeProvider(NativeConfig(database_url=url))
    assert str(refused.value) == (
        f"database_url scheme {scheme}:// names a driver korva cannot use: write "
        "postgresql+asyncpg://user:password@host:port/database "
        "(postgresql:// and postgres:// mean the same)"
    )
    assert "Hunter2" not in str(refused.value)


@pytest.mark.parametrize(
    ("url", "said"),
    [
        *((url, "write postgresql+asyncpg://user:password@host:port/database") for url in REFUSED),
        (
            "postgresql+asyncpg://app:Hunter2-secret@127.0.0.1:9/app?target_session_attrs=sometimes",
            "database_url option target_session_attrs must be one of",
        ),
    ],
)
def test_korva_db_refuses_such_a_url_before_connecting(url, said) -> None:
    done = korva(["db", "version", "--database-url", url])
    assert done.exit_code != 0
    assert said in done.output
    assert "Traceback" not in done.output
    assert "Hunter2" not in done.output + (done.stderr or "")


async def test_a_statement_a_pooler_lost_is_logged_with_the_url_option(
    pg_url, migrated, caplog, monkeypatch
):
    """Behind PgBouncer in transaction mode without the statement-cache option, a statement
    prepared on a server connection is gone when another client's transaction clears it (or
    another server connection serves the next one): the log says what to change."""
    monkeypatch.setenv("ENV", "test")
    user, password = server_user(pg_url)
    # One server connection for every client, so the other client's DEALLOCATE reaches ours.
    with pgbouncer(pg_url, users={user: password}, pool_mode="transaction", pool_size=1) as bouncer:
        url = bouncer.url(user, password, database_of(migrated))
        provider = NativeProvider(NativeConfig(database_url=url, pool_size=1, max_overflow=0))
        try:
            await provider.initialize()
            unknown = "korva_sk_" + "x" * 40
            assert await provider.validate_api_key(unknown) is None  # prepared on the server
            other = psycopg2.connect(url)
            try:
                other.autocommit = True
                with other.cursor() as cursor:
                    cursor.execute("DEALLOCATE ALL")
            finally:
                other.close()
            caplog.set_level(logging.ERROR)
            with pytest.raises(ProviderUnavailableError):
                await provider.validate_api_key(unknown)
        finally:
            await provider.close()
    [line] = [r.getMessage() for r in caplog.records if "sqlstate=26000" in r.getMessage()]
    assert line.startswith(
        "API key store unavailable: database error InvalidSQLStatementNameError (sqlstate=26000)"
    )
    assert line.endswith(
        "; a prepared statement was not found on the server connection; behind a pooler in "
        "transaction mode (PgBouncer) add ?prepared_statement_cache_size=0 to the database URL"
    )
    assert password not in line
