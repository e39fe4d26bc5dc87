"""The root certificate of a TLS URL, read by the service's pool as libpq (`korva db`) reads it:
``sslmode=require`` checks the server's chain only when the root file exists, the two verify modes
need one, and ``sslrootcert=system`` asks for ``verify-full``. What libpq refuses is refused when
the provider (or `korva db`'s engine) is made, naming ``sslrootcert``."""

from __future__ import annotations

import asyncio
from pathlib import Path

import pytest
from support.cli import korva
from support.deployment import asyncpg, database_of, server_user, service_and_command_log_in
from support.pgbouncer import pgbouncer, write_tls_files

from korva.core.exceptions import ConfigurationError
from korva.providers.native import NativeConfig, NativeProvider
from korva.providers.native._connection import create_async_engine


@pytest.fixture(autouse=True)
def _test_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ENV", "test")
    for name in ("PGSSLMODE", "PGSSLROOTCERT", "PGPASSWORD", "PGPASSFILE", "PGAPPNAME"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def tls_bouncer(pg_url):
    user, password = server_user(pg_url)
    with pgbouncer(pg_url, users={user: password}, pool_mode="session", tls=True) as bouncer:
        yield bouncer, user, password


@pytest.mark.parametrize("given_by", ["sslrootcert", "PGSSLROOTCERT"])
async def test_require_with_a_root_file_that_does_not_exist_connects_both_drivers(
    tls_bouncer, migrated, tmp_path, given_by, monkeypatch
) -> None:
    bouncer, user, password = tls_bouncer
    missing = tmp_path / "no-such-root.pem"
    query = "?sslmode=require"
    if given_by == "sslrootcert":
        query += f"&sslrootcert={missing}"
    else:
        monkeypatch.setenv("PGSSLROOTCERT", str(missing))
    url = asyncpg(bouncer.url(user, password, database_of(migrated), query))
    await service_and_command_log_in(url)


async def test_require_with_a_root_file_checks_the_chain_as_libpq_does(
    tls_bouncer, migrated, tmp_path
) -> None:
    """A root file of another authority: libpq refuses the server's certificate, so does the
    pool."""
    other = tmp_path / "other"
    other.mkdir()
    root = write_tls_files(other)
    bouncer, user, password = tls_bouncer
    query = f"?sslmode=require&sslrootcert={root}"
    url = asyncpg(bouncer.url(user, password, database_of(migrated), query))
    done = await asyncio.to_thread(korva, ["db", "version", "--database-url", url])
    assert done.exit_code == 1
    engine = create_async_engine(url)
    try:
        with pytest.raises(OSError) as refused:
            async with engine.connect():
                pass
    finally:
        await engine.dispose()
    assert "CERTIFICATE_VERIFY_FAILED" in str(refused.value)


def _missing_root_url(tmp_path: Path, query: str) -> str:
    missing = tmp_path / "no-such-root.pem"
    return f"postgresql://u@127.0.0.1:1/db?{query.format(missing=missing)}"


@pytest.mark.parametrize(
    ("query", "said"),
    [
        ("sslmode=verify-ca&sslrootcert={missing}", "sslmode=verify-ca, and its root certificate"),
        (
            "sslmode=verify-full&sslrootcert={missing}",
            "sslmode=verify-full, and its root certificate",
        ),
        ("sslmode=require&sslrootcert=system", "sslrootcert=system asks for sslmode=verify-full"),
        ("sslmode=verify-ca&sslrootcert=system", "sslrootcert=system asks for sslmode=verify-full"),
    ],
)
def test_a_root_certificate_libpq_would_refuse_is_refused_when_the_provider_is_made(
    tmp_path, query, said
) -> None:
    url = _missing_root_url(tmp_path, query)
    with pytest.raises(ConfigurationError, match="sslrootcert") as refused:
        NativeProvider(NativeConfig(database_url=url))
    assert said in str(refused.value)
    done = korva(["db", "version", "--database-url", url])
    assert done.exit_code == 1
    assert said in done.stderr
    assert "Traceback" not in done.output + done.stderr
