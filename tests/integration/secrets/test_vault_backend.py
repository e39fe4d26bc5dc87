"""Vault KV version 2 through hvac against the stand-in, configured by VAULT_ADDR/VAULT_TOKEN."""

from __future__ import annotations

import os
from collections.abc import Callable, Coroutine
from typing import Any

import pytest
from support.standin_http import Reply, StandInServer

from korva.cli import secrets
from korva.cli.secrets import (
    SecretAccessDeniedError,
    SecretManagerError,
    SecretNotFoundError,
    VaultBackend,
)


async def test_store_read_delete_through_a_reference(vault: StandInServer) -> None:
    ref = "vault://app/db-url?mount_point=kv"
    first = await secrets.store_secret(url=ref, value="postgresql://u:p@h/db", kms_key="ignored")
    assert first.name == "app/db-url" and first.version == "1" and first.created_at
    assert (await secrets.store_secret(url=ref, value=" v2\n")).version == "2"
    assert await secrets.get_secret(ref) == " v2\n"
    assert await secrets.delete_secret(ref) is True
    assert await secrets.delete_secret(ref) is False
    with pytest.raises(SecretNotFoundError) as info:
        await secrets.get_secret(ref)
    assert str(info.value) == "Secret not found: app/db-url"

    # Every operation authenticates first; every request carries the token and the mount point.
    writes = vault.requests("POST", "/v1/kv/data/app/db-url")
    assert [w.json() for w in writes] == [
        {"options": {}, "data": {"key": "postgresql://u:p@h/db"}},
        {"options": {}, "data": {"key": " v2\n"}},
    ]
    ops = [(r.method, r.path) for r in vault.log if r.path != "/v1/auth/token/lookup-self"]
    assert ops == [
        ("POST", "/v1/kv/data/app/db-url"),
        ("POST", "/v1/kv/data/app/db-url"),
        ("GET", "/v1/kv/data/app/db-url"),
        ("DELETE", "/v1/kv/metadata/app/db-url"),
        ("DELETE", "/v1/kv/metadata/app/db-url"),
        ("GET", "/v1/kv/data/app/db-url"),
    ]
    assert len(vault.requests("GET", "/v1/auth/token/lookup-self")) == 6
    assert {r.headers["x-vault-token"] for r in vault.log} == {os.environ["VAULT_TOKEN"]}


async def test_default_mount_point(vault: StandInServer) -> None:
    await secrets.store_secret("vault://x", "v")
    assert vault.requests("POST", "/v1/secret/data/x")


@pytest.mark.parametrize("operation", ["store", "get", "delete"])
async def test_rejected_token_is_access_denied(
    operation: str, vault: StandInServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("VAULT_TOKEN", "s.wrong")
    backend = VaultBackend()
    call = {
        "store": lambda: backend.store_secret("n", "v"),
        "get": lambda: backend.get_secret("n"),
        "delete": lambda: backend.delete_secret("n"),
    }[operation]
    with pytest.raises(SecretAccessDeniedError) as info:
        await call()
    assert str(info.value) == "Vault authentication failed. Check VAULT_TOKEN."
    assert [r.path for r in vault.log] == ["/v1/auth/token/lookup-self"]


def test_settings_from_arguments_and_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("VAULT_ADDR", "http://env:8200")
    monkeypatch.setenv("VAULT_TOKEN", "env-token")
    b = VaultBackend()
    assert (b.url, b.token, b.mount_point) == ("http://env:8200", "env-token", "secret")
    b = VaultBackend(url="http://arg:8200", token="arg-token", mount_point="kv")
    assert (b.url, b.token, b.mount_point) == ("http://arg:8200", "arg-token", "kv")
    assert VaultBackend(url="").url == "http://env:8200"


async def test_no_address(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("VAULT_ADDR", raising=False)
    with pytest.raises(SecretManagerError) as info:
        await VaultBackend().get_secret("n")
    assert str(info.value) == "Vault URL not configured. Set VAULT_ADDR environment variable."


def _op(backend: VaultBackend, operation: str, name: str) -> Callable[[], Coroutine[Any, Any, Any]]:
    return {
        "store": lambda: backend.store_secret(name, "v"),
        "get": lambda: backend.get_secret(name),
        "delete": lambda: backend.delete_secret(name),
    }[operation]


@pytest.mark.parametrize(
    ("operation", "method", "reply", "outcome"),
    [
        # Vault's own refusal keeps the general mapping.
        (
            "get",
            "GET",
            Reply(403, {"errors": ["1 error occurred:\n\t* permission denied\n\n"]}),
            "Failed to get secret from Vault: ",
        ),
        (
            "delete",
            "DELETE",
            Reply(403, {"errors": ["permission denied"]}),
            "Failed to delete secret from Vault: ",
        ),
        (
            "store",
            "POST",
            Reply(403, {"errors": ["permission denied"]}),
            "Failed to store secret in Vault: ",
        ),
        ("store", "POST", Reply(200, {"data": {}}), "Failed to store secret in Vault: "),
        # A secret written by another tool, without the "key" field.
        (
            "get",
            "GET",
            Reply(200, {"data": {"data": {"password": "x"}, "metadata": {}}}),
            "Failed to get secret from Vault: ",
        ),
        # The text fallback on Vault's own words.
        (
            "get",
            "GET",
            Reply(500, {"errors": ["Secret NOT FOUND in backend"]}),
            SecretNotFoundError,
        ),
        ("delete", "DELETE", Reply(500, {"errors": ["upstream said 404"]}), False),
        # "404" in the secret path or port (quoted in the error text) is not "missing".
        (
            "delete",
            "DELETE",
            Reply(500, {"errors": ["internal error"]}),
            "Failed to delete secret from Vault: ",
        ),
        ("delete", "DELETE", Reply(drop=True), "Failed to delete secret from Vault: "),
        ("get", "GET", Reply(drop=True), "Failed to get secret from Vault: "),
    ],
)
async def test_failures(
    operation: str, method: str, reply: Reply, outcome: Any, vault: StandInServer
) -> None:
    name = "app/404-not-found-in-path"
    path = f"/v1/secret/{'metadata' if method == 'DELETE' else 'data'}/{name}"
    vault.script(method, path, reply)
    call = _op(VaultBackend(), operation, name)
    if outcome is False:
        assert await call() is False
    elif outcome is SecretNotFoundError:
        with pytest.raises(SecretNotFoundError):
            await call()
    else:
        with pytest.raises(SecretManagerError) as info:
            await call()
        assert type(info.value) is SecretManagerError
        assert str(info.value).startswith(outcome)
        assert info.value.__cause__ is not None
