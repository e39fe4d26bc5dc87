"""The service (asyncpg) and the migration runner and CLI (psycopg2) accept the same database URLs
with the same meaning: libpq's schemes and spellings, asyncpg's, and the statement-cache switch.
A URL korva cannot use is refused when the provider is made, naming the form to write."""

from __future__ import annotations

import asyncio
import logging
import os
import ssl
import time
from urllib.parse import quote, urlsplit

import psycopg2
import pytest
from sqlalchemy import text
from sqlalchemy.dialects.postgresql.psycopg2 import PGDialect_psycopg2
from sqlalchemy.engine import make_url
from support.cli import korva, korva_process, streams
from support.deployment import asyncpg, database_of, server_user, service_and_command_log_in
from support.native import (
    TEST_ENCRYPTION_KEY,
    TEST_SECRET_KEY,
    private_database,
    unreachable_database_url,
)
from support.pgbouncer import pgbouncer, write_tls_files

from korva.core.exceptions import ConfigurationError, ProviderUnavailableError
from korva.providers.native import NativeConfig, NativeProvider
from korva.providers.native._connection import (
    async_url,
    asyncpg_connect_args,
    session_options,
    sync_url,
)
from korva.providers.native.dpop_store import PostgreSQLDPoPStore
from korva.providers.native.migrations import MigrationRunner

BASE = "postgresql+asyncpg://app:pw@db.example:6543/app"


def _dsn_options(args: dict) -> dict[str, str]:
    from urllib.parse import parse_qsl, urlsplit

    return dict(parse_qsl(urlsplit(args.get("dsn", "postgresql://")).query))


