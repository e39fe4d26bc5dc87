"""The service's pool (asyncpg) reads what libpq reads for the migration runner and `korva db` as
libpq does: the password file with its escapes, ``sslmode=verify-full`` by libpq's rule for the
server's name, and ``PGAPPNAME`` and ``PGOPTIONS``. One URL and one environment log both in, to
the same session settings; what one of them cannot serve is refused with its reason."""

from __future__ import annotations

import asyncio
import logging
from pathlib import Path

import pytest
from sqlalchemy import text
from support.cli import korva
from support.deployment import asyncpg, database_of, server_user, service_and_command_log_in
from support.pgbouncer import pgbouncer, write_tls_files

from korva.core.exceptions import ConfigurationError, ProviderUnavailableError
from korva.providers.native import NativeConfig, NativeProvider
from korva.providers.native._connection import create_async_engine
from korva.providers.native._passfile import password_for
from korva.providers.native._tls import name_matches
from korva.providers.native.migrations import MigrationRunner

# What libpq's password file format asks to escape: a colon and a backslash.
PASSWORD = "se:cr\\et"
ESCAPED = "se\\:cr\\\\et"


@pytest.fixture(autouse=True)
def _test_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ENV", "test")
    for name in ("PGPASSWORD", "PGPASSFILE", "PGAPPNAME", "PGOPTIONS", "PGUSER", "PGDATABASE"):
        monkeypatch.delenv(name, raising=False)


def _passfile(tmp_path: Path, text: str, mode: int = 0o600) -> str:
    path = tmp_path / "pgpass"
    path.write_text(text)
    path.chmod(mode)
    return str(path)


# --- the password file ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("lines", "hosts", "expected"),
    [
        (f"h:5432:db:u:{ESCAPED}", ["h"], PASSWORD),
        ("*:*:*:*:pw", ["h"], "pw"),
        ("# h:5432:db:u:comment\nother:5432:db:u:no\nh:*:db:u:yes", ["h"], "yes"),
        ("h:*:*:*:first\nh:5432:db:u:second", ["h"], "first"),
        ("h:5433:db:u:other-port\nh:5432:dbx:u:other-db\nh:5432:db:v:other-user", ["h"], None),
        ("h:5432:d\\b:u:escaped", ["h"], "escaped"),
        # An escaped star is a host named "*"; a line without its password field matches none.
        ("\\*:5432:db:u:literal\nh:5432:db:u", ["h"], None),
        ("h:5432:db:u:pw:what follows", ["h"], "pw"),
        # A socket directory by its path: "localhost" is libpq's name for the directory it was
        # built with, which korva cannot know (it hands libpq the password it finds).
        ("localhost:5432:db:u:local\n/tmp:5432:db:u:socket", ["/tmp"], "socket"),
        ("localhost:5432:db:u:default", [], "default"),
        ("a:5432:db:u:same\nb:*:db:u:same", ["a", "b"], "same"),
    ],
)
def test_the_password_file_is_read_as_libpq_reads_it(tmp_path, lines, hosts, expected) -> None:
    path = _passfile(tmp_path, lines + "\n")
    assert password_for(path, hosts, [5432] * len(hosts), "db", "u") == expected


def test_what_libpq_takes_before_the_file_or_leaves_it_unread(tmp_path, monkeypatch, caplog):
    readable = _passfile(tmp_path, "*:*:*:*:from-file\n", mode=0o644)
    assert password_for(readable, ["h"], [None], "db", "u") is None
    assert "has group or world access and is not read" in caplog.text
    monkeypatch.setenv("PGPASSWORD", "from-env")
    assert password_for(readable, ["h"], [None], "db", "u") == "from-env"
    monkeypatch.delenv("PGPASSWORD")
    monkeypatch.setenv("PGPASSFILE", _passfile(tmp_path, "h:5432:db:u:via-env\n"))
    assert password_for(None, ["h"], [None], "db", "u") == "via-env"


