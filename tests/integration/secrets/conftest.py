"""Secret stores on loopback: moto's server mode for AWS, and stand-ins for Vault's KV v2 and
Google Secret Manager's REST interface written from what those services answer."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from support.secret_standins import VAULT_TOKEN, GoogleSecretManager, VaultKV
from support.standin_http import StandInServer, serve


@pytest.fixture(scope="session")
def vault_server() -> Iterator[StandInServer]:
    yield from serve(VaultKV())


@pytest.fixture
def vault(vault_server: StandInServer, monkeypatch: pytest.MonkeyPatch) -> StandInServer:
    vault_server.reset()
    monkeypatch.setenv("VAULT_ADDR", vault_server.url)
    monkeypatch.setenv("VAULT_TOKEN", VAULT_TOKEN)
    return vault_server


# ---------------------------------------------------------------------------------------------
# Google Cloud Secret Manager (REST, v1)


@pytest.fixture(scope="session")
def gcp_server() -> Iterator[StandInServer]:
    yield from serve(GoogleSecretManager())


@pytest.fixture
def gcp(gcp_server: StandInServer, monkeypatch: pytest.MonkeyPatch) -> StandInServer:
    """The official client on its REST transport, pointed at the stand-in with anonymous
    credentials, in place of the backend's default client."""
    from google.api_core.client_options import ClientOptions
    from google.auth.credentials import AnonymousCredentials
    from google.cloud import secretmanager

    from korva.cli.secrets import GCPSecretManagerBackend

    gcp_server.reset()

    def client(self: GCPSecretManagerBackend) -> secretmanager.SecretManagerServiceClient:
        return secretmanager.SecretManagerServiceClient(
            credentials=AnonymousCredentials(),
            transport="rest",
            client_options=ClientOptions(api_endpoint=gcp_server.url),
        )

    monkeypatch.setattr(GCPSecretManagerBackend, "_get_client", client)
    return gcp_server


# ---------------------------------------------------------------------------------------------
# AWS Secrets Manager on moto's server mode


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
def aws(moto_url: str, monkeypatch: pytest.MonkeyPatch, tmp_path) -> str:
    """boto3 reaches moto through the service's endpoint variable, with dummy credentials and no
    shared configuration files of this machine."""
    monkeypatch.setenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", moto_url)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "no-config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "no-credentials"))
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL"):
        monkeypatch.delenv(name, raising=False)
    return moto_url
