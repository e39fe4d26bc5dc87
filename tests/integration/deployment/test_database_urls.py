"""The service (asyncpg) and the migration runner and CLI (psycopg2) accept the same database URLs
with the same meaning: libpq's spellings, asyncpg's, and the statement-cache switch."""

from __future__ import annotations

import asyncio

import pytest
from sqlalchemy.engine import make_url
from support.cli import korva
from support.deployment import asyncpg, database_of, server_user
from support.pgbouncer import pgbouncer

from korva.core.exceptions import ConfigurationError
from korva.providers.native import NativeConfig, NativeProvider
from korva.providers.native._connection import asyncpg_connect_args, sync_url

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