def test_hosts_the_file_gives_different_passwords_are_refused_with_the_reason(tmp_path):
    path = _passfile(tmp_path, "a:*:*:*:one\nb:*:*:*:two\n")
    with pytest.raises(ConfigurationError, match="gives the database URL's hosts different"):
        password_for(path, ["a", "b"], [5432, 5432], "db", "u")


async def test_a_password_with_a_colon_and_a_backslash_logs_in_the_service_and_the_command(
    pg_url, migrated, tmp_path
) -> None:
    user, _ = server_user(pg_url)
    database = database_of(migrated)
    # PgBouncer checks each client's password; the server behind it trusts local ones.
    with pgbouncer(pg_url, users={user: PASSWORD}, pool_mode="session") as bouncer:
        path = _passfile(
            tmp_path,
            f"127.0.0.1:{bouncer.port}:other:{user}:wrong\n"
            f"127.0.0.1:{bouncer.port}:{database}:{user}:{ESCAPED}\n",
        )
        url = asyncpg(f"postgresql://{user}@127.0.0.1:{bouncer.port}/{database}?passfile={path}")
        await service_and_command_log_in(url)


async def test_a_socket_directory_is_matched_by_its_path_by_the_service_and_the_command(
    pg_url, migrated, tmp_path
) -> None:
    """libpq reads only the socket directory it was built with as "localhost": korva reads the
    file for both drivers, matching a socket directory by its path."""
    user, _ = server_user(pg_url)
    database = database_of(migrated)
    with pgbouncer(
        pg_url, users={user: PASSWORD}, pool_mode="session", unix_socket_dir="/tmp"
    ) as bouncer:
        path = _passfile(
            tmp_path,
            f"localhost:{bouncer.port}:{database}:{user}:wrong\n"
            f"/tmp:{bouncer.port}:{database}:{user}:{ESCAPED}\n",
        )
        url = asyncpg(
            f"postgresql://{user}@/{database}?host=/tmp&port={bouncer.port}&passfile={path}"
        )
        await service_and_command_log_in(url)


async def test_hosts_given_different_passwords_are_refused_by_the_service_and_the_command(
    pg_url, migrated, tmp_path
) -> None:
    """The pool sends one password to whichever host it reaches: `korva db` refuses such a file
    too, rather than migrate through a URL the service cannot use."""
    user, _ = server_user(pg_url)
    database = database_of(migrated)
    with pgbouncer(pg_url, users={user: PASSWORD}, pool_mode="session") as bouncer:
        path = _passfile(
            tmp_path,
            f"127.0.0.1:{bouncer.port}:*:*:{ESCAPED}\nlocalhost:{bouncer.port}:*:*:other\n",
        )
        url = asyncpg(
            f"postgresql://{user}@127.0.0.1:{bouncer.port},localhost:{bouncer.port}/{database}"
            f"?passfile={path}"
        )
        done = await asyncio.to_thread(korva, ["db", "upgrade", "--database-url", url])
        assert done.exit_code == 1
        assert "gives the database URL's hosts different passwords" in done.stderr
        provider = NativeProvider(NativeConfig(database_url=url))
        try:
            with pytest.raises(ConfigurationError, match="hosts different passwords"):
                await provider.initialize()
        finally:
            await provider.close()


# --- verify-full ------------------------------------------------------------------------------


def _cert(cn: str | tuple[str, ...] | None = None, *san: tuple[str, str]) -> dict:
    names = (cn,) if isinstance(cn, str) else cn or ()
    subject = tuple((("commonName", name),) for name in names)
    return {"subject": subject, "subjectAltName": san}


