"""AWS Secrets Manager through boto3 against moto's server mode; refusals through botocore's
Stubber on a real client, since moto neither denies access nor fails a forced delete."""

from __future__ import annotations

from collections.abc import Callable, Coroutine
from typing import Any

import boto3
import pytest
from botocore.stub import Stubber

from korva.cli import secrets
from korva.cli.secrets import (
    AWSSecretsManagerBackend,
    SecretAccessDeniedError,
    SecretManagerError,
    SecretNotFoundError,
)

pytestmark = pytest.mark.usefixtures("aws")


def _client() -> Any:
    return boto3.client("secretsmanager", region_name="us-east-1")


async def test_create_then_update(request: pytest.FixtureRequest) -> None:
    name = f"korva/{request.node.name}"
    first = await secrets.store_secret(
        url=f"aws-secretsmanager://{name}?region=us-east-1", value="v1", kms_key="alias/korva"
    )
    assert first.name == name and first.version and first.created_at is None
    assert _client().describe_secret(SecretId=name)["KmsKeyId"] == "alias/korva"

    second = await secrets.store_secret(
        url=f"aws-secretsmanager://{name}", value="v2 \n", kms_key="alias/other"
    )
    assert second.version and second.version != first.version
    assert await secrets.get_secret(f"aws-secretsmanager://{name}") == "v2 \n"
    # The existing secret keeps the key it was created with.
    assert _client().describe_secret(SecretId=name)["KmsKeyId"] == "alias/korva"


async def test_empty_kms_key_is_not_sent(request: pytest.FixtureRequest) -> None:
    name = request.node.name
    await AWSSecretsManagerBackend().store_secret(name, "v", "")
    assert "KmsKeyId" not in _client().describe_secret(SecretId=name)


async def test_binary_only_secret_is_a_failure_not_missing(request: pytest.FixtureRequest) -> None:
    name = request.node.name
    _client().create_secret(Name=name, SecretBinary=b"\x00\x01")
    with pytest.raises(SecretManagerError) as info:
        await AWSSecretsManagerBackend().get_secret(name)
    assert type(info.value) is SecretManagerError
    assert str(info.value).startswith("Failed to get secret from AWS: ")


async def test_missing_and_forced_delete(request: pytest.FixtureRequest) -> None:
    backend = AWSSecretsManagerBackend()
    name = request.node.name
    with pytest.raises(SecretNotFoundError) as info:
        await backend.get_secret(name)
    assert str(info.value) == f"Secret not found: {name}"

    await backend.store_secret(name, "v")
    assert await backend.delete_secret(name) is True
    with pytest.raises(SecretNotFoundError):
        await backend.get_secret(name)
    # Deleted without a recovery window: the name is free again at once.
    await backend.store_secret(name, "again")
    assert await backend.get_secret(name) == "again"


def _stubbed(
    backend: AWSSecretsManagerBackend,
    monkeypatch: pytest.MonkeyPatch,
    *errors: tuple[str, str, dict[str, Any]],
) -> Stubber:
    client = _client()
    stubber = Stubber(client)
    for method, code, params in errors:
        stubber.add_client_error(method, service_error_code=code, expected_params=params)
    stubber.activate()
    monkeypatch.setattr(backend, "_get_client", lambda: client)
    return stubber


@pytest.mark.parametrize(
    ("operation", "code", "expected", "message"),
    [
        ("get", "AccessDeniedException", SecretAccessDeniedError, "Access denied to secret: n"),
        ("get", "InternalServiceError", SecretManagerError, "Failed to get secret from AWS: "),
        ("delete", "ResourceNotFoundException", False, None),
        (
            "delete",
            "AccessDeniedException",
            SecretManagerError,
            "Failed to delete secret from AWS: ",
        ),
        ("store", "AccessDeniedException", SecretManagerError, "Failed to store secret in AWS: "),
    ],
)
async def test_refusals_by_error_code(
    operation: str, code: str, expected: Any, message: str | None, monkeypatch: pytest.MonkeyPatch
) -> None:
    backend = AWSSecretsManagerBackend()
    method, params = {
        "get": ("get_secret_value", {"SecretId": "n"}),
        "delete": ("delete_secret", {"SecretId": "n", "ForceDeleteWithoutRecovery": True}),
        "store": ("create_secret", {"Name": "n", "SecretString": "v"}),
    }[operation]
    stubber = _stubbed(backend, monkeypatch, (method, code, params))
    call: Callable[[], Coroutine[Any, Any, Any]] = {
        "get": lambda: backend.get_secret("n"),
        "delete": lambda: backend.delete_secret("n"),
        "store": lambda: backend.store_secret("n", "v"),
    }[operation]
    if expected is False:
        assert await call() is False
    else:
        with pytest.raises(SecretManagerError) as info:
            await call()
        assert type(info.value) is expected
        assert str(info.value).startswith(message)
        assert getattr(info.value.__cause__, "response", {})["Error"]["Code"] == code
    stubber.assert_no_pending_responses()


async def test_update_failure_after_exists_passes_through(monkeypatch: pytest.MonkeyPatch) -> None:
    backend = AWSSecretsManagerBackend()
    stubber = _stubbed(
        backend,
        monkeypatch,
        (
            "create_secret",
            "ResourceExistsException",
            {"Name": "n", "SecretString": "v", "KmsKeyId": "k"},
        ),
        ("put_secret_value", "AccessDeniedException", {"SecretId": "n", "SecretString": "v"}),
    )
    from botocore.exceptions import ClientError

    with pytest.raises(ClientError):
        await backend.store_secret("n", "v", "k")
    stubber.assert_no_pending_responses()
