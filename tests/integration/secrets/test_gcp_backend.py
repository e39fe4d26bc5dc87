"""Google Cloud Secret Manager through the official client on its REST transport, against the
stand-in."""

from __future__ import annotations

import base64

import pytest
from support.secret_standins import gcp_error
from support.standin_http import Reply, StandInServer

from korva.cli import secrets
from korva.cli.secrets import (
    GCPSecretManagerBackend,
    SecretAccessDeniedError,
    SecretManagerError,
    SecretNotFoundError,
)

SECRET = "/v1/projects/p1/secrets/db-url"


async def test_store_read_delete_through_a_reference(gcp: StandInServer) -> None:
    ref = "gcp-secretmanager://p1/db-url"
    first = await secrets.store_secret(url=ref, value="pä\n", kms_key="ignored")
    assert (first.name, first.version, first.created_at) == ("db-url", "1", None)
    # The second store's create answers 409, which is ignored; the version is added all the same.
    assert (await secrets.store_secret(url=ref, value="v2")).version == "2"
    assert await secrets.get_secret(ref) == "v2"
    assert await secrets.delete_secret(ref) is True
    assert await secrets.delete_secret(ref) is False
    with pytest.raises(SecretNotFoundError) as info:
        await secrets.get_secret(ref)
    assert str(info.value) == "Secret not found: db-url"

    assert [(r.method, r.path) for r in gcp.log] == [
        ("POST", "/v1/projects/p1/secrets"),
        ("POST", f"{SECRET}:addVersion"),
        ("POST", "/v1/projects/p1/secrets"),
        ("POST", f"{SECRET}:addVersion"),
        ("GET", f"{SECRET}/versions/latest:access"),
        ("DELETE", SECRET),
        ("DELETE", SECRET),
        ("GET", f"{SECRET}/versions/latest:access"),
    ]
    create = gcp.log[0]
    assert create.query["secretId"] == ["db-url"]
    assert create.json() == {"replication": {"automatic": {}}}
    assert base64.b64decode(gcp.log[1].json()["payload"]["data"]) == "pä\n".encode()


async def test_store_when_create_is_refused(gcp: StandInServer) -> None:
    denied = gcp_error(403, "PERMISSION_DENIED", "Permission 'secretmanager.secrets.create' denied")
    gcp.script("POST", "/v1/projects/p1/secrets", denied)
    gcp.script("POST", f"{SECRET}:addVersion", gcp_error(403, "PERMISSION_DENIED", "denied"))
    with pytest.raises(SecretManagerError) as info:
        await GCPSecretManagerBackend("p1").store_secret("db-url", "v")
    assert type(info.value) is SecretManagerError
    assert str(info.value).startswith("Failed to store secret in GCP: 403")
    assert [r.path for r in gcp.log] == ["/v1/projects/p1/secrets", f"{SECRET}:addVersion"]


@pytest.mark.parametrize(
    ("operation", "reply", "outcome"),
    [
        (
            "get",
            gcp_error(403, "PERMISSION_DENIED", "Permission denied on resource"),
            SecretAccessDeniedError,
        ),
        ("get", gcp_error(500, "INTERNAL", "backend error"), SecretManagerError),
        (
            "get",
            Reply(
                200,
                {
                    "name": "x/versions/1",
                    "payload": {"data": base64.b64encode(b"\xff\xfe").decode()},
                },
            ),
            SecretManagerError,
        ),
        (
            "delete",
            gcp_error(403, "PERMISSION_DENIED", "Permission denied on resource"),
            SecretManagerError,
        ),
        ("delete", gcp_error(500, "INTERNAL", "backend error"), SecretManagerError),
        # The status words as fallback, case-sensitive, on the service's message.
        (
            "get",
            gcp_error(500, "INTERNAL", "upstream NOT_FOUND and PERMISSION_DENIED"),
            SecretNotFoundError,
        ),
        ("get", gcp_error(500, "INTERNAL", "upstream said not_found"), SecretManagerError),
        ("delete", gcp_error(500, "INTERNAL", "upstream NOT_FOUND"), False),
    ],
)
async def test_failures(operation: str, reply: Reply, outcome: object, gcp: StandInServer) -> None:
    backend = GCPSecretManagerBackend("p1")
    path = f"{SECRET}/versions/latest:access" if operation == "get" else SECRET
    gcp.script("GET" if operation == "get" else "DELETE", path, reply)
    call = backend.get_secret("db-url") if operation == "get" else backend.delete_secret("db-url")
    if outcome is False:
        assert await call is False
        return
    with pytest.raises(SecretManagerError) as info:
        await call
    assert type(info.value) is outcome
    prefix = {
        SecretAccessDeniedError: "Access denied to secret: db-url",
        SecretNotFoundError: "Secret not found: db-url",
        SecretManagerError: f"Failed to {operation} secret from GCP: ",
    }[outcome]  # type: ignore[index]
    assert str(info.value).startswith(prefix)
    assert info.value.__cause__ is not None


async def test_status_words_in_the_secret_name_do_not_classify(gcp: StandInServer) -> None:
    name = "X_NOT_FOUND"
    gcp.script(
        "DELETE", f"/v1/projects/p1/secrets/{name}", gcp_error(500, "INTERNAL", "backend error")
    )
    with pytest.raises(SecretManagerError, match="^Failed to delete secret from GCP: "):
        await GCPSecretManagerBackend("p1").delete_secret(name)