@pytest.mark.parametrize(
    ("cert", "host", "named"),
    [
        (_cert("127.0.0.1"), "127.0.0.1", True),
        (_cert("127.0.0.2"), "127.0.0.1", False),
        (_cert("127.0.0.1", ("IP Address", "127.0.0.1")), "127.0.0.1", True),
        # An iPAddress name of another address: the CN is not read for an address.
        (_cert("127.0.0.1", ("IP Address", "10.0.0.1")), "127.0.0.1", False),
        # Names only: the CN is still read for an address...
        (_cert("127.0.0.1", ("DNS", "db.example")), "127.0.0.1", True),
        # ...and not for a name.
        (_cert("db.example", ("DNS", "other.example")), "db.example", False),
        (_cert("db.example", ("IP Address", "10.0.0.1")), "DB.example", True),
        (_cert(None, ("IP Address", "::1")), "0:0::1", True),
        (_cert(None, ("DNS", "*.example")), "db.example", True),
        (_cert(None, ("DNS", "*.example")), "a.db.example", False),
        (_cert(None, ("DNS", "127.0.0.1")), "127.0.0.1", True),
        (_cert(), "db.example", False),
        # Only the first of several CNs is read.
        (_cert(("127.0.0.1", "127.0.0.2")), "127.0.0.1", True),
        (_cert(("127.0.0.2", "127.0.0.1")), "127.0.0.1", False),
        # A name holding a NUL refuses the certificate, whatever names follow it...
        (_cert(None, ("DNS", "db\x00.example"), ("IP Address", "127.0.0.1")), "127.0.0.1", False),
        (_cert("db.example", ("DNS", "x\x00.example")), "db.example", False),
        # ...not one a name before it matched.
        (_cert(None, ("DNS", "db.example"), ("DNS", "x\x00.example")), "db.example", True),
        # So does an iPAddress of neither 4 nor 16 bytes (Python shows it as "<invalid>").
        (_cert(None, ("IP Address", "<invalid>"), ("DNS", "db.example")), "db.example", False),
        # Case is ASCII's alone.
        (_cert(None, ("DNS", "DB.Example")), "db.example", True),
        (_cert(None, ("DNS", "\u00c9.example")), "\u00e9.example", False),
    ],
)
def test_the_servers_name_is_checked_by_libpqs_rule(cert, host, named) -> None:
    assert name_matches(cert, host) is named


NAME_REFUSED = ": the database server's certificate was refused (the certificate does not name "


@pytest.mark.parametrize(
    ("libpq_says", "logged"),
    [
        (
            'server certificate for "evil.example" (and 2 other names) does not match host name '
            '"db.example"',
            NAME_REFUSED,
        ),
        ("SSL certificate's name entry is missing", NAME_REFUSED),
        ("SSL certificate's address entry is missing", NAME_REFUSED),
        ("SSL error: certificate verify failed", "was refused (certificate verify failed)"),
        # Not the server's certificate refused: a handshake that failed otherwise, the server
        # refusing the client's, a server out of reach.
        ("SSL error: wrong version number", None),
        ("SSL error: tlsv13 alert certificate required", None),
        ("Connection refused\n\tIs the server running on that host?", None),
    ],
)
def test_libpqs_refusal_of_a_certificate_is_told_in_korvas_words(libpq_says, logged) -> None:
    from psycopg2 import OperationalError
    from sqlalchemy import exc as sa_exc

    from korva.providers.native._db_errors import refused_tls

    failed = OperationalError(f'connection to server at "127.0.0.1" failed: {libpq_says}\n')
    try:
        raise sa_exc.OperationalError(None, None, failed) from failed
    except sa_exc.OperationalError as wrapped:
        said = refused_tls(wrapped)
    if logged is None:
        assert said == ""
    else:
        assert logged in said and "evil" not in said


@pytest.mark.parametrize("names", ["cn", "two-cn"])
async def test_a_certificate_naming_the_address_in_its_cn_serves_the_service_and_the_command(
    pg_url, migrated, names
) -> None:
    user, password = server_user(pg_url)
    with pgbouncer(
        pg_url, users={user: password}, pool_mode="session", tls=True, tls_names=names
    ) as bouncer:
        query = f"?sslmode=verify-full&sslrootcert={bouncer.ca_file}"
        url = asyncpg(bouncer.url(user, password, database_of(migrated), query))
        await service_and_command_log_in(url)


