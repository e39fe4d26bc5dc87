"""The backend contract, secret references and the module-level operations."""

from __future__ import annotations

import logging
import sys

import pytest

from korva.cli import secrets
from korva.cli.secrets import (
    AWSSecretsManagerBackend,
    FileBackend,
    GCPSecretManagerBackend,
    SecretAccessDeniedError,
    SecretManagerBackend,
    SecretManagerError,
    SecretMetadata,
    SecretNotFoundError,
    VaultBackend,
    parse_secret_url,
)


def test_error_classes_and_metadata() -> None:
    assert issubclass(SecretNotFoundError, SecretManagerError)
    assert issubclass(SecretAccessDeniedError, SecretManagerError)
    assert not issubclass(SecretAccessDeniedError, SecretNotFoundError)
    assert str(SecretNotFoundError("Secret not found: x")) == "Secret not found: x"
    assert SecretMetadata("n") == SecretMetadata(name="n", version=None, created_at=None)


def test_backend_needs_all_three_operations() -> None:
    class Partial(SecretManagerBackend):
        async def store_secret(self, name, value, kms_key=None):  # type: ignore[no-untyped-def]
            return SecretMetadata(name)

    class Whole(Partial):
        async def get_secret(self, name):  # type: ignore[no-untyped-def]
            return ""

        async def delete_secret(self, name):  # type: ignore[no-untyped-def]
            return False

    with pytest.raises(TypeError):
        Partial()  # type: ignore[abstract]
    Whole()


@pytest.mark.parametrize(
    ("url", "cls", "attr", "value", "name"),
    [
        (
            "aws-secretsmanager://secret-name?region=us-east-1",
            AWSSecretsManagerBackend,
            "region",
            "us-east-1",
            "secret-name",
        ),
        (
            "aws-secretsmanager://korva/db-url",
            AWSSecretsManagerBackend,
            "region",
            None,
            "korva/db-url",
        ),
        ("aws-secretsmanager://n?region=", AWSSecretsManagerBackend, "region", None, "n"),
        (
            "aws-secretsmanager://n?region=a&region=b&x=1",
            AWSSecretsManagerBackend,
            "region",
            "a",
            "n",
        ),
        ("aws-secretsmanager://", AWSSecretsManagerBackend, "region", None, ""),
        ("aws-secretsmanager:///abs", AWSSecretsManagerBackend, "region", None, "/abs"),
        ("vault://secret/path?mount_point=kv", VaultBackend, "mount_point", "kv", "secret/path"),
        ("vault://secret/path", VaultBackend, "mount_point", "secret", "secret/path"),
        ("vault://a/b?other=1", VaultBackend, "mount_point", "secret", "a/b"),
        (
            "gcp-secretmanager://project-id/secret-name",
            GCPSecretManagerBackend,
            "project_id",
            "project-id",
            "secret-name",
        ),
        ("gcp-secretmanager://p/a/b/c?x=1", GCPSecretManagerBackend, "project_id", "p", "a/b/c"),
        (
            "gcp-secretmanager://project-id/",
            GCPSecretManagerBackend,
            "project_id",
            "project-id",
            "",
        ),
        ("file:///path/to/secret", FileBackend, "allow_insecure", False, "/path/to/secret"),
        ("file://host/path/x", FileBackend, "allow_insecure", False, "/path/x"),
        ("VAULT://Team/DB", VaultBackend, "mount_point", "secret", "Team/DB"),
        ("vault://a/b%2Fc#frag", VaultBackend, "mount_point", "secret", "a/b%2Fc"),
    ],
)
def test_parse_table(url: str, cls: type, attr: str, value: object, name: str) -> None:
    backend, got = parse_secret_url(url)
    assert type(backend) is cls
    assert getattr(backend, attr) == value
    assert got == name


