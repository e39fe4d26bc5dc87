"""Fixtures of the command line tests: a clean environment in a development deployment, fresh
databases on the test server, AWS Secrets Manager on moto's server mode and a Vault stand-in."""

from __future__ import annotations

import logging
import socket
from collections.abc import Iterator

import pytest
from support.cli import CLI_ENV_NAMES
from support.native import private_database
from support.secret_standins import VAULT_TOKEN, VaultKV
from support.standin_http import StandInServer, serve


@pytest.fixture(autouse=True)
def cli_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    """No inherited command line settings; ENV=test unless a test says otherwise."""
    for name in CLI_ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ENV", "test")


@pytest.fixture(autouse=True)
def logger_levels() -> Iterator[None]:
    """The levels a `korva` run sets on the library's loggers end with the test: in-process
    runs would otherwise leave them to the tests that follow."""
    from korva.cli.main import _QUIET_LOGGERS

    loggers = [logging.getLogger(name) for name in ("", "korva", *_QUIET_LOGGERS)]
    levels = [logger.level for logger in loggers]
    yield
    for logger, level in zip(loggers, levels, strict=True):
        logger.setLevel(level)


@pytest.fixture
def fresh_db(pg_url: str) -> Iterator[str]:
    """The asyncpg URL of an empty database of this test's own."""
    with private_database(pg_url) as url:
        yield url


@pytest.fixture(scope="module")
def module_db(pg_url: str) -> Iterator[str]:
    """An empty database shared by the tests of one module."""
    with private_database(pg_url) as url:
        yield url


@pytest.fixture(scope="session")
def moto_url() -> Iterator[str]:
    from moto.server import ThreadedMotoServer

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    try:
        yield f"http://{host}:{port}"
    finally:
        server.stop()


@pytest.fixture
def aws_env(moto_url: str, tmp_path) -> dict[str, str]:
    """What boto3 needs to reach moto: the service endpoint, dummy credentials, and no shared
    configuration files of this machine."""
    return {
        "AWS_ENDPOINT_URL_SECRETS_MANAGER": moto_url,
        "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_CONFIG_FILE": str(tmp_path / "no-config"),
        "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "no-credentials"),
    }


@pytest.fixture
def aws(aws_env: dict[str, str], monkeypatch: pytest.MonkeyPatch) -> dict[str, str]:
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL"):
        monkeypatch.delenv(name, raising=False)
    for name, value in aws_env.items():
        monkeypatch.setenv(name, value)
    return aws_env


@pytest.fixture(scope="session")
def vault_server() -> Iterator[StandInServer]:
    yield from serve(VaultKV())


@pytest.fixture
def vault(vault_server: StandInServer, monkeypatch: pytest.MonkeyPatch) -> StandInServer:
    vault_server.reset()
    monkeypatch.setenv("VAULT_ADDR", vault_server.url)
    monkeypatch.setenv("VAULT_TOKEN", VAULT_TOKEN)
    return vault_server


@pytest.fixture
def closed_url() -> str:
    """An http URL on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"