@pytest.mark.parametrize(
    ("names", "libpq_says"),
    [
        ("cn-other", 'does not match host name "127.0.0.1"'),
        ("nul-san", "name contains embedded null"),
        # A certificate of another authority (of the same name: OpenSSL's first error is the
        # signature's).
        ("san", "SSL error: "),
    ],
)
@pytest.mark.parametrize(
    "first_use",
    [
        # The schema is the owner's: the pool alone.
        "the pool",
        # The schema check at the first use, through libpq (`korva db`'s driver).
        "the schema check",
    ],
)
async def test_a_server_certificate_libpq_refuses_is_refused_by_both_saying_why(
    pg_url, migrated, caplog, tmp_path, names, libpq_says, first_use
) -> None:
    user, password = server_user(pg_url)
    with pgbouncer(
        pg_url, users={user: password}, pool_mode="session", tls=True, tls_names=names
    ) as bouncer:
        root = bouncer.ca_file if names != "san" else write_tls_files(tmp_path)
        query = f"?sslmode=verify-full&sslrootcert={root}"
        url = asyncpg(bouncer.url(user, password, database_of(migrated), query))
        done = await asyncio.to_thread(korva, ["db", "version", "--database-url", url])
        assert done.exit_code == 1
        assert libpq_says in done.stderr
        # A write and a read each say why they cannot be made.
        config = NativeConfig(database_url=url, auto_create_tables=first_use != "the pool")
        provider = NativeProvider(config)
        caplog.set_level(logging.WARNING)
        try:
            with pytest.raises(ProviderUnavailableError):
                await provider.create_organization({"name": "Acme", "slug": "acme"})
            assert "the database server's certificate was refused (" in caplog.text
            caplog.clear()
            with pytest.raises(ProviderUnavailableError):
                await provider.get_organization("acme")
            assert "the database server's certificate was refused (" in caplog.text
            # In korva's words: never the names the server's certificate gives.
            assert "127.0.0.2" not in caplog.text and "db\x00" not in caplog.text
        finally:
            await provider.close()


# --- libpq's environment ----------------------------------------------------------------------

SESSION = (
    "SELECT application_name, current_setting('korva.test', true), "
    "current_setting('statement_timeout') FROM pg_stat_activity WHERE pid = pg_backend_pid()"
)


async def test_pgappname_and_pgoptions_hold_on_the_service_and_the_commands_connections(
    migrated, monkeypatch
) -> None:
    monkeypatch.setenv("PGAPPNAME", "korva-env-app")
    monkeypatch.setenv("PGOPTIONS", "-c korva.test=from\\ env -c statement_timeout=4321")
    engine = create_async_engine(asyncpg(migrated))
    runner = MigrationRunner(engine)
    try:
        async with engine.connect() as conn:
            pool = tuple((await conn.execute(text(SESSION))).one())
        with runner._sync_engine.connect() as conn:
            command = tuple(conn.execute(text(SESSION)).one())
    finally:
        runner._sync_engine.dispose()
        await engine.dispose()
    assert pool == command == ("korva-env-app", "from env", "4321ms")


@pytest.mark.parametrize("query", ["", "?options=-c%20statement_timeout%3D5"])
def test_the_urls_options_replace_pgoptions_and_a_malformed_one_is_refused(
    monkeypatch, query
) -> None:
    monkeypatch.setenv("PGOPTIONS", "-c statement_timeout=1 --single")
    url = "postgresql://u@db.example/db" + query
    if query:
        NativeProvider(NativeConfig(database_url=url))  # the URL's options stand alone
        return
    with pytest.raises(ConfigurationError, match="^PGOPTIONS has a setting that is not"):
        NativeProvider(NativeConfig(database_url=url))
