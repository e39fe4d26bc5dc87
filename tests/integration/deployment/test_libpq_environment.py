"""libpq's environment variables, read by korva once for the service's pool and `korva db` alike:
each is read as libpq reads it, or refused, naming it, when the provider is made and by
`korva db`, as the URL's forms of the same options are."""

from __future__ import annotations

import pytest
from support.cli import korva
from support.deployment import asyncpg, database_of, server_user, service_and_command_log_in
from support.pgbouncer import pgbouncer

from korva.core.exceptions import ConfigurationError
from korva.providers.native import NativeConfig, NativeProvider

LIBPQ_VARIABLES = (
    "PGHOST",
    "PGHOSTADDR",
    "PGPORT",
    "PGSERVICE",
    "PGSSLMODE",
    "PGSSLROOTCERT",
    "PGTARGETSESSIONATTRS",
    "PGCONNECT_TIMEOUT",
    "PGCHANNELBINDING",
    "PGREQUIREAUTH",
    "PGREQUIREPEER",
    "PGREQUIRESSL",
    "PGGSSENCMODE",
    "PGGSSDELEGATION",
    "PGSSLCERTMODE",
    "PGSSLCRLDIR",
    "PGSSLSNI",
    "PGLOADBALANCEHOSTS",
    "PGAPPNAME",
    "PGPASSWORD",
    "PGPASSFILE",
)


@pytest.fixture(autouse=True)
def _test_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ENV", "test")
    for name in LIBPQ_VARIABLES:
        monkeypatch.delenv(name, raising=False)


ONE_HOST = "postgresql://app:pw@127.0.0.1:1/app"
TWO_HOSTS = "postgresql://app:pw@127.0.0.1:1,127.0.0.1:2/app"
NO_HOST = "postgresql://app:pw@/app"


@pytest.mark.parametrize(
    ("variables", "url", "said"),
    [
        ({"PGSERVICE": "billing"}, ONE_HOST, "PGSERVICE names a connection service"),
        ({"PGHOSTADDR": "127.0.0.1"}, ONE_HOST, "PGHOSTADDR is set"),
        ({"PGREQUIREAUTH": "scram-sha-256"}, ONE_HOST, "PGREQUIREAUTH is set"),
        ({"PGCHANNELBINDING": "require"}, ONE_HOST, "PGCHANNELBINDING=require asks for"),
        ({"PGCHANNELBINDING": "always"}, ONE_HOST, "PGCHANNELBINDING must be one of"),
        ({"PGGSSENCMODE": "require"}, ONE_HOST, "PGGSSENCMODE=require asks for"),
        ({"PGREQUIREPEER": "postgres"}, ONE_HOST, "PGREQUIREPEER is set"),
        ({"PGSSLCRLDIR": "/etc/crls"}, ONE_HOST, "PGSSLCRLDIR is set"),
        ({"PGREQUIRESSL": "1"}, ONE_HOST, "PGREQUIRESSL=1 asks for TLS, and"),
        # libpq and `korva db` refuse a server that does not ask for a certificate they have
        # not got; the pool would log in to it.
        ({"PGSSLCERTMODE": "require"}, ONE_HOST, "PGSSLCERTMODE=require asks that the server"),
        ({"PGSSLCERTMODE": "disable"}, ONE_HOST, "PGSSLCERTMODE=disable asks that no client"),
        ({"PGSSLCERTMODE": "always"}, ONE_HOST, "PGSSLCERTMODE must be one of"),
        ({"PGGSSDELEGATION": "1"}, ONE_HOST, "PGGSSDELEGATION=1 asks for GSSAPI"),
        ({"PGLOADBALANCEHOSTS": "random"}, TWO_HOSTS, "PGLOADBALANCEHOSTS=random asks for"),
        ({"PGLOADBALANCEHOSTS": "shuffle"}, TWO_HOSTS, "PGLOADBALANCEHOSTS must be one of"),
        ({"PGSSLSNI": "0"}, ONE_HOST, "PGSSLSNI=0 asks for a TLS handshake without"),
        (
            {"PGTARGETSESSIONATTRS": "prefer-standby"},
            TWO_HOSTS,
            "PGTARGETSESSIONATTRS=prefer-standby is refused with several hosts",
        ),
        ({"PGTARGETSESSIONATTRS": "primary-ish"}, ONE_HOST, "PGTARGETSESSIONATTRS must be one of"),
        ({"PGSSLMODE": "verify_full"}, ONE_HOST, "PGSSLMODE must be one of"),
        ({"PGCONNECT_TIMEOUT": "soon"}, ONE_HOST, "PGCONNECT_TIMEOUT must be a number"),
        ({"PGPORT": "5432"}, NO_HOST, "database_url names no host, and PGHOST is not set"),
    ],
    ids=lambda value: "-".join(value) if isinstance(value, dict) else None,
)
def test_a_variable_the_pool_cannot_read_alike_is_refused_naming_it(
    variables, url, said, monkeypatch
) -> None:
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ConfigurationError) as refused:
        NativeProvider(NativeConfig(database_url=url))
    assert said in str(refused.value)
    done = korva(["db", "upgrade", "--database-url", url])
    assert done.exit_code == 1
    assert said in done.stderr
    assert "Traceback" not in done.output + done.stderr


@pytest.fixture
def cn_bouncer(pg_url):
    """PgBouncer asking for TLS, its certificate naming 127.0.0.1 in its CN alone."""
    user, password = server_user(pg_url)
    with pgbouncer(
        pg_url, users={user: password}, pool_mode="session", tls=True, tls_names="cn"
    ) as bouncer:
        yield bouncer, user, password


@pytest.mark.parametrize(
    "variables",
    [
        # The service's pool checks the name by libpq's rule, as for the URL's sslmode.
        {"PGSSLMODE": "verify-full", "PGSSLROOTCERT": "{ca}"},
        # The URL's host taken from the environment.
        {"PGHOST": "127.0.0.1", "PGPORT": "{port}"},
        {"PGTARGETSESSIONATTRS": "read-write"},
        # Values that ask nothing of a server the pool does not do.
        {"PGCHANNELBINDING": "prefer", "PGGSSENCMODE": "disable"},
        {
            "PGSSLCERTMODE": "allow",
            "PGSSLSNI": "1",
            "PGLOADBALANCEHOSTS": "disable",
            "PGGSSDELEGATION": "0",
            "PGREQUIRESSL": "0",
        },
    ],
    ids=lambda value: "-".join(value),
)
async def test_a_variable_the_pool_reads_alike_serves_the_service_and_korva_db(
    cn_bouncer, migrated, variables, monkeypatch
) -> None:
    bouncer, user, password = cn_bouncer
    for name, value in variables.items():
        monkeypatch.setenv(name, value.format(ca=bouncer.ca_file, port=bouncer.port))
    url = asyncpg(bouncer.url(user, password, database_of(migrated), "?sslmode=require"))
    if "PGHOST" in variables:
        url = url.replace(f"@127.0.0.1:{bouncer.port}/", "@/")
    if "PGSSLMODE" in variables:
        url = url.replace("?sslmode=require", "")
    await service_and_command_log_in(url)