@pytest.mark.parametrize(
    ("url", "message"),
    [
        (
            "gcp-secretmanager://project-id",
            "Invalid GCP secret URL: gcp-secretmanager://project-id. "
            "Expected: gcp-secretmanager://project-id/secret-name",
        ),
        (
            "postgresql://u@h/db",
            "Unsupported secret URL scheme: postgresql. "
            "Supported: aws-secretsmanager://, vault://, gcp-secretmanager://, file://",
        ),
        (
            "/just/a/path",
            "Unsupported secret URL scheme: . "
            "Supported: aws-secretsmanager://, vault://, gcp-secretmanager://, file://",
        ),
    ],
)
async def test_bad_references_raise_value_error(url: str, message: str) -> None:
    with pytest.raises(ValueError) as info:
        parse_secret_url(url)
    assert str(info.value) == message
    # The module-level operations let it through unchanged, when the coroutine runs.
    pending = secrets.get_secret(url)
    with pytest.raises(ValueError, match="^" + message.split(":")[0]):
        await pending


@pytest.mark.parametrize("allow", [False, True])
def test_file_reference_warning(allow: bool, caplog: pytest.LogCaptureFixture) -> None:
    with caplog.at_level(logging.WARNING, logger="korva.cli.secrets"):
        backend, _ = parse_secret_url("file:///tmp/x", allow_insecure_file=allow)
    assert backend.allow_insecure is allow  # type: ignore[attr-defined]
    lines = [r.getMessage() for r in caplog.records]
    assert lines == ([] if allow else ["Using FileBackend - this is for DEVELOPMENT ONLY!"])


async def test_module_operations_pass_arguments_through(monkeypatch: pytest.MonkeyPatch) -> None:
    calls: list[tuple[object, ...]] = []

    class Recording(SecretManagerBackend):
        async def store_secret(self, *args):  # type: ignore[no-untyped-def]
            calls.append(("store", *args))
            return SecretMetadata(args[0], "7")

        async def get_secret(self, *args):  # type: ignore[no-untyped-def]
            calls.append(("get", *args))
            return "v"

        async def delete_secret(self, *args):  # type: ignore[no-untyped-def]
            calls.append(("delete", *args))
            return True

    def parse(url: str, allow_insecure_file: bool = False):  # type: ignore[no-untyped-def]
        calls.append(("parse", url, allow_insecure_file))
        return Recording(), "n"

    monkeypatch.setattr(secrets, "parse_secret_url", parse)
    meta = await secrets.store_secret(
        url="vault://n", value="v", kms_key="k", allow_insecure_file=True
    )
    assert meta == SecretMetadata("n", "7")
    assert await secrets.get_secret("vault://n") == "v"
    assert await secrets.delete_secret("vault://n") is True
    assert calls == [
        ("parse", "vault://n", True),
        ("store", "n", "v", "k"),
        ("parse", "vault://n", False),
        ("get", "n"),
        ("parse", "vault://n", False),
        ("delete", "n"),
    ]


@pytest.mark.parametrize(
    ("module", "backend", "message"),
    [
        (
            "boto3",
            AWSSecretsManagerBackend(),
            "boto3 is required for AWS Secrets Manager. Install with: pip install boto3",
        ),
        (
            "hvac",
            VaultBackend(),
            "hvac is required for HashiCorp Vault. Install with: pip install hvac",
        ),
        (
            "google.cloud.secretmanager",
            GCPSecretManagerBackend("p"),
            "google-cloud-secret-manager is required for GCP. Install with: pip install google-cloud-secret-manager",
        ),
    ],
)
@pytest.mark.parametrize("operation", ["store", "get", "delete"])
async def test_missing_client_library(
    module: str,
    backend: SecretManagerBackend,
    message: str,
    operation: str,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    # Constructed above without touching the library; the operation reports it missing (for
    # Vault before the missing address, which is unset here).
    monkeypatch.delenv("VAULT_ADDR", raising=False)
    monkeypatch.setitem(sys.modules, module, None)
    if module.startswith("google.cloud."):
        import google.cloud

        monkeypatch.delattr(google.cloud, "secretmanager", raising=False)
    call = {
        "store": lambda: backend.store_secret("n", "v"),
        "get": lambda: backend.get_secret("n"),
        "delete": lambda: backend.delete_secret("n"),
    }[operation]
    with pytest.raises(SecretManagerError) as info:
        await call()
    assert type(info.value) is SecretManagerError
    assert str(info.value) == message
    assert isinstance(info.value.__cause__, ImportError)