@pytest.mark.parametrize(
    ("query", "service", "libpq"),
    [
        ("", {}, {}),
        (
            "?sslmode=require",
            {"dsn": {"sslmode": "require"}, "ssl": ssl.CERT_NONE},
            {"sslmode": "require"},
        ),
        (
            "?ssl=true",
            {"dsn": {"sslmode": "require"}, "ssl": ssl.CERT_NONE},
            {"sslmode": "require"},
        ),
        ("?ssl=0", {"dsn": {"sslmode": "disable"}}, {"sslmode": "disable"}),
        (
            "?ssl=verify-full&sslmode=require",
            {"dsn": {"sslmode": "require"}, "ssl": ssl.CERT_NONE},
            {"sslmode": "require"},
        ),
        # korva's TLS context, made as libpq makes its own: the chain is checked where the root
        # certificate exists, in require mode too.
        (
            "?sslmode=verify-ca&sslrootcert={ca}",
            {"dsn": {"sslmode": "verify-ca", "sslrootcert": "{ca}"}, "ssl": ssl.CERT_REQUIRED},
            {"sslmode": "verify-ca", "sslrootcert": "{ca}"},
        ),
        (
            "?sslmode=require&sslrootcert={ca}",
            {"dsn": {"sslmode": "require", "sslrootcert": "{ca}"}, "ssl": ssl.CERT_REQUIRED},
            {"sslmode": "require", "sslrootcert": "{ca}"},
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
        ("?timeout=2.5", {"timeout": 2.5}, {"connect_timeout": "3"}),
        ("?connect_timeout=4.5", {"timeout": 4.5}, {"connect_timeout": "5"}),
        (
            "?options=-c%20statement_timeout%3D5000",
            {"dsn": {"options": "-c statement_timeout=5000"}},
            {"options": "-c statement_timeout=5000"},
        ),
        (
            "?options=-c%20role%3Downer%20-cstatement_timeout%3D0%20--lock-timeout%3D5s"
            "%20-c%20app.note%3Dtwo%5C%20words",
            {
                "dsn": {
                    "options": r"-c role=owner -cstatement_timeout=0 --lock-timeout=5s "
                    r"-c app.note=two\ words"
                }
            },
            {
                "options": r"-c role=owner -cstatement_timeout=0 --lock-timeout=5s "
                r"-c app.note=two\ words"
            },
        ),
        ("?max_cached_statement_lifetime=60", {"max_cached_statement_lifetime": 60}, {}),
    ],
)
def test_one_url_means_the_same_to_both_drivers(query, service, libpq, tmp_path) -> None:
    ca = str(write_tls_files(tmp_path))

    def placed(options: dict[str, str]) -> dict[str, str]:
        return {name: value.format(ca=ca) for name, value in options.items()}

    url = make_url(BASE + query.format(ca=ca))
    args = asyncpg_connect_args(url)
    assert args.pop("server_settings") == {"TimeZone": "UTC"}
    service = dict(service)
    expected_dsn = placed(service.pop("dsn", {}))
    assert _dsn_options(args) == expected_dsn
    args.pop("dsn", None)
    if "ssl" in args:
        args["ssl"] = args["ssl"].verify_mode
    assert args == service
    libpq = placed(libpq)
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
    await service_and_command_log_in(url)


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


PREFER_STANDBY_REFUSED = (
    "database_url option target_session_attrs=prefer-standby is refused with several hosts: "
    "when none of them is a standby, the service's driver would keep any one of them and the "
    "migration runner's the first, so the two could reach different servers; write standby to "
    "require one, or any to keep the first host that answers"
)


@pytest.mark.parametrize(
    "url",
    [
        "postgresql://app:pw@127.0.0.1:9,127.0.0.1:10/app?target_session_attrs=prefer-standby",
        "postgres://app:pw@/app?host=h1,h2&port=9&target_session_attrs=prefer-standby",
    ],
    ids=["hosts", "hosts as options"],
)
def test_prefer_standby_among_several_hosts_is_refused_by_every_reader(url, monkeypatch) -> None:
    """With no standby among the hosts, asyncpg keeps one of them at random and libpq the first:
    the service and `korva db` could work on different servers."""
    monkeypatch.setenv("ENV", "test")
    with pytest.raises(ConfigurationError) as refused:
        NativeProvider(NativeConfig(database_url=url))
    assert str(refused.value) == PREFER_STANDBY_REFUSED
    done = korva(["db", "version", "--database-url", url])
    assert done.exit_code == 1
    assert PREFER_STANDBY_REFUSED in done.output
    with pytest.raises(ConfigurationError):
        sync_url(url)
    # One host: nothing to choose between, both drivers keep it.
    single = f"{BASE}?target_session_attrs=prefer-standby"
    assert _dsn_options(asyncpg_connect_args(single)) == {"target_session_attrs": "prefer-standby"}
    assert dict(sync_url(single).query) == {"target_session_attrs": "prefer-standby"}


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


# -- Hosts: libpq's lists, socket directories, and the options both drivers read ----------------


@pytest.mark.parametrize(
    ("url", "hosts", "ports"),
    [
        ("postgresql://app@h1:5432,h2:5433/app", ["h1", "h2"], [5432, 5433]),
        ("postgresql+asyncpg://app@h1,h2/app", ["h1", "h2"], [5432, 5432]),
        ("postgresql://app@h1:6000,h2/app", ["h1", "h2"], [6000, 5432]),
        ("postgresql://app@[::1]:6000,h2:6001/app", ["::1", "h2"], [6000, 6001]),
        ("postgresql://app@/app?host=h1,h2", ["h1", "h2"], [5432, 5432]),
        ("postgresql://app@/app?host=h1,h2&port=6000", ["h1", "h2"], [6000, 6000]),
        ("postgresql://app@/app?host=h1,h2&port=6000,6001", ["h1", "h2"], [6000, 6001]),
        ("postgresql://app@%2Fvar%2Frun%2Fpostgresql/app", ["/var/run/postgresql"], None),
        ("postgresql://app@%2Ftmp%2Fpg:6000/app", ["/tmp/pg"], [6000]),
        ("postgresql://app@/app?host=/var/run/postgresql", ["/var/run/postgresql"], None),
    ],
)
def test_host_lists_and_socket_directories_mean_the_same_to_both_drivers(
    url, hosts, ports, monkeypatch
) -> None:
    monkeypatch.delenv("PGPORT", raising=False)
    args = asyncpg_connect_args(url)
    assert (args["host"], args.get("port")) == (hosts, ports)
    libpq = PGDialect_psycopg2().create_connect_args(sync_url(url))[1]
    assert libpq["host"] == ",".join(hosts)
    assert libpq.get("port") == (None if ports is None else ",".join(map(str, ports)))
    assert (libpq["user"], libpq["dbname"]) == ("app", "app")


def test_hosts_without_ports_take_pgport_as_libpq_does(monkeypatch) -> None:
    monkeypatch.setenv("PGPORT", "6000")
    for url in ("postgresql://app@h1,h2/app", "postgresql://app@/app?host=h1,h2"):
        assert asyncpg_connect_args(url)["port"] == [6000, 6000]
        assert PGDialect_psycopg2().create_connect_args(sync_url(url))[1]["port"] == "6000,6000"
    # A host that has a port leaves the others libpq's built-in default.
    assert asyncpg_connect_args("postgresql://app@h1:7000,h2/app")["port"] == [7000, 5432]


def test_one_host_and_the_credentials_given_as_options_take_their_places() -> None:
    url = async_url(
        "postgresql:///?host=db.example&port=6000&user=app&password=pw&dbname=app&sslmode=require"
    )
    assert (url.host, url.port, url.username, url.password, url.database) == (
        "db.example",
        6000,
        "app",
        "pw",
        "app",
    )
    assert dict(url.query) == {"sslmode": "require"}
    assert async_url(url) == url  # read again, the same
    args = asyncpg_connect_args(
        "postgresql://app@db.example/app?passfile=/etc/pgpass&ssl_min_protocol_version=TLSv1.2"
    )
    # The password file is korva's to read, at each connection (see test_libpq_reading.py).
    assert args["dsn"] == "postgresql://?ssl_min_protocol_version=TLSv1.2"
    assert callable(args["password"])
    synced = sync_url("postgresql://app@db.example/app?passfile=/etc/pgpass")
    assert dict(synced.query) == {"passfile": "/etc/pgpass"}


HOSTS_FORM = (
    "postgresql+asyncpg://user:password@host1:port1,host2:port2/database "
    "or ?host=host1,host2&port=port1,port2"
)
ACCEPTED = (
    "application_name, command_timeout, connect_timeout, dbname, direct_tls, host, "
    "max_cacheable_statement_size, max_cached_statement_lifetime, options, passfile, password, "
    "port, "
    "prepared_statement_cache_size, ssl, ssl_max_protocol_version, ssl_min_protocol_version, "
    "sslcert, sslcrl, sslkey, sslmode, sslpassword, sslrootcert, statement_cache_size, "
    "target_session_attrs, timeout, user"
)
OPTIONS_FORM = (
    "it takes settings only, each written -c name=value, -cname=value or --name=value, "
    "separated by spaces (a space or a backslash inside a value is preceded by a backslash), "
    "URL-encoded: ?options=-c%20role%3Downer"
)
# URLs korva would not read alike on both drivers (or at all), and what it says of each.
REFUSED_FORMS = [
    *(
        (
            f"postgresql://app:Hunter2-secret@127.0.0.1:9/app?options={options}",
            f"database_url option options {reason}: {OPTIONS_FORM}",
        )
        for options, reason in [
            ("-c", "ends in -c without a setting"),
            ("-c%20role%3DHunter2%20-c", "ends in -c without a setting"),
            ("role%3DHunter2", "holds something other than a setting"),
            ("-B%20Hunter2", "holds something other than a setting"),
            ("-c%20Hunter2", "has a setting that is not written name=value"),
            ("-c%20%3DHunter2", "has a setting that is not written name=value"),
            ("-c%20role%3BDROP%3DHunter2", "has a setting that is not written name=value"),
            ("-c%20role%3DHunter2%5C", "ends in a backslash that escapes nothing"),
            # A NUL would end the startup parameter and start another one (a user of its own).
            ("-c%20role%3DHunter2%00user%00postgres", "holds a control character"),
            ("-c%09role%3DHunter2", "holds a control character"),
        ]
    ),
    (
        "postgresql://app:Hunter2-secret@127.0.0.1:9/app?x=1",
        f"database_url option x is not one korva reads; it reads {ACCEPTED}",
    ),
    (
        "postgresql://app@127.0.0.1:9/app?password=Hunter2-secret&x=1",
        f"database_url option x is not one korva reads; it reads {ACCEPTED}",
    ),
    (
        "postgresql://app:Hunter2-secret@127.0.0.1:9/app?keepalives=1",
        f"database_url option keepalives is not one korva reads; it reads {ACCEPTED}",
    ),
    (
        "postgresql://app:Hunter2-secret@127.0.0.1:9/app?Hunter2-secret=1",
        f"database_url an option is not one korva reads; it reads {ACCEPTED}",
    ),
    (
        "postgresql://app:Hunter2-secret@h1:5432,h2:Hunter2/app",
        "database_url port must be a number from 1 to 65535",
    ),
    (
        "postgresql://app:Hunter2-secret@h1:70000/app",
        "database_url port must be a number from 1 to 65535",
    ),
    (
        "postgresql://app:Hunter2-secret@h1,,h2/app",
        f"database_url has an empty host in its list of hosts: write {HOSTS_FORM}",
    ),
    (
        "postgresql://app:Hunter2-secret@h1/app?host=h2",
        "database_url names hosts both before its path and as ?host=: write them in one place, "
        + HOSTS_FORM,
    ),
    (
        "postgresql://app:Hunter2-secret@h1:5432/app?port=5433",
        "database_url gives ports both with its hosts and as ?port=: write them in one place, "
        + HOSTS_FORM,
    ),
    (
        "postgresql://app:Hunter2-secret@/app?host=h1,h2,h3&port=5432,5433",
        "database_url gives 2 ports for 3 hosts: give one port for all of them or one for each, "
        + HOSTS_FORM,
    ),
    (
        "postgresql://app:Hunter2-secret@/app?host=h1:5432&host=h2:5432",
        f"database_url option host is given more than once: write {HOSTS_FORM}",
    ),
    (
        "postgresql://app:Hunter2-secret@[::1/app",
        "database_url has an IPv6 host that is not written [address] or [address]:port",
    ),
    (
        "postgresql://app:Hunter2-secret@h1/app?user=other",
        "database_url gives its user both before the host and as ?user=: give it once",
    ),
    (
        "postgresql://app@h1/app?ssl_min_protocol_version=TLSv1.9",
        "database_url option ssl_min_protocol_version must be one of "
        "TLSv1, TLSv1.1, TLSv1.2, TLSv1.3",
    ),
]


@pytest.mark.parametrize(
    ("url", "message"),
    [
        *REFUSED_FORMS,
        (
            "Hunter2-secret",
            "database_url is not a URL: write "
            "postgresql+asyncpg://user:password@host:port/database",
        ),
    ],
)
def test_a_url_the_drivers_would_not_read_alike_is_refused_when_the_provider_is_made(
    url, message, monkeypatch
) -> None:
    monkeypatch.setenv("ENV", "test")
    with pytest.raises(ConfigurationError) as refused:
        NativeProvider(NativeConfig(database_url=url))
    assert str(refused.value) == message
    assert "Hunter2" not in message


@pytest.mark.parametrize(("url", "message"), REFUSED_FORMS)
def test_korva_db_and_korva_verify_refuse_such_a_url_alike(url, message) -> None:
    keys = ["--secret-key", TEST_SECRET_KEY, "--encryption-key", TEST_ENCRYPTION_KEY]
    done = korva(["db", "version", "--database-url", url])
    assert done.exit_code == 1
    assert message in done.output
    checked = korva(["verify", "--database-url", url, "--no-test-connection", *keys])
    assert checked.exit_code == 1
    assert f"[ERROR] database_url: {message}" in checked.stdout
    for run in (done, checked):
        assert "Traceback" not in run.output
        assert "Hunter2" not in streams(run)


@pytest.mark.parametrize(
    ("query", "settings", "expected"),
    [
        ("", None, None),
        ("", {"search_path": "korva"}, "-c search_path=korva"),
        ("?options=-c%20role%3Downer", None, "-c role=owner"),
        # korva's own settings come last: the server keeps the last value of a name.
        (
            "?options=-c%20role%3Downer%20-c%20search_path%3Delsewhere",
            {"search_path": "korva", "app.note": r"a b\c"},
            r"-c role=owner -c search_path=elsewhere -c search_path=korva -c app.note=a\ b\\c",
        ),
    ],
)
def test_every_connection_sends_the_urls_options_then_korvas(query, settings, expected) -> None:
    assert session_options(make_url(BASE + query), settings) == expected


def test_pgport_that_names_no_port_is_refused(monkeypatch) -> None:
    monkeypatch.setenv("ENV", "test")
    monkeypatch.setenv("PGPORT", "fifty")
    with pytest.raises(ConfigurationError) as refused:
        NativeProvider(NativeConfig(database_url="postgresql://app@h1,h2/app"))
    assert str(refused.value) == "PGPORT must be a number from 1 to 65535"


async def test_the_migration_runner_refuses_an_engine_whose_url_it_would_not_read_alike() -> None:
    from sqlalchemy.ext.asyncio import create_async_engine

    engine = create_async_engine("postgresql+asyncpg://app@127.0.0.1:9/app?x=1")
    try:
        with pytest.raises(ConfigurationError, match="^database_url option x is not one korva"):
            MigrationRunner(engine)
    finally:
        await engine.dispose()


def _socket_directory(pg_url: str) -> str | None:
    """The server's first Unix socket directory, when its socket is on this machine."""
    conn = psycopg2.connect(pg_url)
    try:
        with conn.cursor() as cursor:
            cursor.execute("SHOW unix_socket_directories")
            directories = cursor.fetchone()[0]
            cursor.execute("SHOW port")
            port = cursor.fetchone()[0]
    finally:
        conn.close()
    for directory in (item.strip() for item in directories.split(",")):
        if directory.startswith("/") and os.path.exists(f"{directory}/.s.PGSQL.{port}"):
            return directory
    return None


# Each form reaches the local server; the hosts before it are a closed port or an address of
# the loopback range nothing listens on, tried first.
HOST_FORMS = {
    "hosts with ports": (
        "postgresql://{auth}@127.0.0.1:{closed},127.0.0.1:{port}/{db}?target_session_attrs=any"
    ),
    "hosts without ports": (
        "postgresql+asyncpg://{auth}@127.0.0.2,127.0.0.1/{db}?target_session_attrs=any"
    ),
    "hosts as options": "postgres://{auth}@/{db}?host=127.0.0.2,127.0.0.1&port={closed},{port}",
    "a socket directory": "postgresql://{auth}@{socket}/{db}",
    "a socket directory as an option": "postgresql://{auth}@/{db}?host={socket}",
}


@pytest.mark.parametrize("form", list(HOST_FORMS))
async def test_host_forms_reach_the_server_from_every_reader(pg_url, form, monkeypatch) -> None:
    monkeypatch.setenv("ENV", "test")
    server = urlsplit(pg_url)
    port = server.port or 5432
    # The forms without ports name the server's through libpq's variable, as an operator
    # whose server is not on 5432 would.
    monkeypatch.setenv("PGPORT", str(port))
    socket = _socket_directory(pg_url) if "socket" in form else ""
    if socket is None:
        pytest.skip("the server's Unix socket is not on this machine")
    auth = server.netloc.rpartition("@")[0] or "postgres"
    with private_database(pg_url) as fresh:
        url = HOST_FORMS[form].format(
            auth=auth,
            closed=urlsplit(unreachable_database_url()).port,
            port=port,
            db=database_of(fresh),
            socket=quote(socket or "", safe=""),
        )
        env = {"PGPORT": str(port)}
        upgraded = await asyncio.to_thread(
            korva_process, ["db", "upgrade", "--database-url", url], env
        )
        assert upgraded.returncode == 0, streams(upgraded)
        version = await asyncio.to_thread(
            korva_process, ["db", "version", "--database-url", url], env
        )
        assert version.returncode == 0, streams(version)
        assert "Status: Up to date" in version.stdout

        provider = NativeProvider(NativeConfig(database_url=url))
        store = PostgreSQLDPoPStore(provider)
        try:
            await provider.initialize()  # the runner's check (psycopg2), then seeding (asyncpg)
            assert await provider.health_check() is True
            async with provider.engine.connect() as conn:
                address = (await conn.execute(text("SELECT inet_server_addr()::text"))).scalar()
            # No server address on a Unix socket.
            assert address == (None if "socket" in form else "127.0.0.1/32")
            key = f"jti-{form}".encode()
            assert await store.add(key, time.time() + 60) is True
            assert await store.add(key, time.time() + 60) is False
        finally:
            await store.close()
            await provider.close()

        keys = ["--secret-key", TEST_SECRET_KEY, "--encryption-key", TEST_ENCRYPTION_KEY]
        verified = await asyncio.to_thread(
            korva_process, ["verify", "--database-url", url, *keys], env
        )
        assert verified.returncode == 0, streams(verified)
        assert verified.stdout.endswith("VERIFICATION PASSED\n")
