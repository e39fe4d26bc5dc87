"""bootstrap, list-keys, rotate and revoke against a real database, with file destinations in a
temporary directory and one AWS destination on moto's server. Every run is checked for the plain
key, read back from the store, in both streams."""

from __future__ import annotations

import asyncio
import os
import re
import stat
import sys
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

import boto3
import pytest
from support.cli import korva, streams
from support.native import native_config
from support.pg_proxy import pg_proxy
from support.standin_http import Reply

from korva.cli.secrets import SecretMetadata
from korva.core.crypto_config import CryptoConfig, EncryptionAlgorithm
from korva.core.types.api_key import ApiKeyTier, KeyStorageMode
from korva.providers.native import NativeApiKeyProvider
from korva.providers.native.config import NativeConfig
from korva.providers.native.crypto import VersionedFernet

UNREACHABLE = "postgresql+asyncpg://nobody@127.0.0.1:1/none"


def _validates(db_url: str, plain_key: str) -> str | None:
    """The tier of the key that `plain_key` opens, or None (the commands run their own event
    loops, so the tests are plain functions too)."""

    async def check() -> str | None:
        provider = NativeApiKeyProvider(native_config(db_url))
        try:
            identity = await provider.validate_api_key(plain_key)
            return None if identity is None else identity.tier.value
        finally:
            await provider.close()

    return asyncio.run(check())


def _key_id(stdout: str) -> str:
    return next(line.split()[-1] for line in stdout.splitlines() if line.startswith("Key ID:"))


def test_key_lifecycle_with_file_destinations(fresh_db: str, tmp_path: Path) -> None:
    first = tmp_path / "keys" / "platform.key"
    result = korva(
        ["bootstrap", "--database-url", fresh_db, "--output-secret", f"file://{first}"],
        input="y\n",
    )
    assert result.exit_code == 0, result.stderr
    plain = first.read_text()
    assert stat.S_IMODE(os.stat(first).st_mode) == 0o600
    assert plain not in streams(result)
    assert "PLATFORM tier API key created successfully!" in result.stdout
    assert "Scopes:      keys:create, org:admin" in result.stdout
    assert "Secret version:   1" in result.stdout
    assert _validates(fresh_db, plain) == "platform"
    key_id = _key_id(result.stdout)

    again = korva(
        ["bootstrap", "--database-url", fresh_db, "--output-secret", f"file://{first}"],
        input="y\n",
    )
    assert again.exit_code == 0
    assert "PLATFORM key already exists (idempotent - no action needed)." in again.stderr
    assert f"  - {key_id}: Platform Bootstrap Key (created: " in again.stderr
    assert "Creating" not in again.stdout and first.read_text() == plain

    forced = korva(
        ["bootstrap", "--database-url", fresh_db, "--output-secret", "vault://kv/x", "--force"]
    )
    assert forced.exit_code == 1
    assert forced.stderr == (
        "ERROR: Failed to create API key: Cannot create bootstrap key: 1 PLATFORM key(s) "
        "already exist. Use rotate_api_key() to rotate an existing key.\n"
    )

    listed = korva(["list-keys", "--database-url", fresh_db])
    assert listed.exit_code == 0
    assert listed.stdout.splitlines()[:7] == [
        "Found 1 API key(s):",
        "",
        f"  {key_id}",
        "    Name:    Platform Bootstrap Key",
        "    Tier:    platform",
        "    Status:  active",
        "    Scopes:  keys:create, org:admin",
    ]
    assert korva(["list-keys", "--database-url", fresh_db, "--tier", "personal"]).stdout == (
        "No API keys found.\n"
    )
    assert korva(["list-keys", "--database-url", fresh_db, "--tier", "PERSONAL"]).exit_code == 2
    for command in (["rotate", "--output-secret", "vault://kv/x"], ["revoke", "--confirm"]):
        unknown = korva([*command, "--database-url", fresh_db, "--key-id", "no-such-key"])
        assert (unknown.exit_code, unknown.stderr) == (1, "ERROR: Key not found: no-such-key\n")

    second = tmp_path / "rotated.key"
    rotated = korva(
        ["rotate", "--database-url", fresh_db, "--key-id", key_id]
        + ["--output-secret", f"file://{second}"]
    )
    assert rotated.exit_code == 0, rotated.stderr
    new_plain = second.read_text()
    assert new_plain != plain
    assert plain not in streams(rotated) and new_plain not in streams(rotated)
    assert rotated.stdout.splitlines()[0] == "Rotating key: Platform Bootstrap Key (platform)"
    assert f"  Key ID:         {key_id}" in rotated.stdout
    assert _validates(fresh_db, plain) is None
    assert _validates(fresh_db, new_plain) == "platform"

    declined = korva(["revoke", "--database-url", fresh_db, "--key-id", key_id], input="\n")
    assert declined.exit_code == 0
    assert f"  ID:   {key_id}" in declined.stdout and declined.stdout.endswith("Aborted.\n")
    assert _validates(fresh_db, new_plain) == "platform"

    revoked = korva(["revoke", "--database-url", fresh_db, "--key-id", key_id], input="y\n")
    assert revoked.exit_code == 0 and "Key revoked successfully." in revoked.stdout
    assert _validates(fresh_db, new_plain) is None

    assert korva(["list-keys", "--database-url", fresh_db]).stdout == "No API keys found.\n"
    with_revoked = korva(["list-keys", "--database-url", fresh_db, "--include-revoked"])
    assert "    Status:  REVOKED" in with_revoked.stdout

    twice = korva(["revoke", "--database-url", fresh_db, "--key-id", key_id, "--confirm"])
    assert twice.exit_code == 1 and twice.stderr == "ERROR: Failed to revoke key.\n"
    dead = korva(
        ["rotate", "--database-url", fresh_db, "--key-id", key_id]
        + ["--output-secret", f"file://{tmp_path / 'never.key'}"]
    )
    assert dead.exit_code == 1
    assert dead.stderr == f"ERROR: Failed to rotate key: Cannot rotate revoked API key: {key_id}\n"
    assert not (tmp_path / "never.key").exists()

    # Only revoked platform keys: a new bootstrap goes ahead.
    third = tmp_path / "third.key"
    fresh = korva(
        ["bootstrap", "--database-url", fresh_db, "--output-secret", f"file://{third}"]
        + ["--scopes", " keys:create, ,org:admin,"],
        env={"KORVA_ALLOW_INSECURE_FILE_SECRET": "true"},
    )
    assert fresh.exit_code == 0, fresh.stderr
    assert fresh.stderr.startswith("WARNING: storing the key via file://")
    assert third.read_text() not in streams(fresh)


def test_rotate_ends_every_older_value(fresh_db: str, tmp_path: Path) -> None:
    """`korva rotate` has no grace period: the rotation made because a value leaked also ends
    the value an earlier rotation left in grace."""

    async def issue_and_rotate_with_grace() -> tuple[str, str, str]:
        provider = NativeApiKeyProvider(native_config(fresh_db))
        try:
            key, first = await provider.create_api_key("service", ApiKeyTier.PLATFORM)
            _, second = await provider.rotate_api_key(key.id, grace_period_seconds=3600)
            return key.id, first, second
        finally:
            await provider.close()

    key_id, first, second = asyncio.run(issue_and_rotate_with_grace())
    assert _validates(fresh_db, first) == _validates(fresh_db, second) == "platform"
    stored = tmp_path / "rotated.key"
    rotated = korva(
        ["rotate", "--database-url", fresh_db, "--key-id", key_id]
        + ["--output-secret", f"file://{stored}"]
    )
    assert rotated.exit_code == 0, rotated.stderr
    assert _validates(fresh_db, first) is None
    assert _validates(fresh_db, second) is None
    assert _validates(fresh_db, stored.read_text()) == "platform"


# -- keys stored ENCRYPTED --------------------------------------------------------------------

FERNET_1, FERNET_2 = VersionedFernet.generate_key(), VersionedFernet.generate_key()


def _service_config(db_url: str, service: str) -> NativeConfig:
    """A service's settings: its one Fernet key (NativeConfig's encryption_key, as the README
    sets it up), or versioned AES-256-GCM keys whose active version is 2."""
    if service == "encryption_key":
        return native_config(
            db_url, encryption_key=FERNET_1, crypto_config=CryptoConfig(bcrypt_rounds=4)
        )
    return native_config(
        db_url,
        crypto_config=CryptoConfig(
            bcrypt_rounds=4,
            encryption_keys={1: FERNET_1, 2: FERNET_2},
            encryption_algorithm=EncryptionAlgorithm.AES_256_GCM,
            active_encryption_key_version=2,
        ),
    )


def _in_service[T](db_url: str, service: str, work: Callable[[Any], Awaitable[T]]) -> T:
    """`work(provider)` on the API key store of a service with those settings."""

    async def run() -> T:
        provider = NativeApiKeyProvider(_service_config(db_url, service))
        try:
            await provider.initialize()
            return await work(provider)
        finally:
            await provider.close()

    return asyncio.run(run())


def _encrypted_key(db_url: str, service: str) -> tuple[str, str]:
    """An ENCRYPTED platform key the service issued: its id and plain value."""

    async def issue(provider: Any) -> tuple[str, str]:
        key, plain = await provider.create_api_key(
            "retrievable", ApiKeyTier.PLATFORM, storage_mode=KeyStorageMode.ENCRYPTED
        )
        return key.id, plain

    return _in_service(db_url, service, issue)


def _state(db_url: str, service: str, key_id: str, *values: str) -> list[Any]:
    """What the service retrieves of the key, and whether each value opens it."""

    async def read(provider: Any) -> list[Any]:
        opens = [await provider.validate_api_key(value) is not None for value in values]
        return [await provider.retrieve_api_key_secret(key_id), *opens]

    return _in_service(db_url, service, read)


def _given_in_environment(tmp_path: Path) -> tuple[list[str], dict[str, str]]:
    return [], {"KORVA_ENCRYPTION_KEY": FERNET_1}


def _given_as_option(tmp_path: Path) -> tuple[list[str], dict[str, str]]:
    return ["--encryption-key", FERNET_1], {}


def _given_in_a_secret(tmp_path: Path) -> tuple[list[str], dict[str, str]]:
    secret = tmp_path / "encryption-keys"
    secret.write_text(f"1:{FERNET_1},2:{FERNET_2}\n")
    env = {
        "KORVA_ENCRYPTION_KEY_SECRET": f"file://{secret}",
        "KORVA_CRYPTO_ENCRYPTION_ALGORITHM": "aes-256-gcm",
    }
    return ["--active-key-version", "2"], env


@pytest.mark.parametrize(
    ("service", "given"),
    [
        ("encryption_key", _given_in_environment),
        ("encryption_key", _given_as_option),
        ("versioned keys", _given_in_a_secret),
    ],
)
def test_rotate_an_encrypted_key(
    service: str,
    given: Callable[[Path], tuple[list[str], dict[str, str]]],
    fresh_db: str,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    key_id, old = _encrypted_key(fresh_db, service)
    options, env = given(tmp_path)
    target = tmp_path / "rotated.key"
    from korva.cli import secrets

    served_while_storing: list[bool] = []

    async def store_and_look(**kwargs: Any) -> SecretMetadata:
        # The old value is still served while the new one is being stored.
        provider = NativeApiKeyProvider(_service_config(fresh_db, service))
        try:
            served_while_storing.append(await provider.validate_api_key(old) is not None)
        finally:
            await provider.close()
        return await secrets.store_secret(**kwargs)

    monkeypatch.setattr("korva.cli._rotate.store_secret", store_and_look)
    rotated = korva(
        ["rotate", "--database-url", fresh_db, "--key-id", key_id]
        + ["--output-secret", f"file://{target}", *options],
        env=env,
    )

    assert rotated.exit_code == 0, rotated.stderr
    new = target.read_text()
    assert served_while_storing == [True]
    # The service reads the new value back; only the new value opens the key, at once.
    assert _state(fresh_db, service, key_id, old, new) == [new, False, True]
    for secret in (FERNET_1, FERNET_2, old, new):
        assert secret not in streams(rotated)
    if service == "versioned keys":
        assert rotated.stdout.startswith(
            f"Fetching encryption key from: {env['KORVA_ENCRYPTION_KEY_SECRET']}\n"
        )
        stored = asyncio.run(_stored_ciphertext(fresh_db, key_id))
        assert stored.startswith("v2:")  # the active version


async def _stored_ciphertext(db_url: str, key_id: str) -> str:
    from sqlalchemy import text
    from sqlalchemy.ext.asyncio import create_async_engine

    engine = create_async_engine(db_url)
    try:
        async with engine.connect() as conn:
            found = await conn.execute(
                text("SELECT key_encrypted FROM korva.api_keys WHERE id = :i"), {"i": key_id}
            )
            return str(found.scalar_one())
    finally:
        await engine.dispose()


_NOT_ROTATED = "The key was not rotated and still works."
_CANNOT_READ = "ERROR: The encryption key given cannot read the value key {key} stores now: "


@pytest.mark.parametrize(
    ("options", "error"),
    [
        pytest.param(
            [],
            "ERROR: Key {key} is stored ENCRYPTED: its new value is encrypted with the service's "
            "encryption key. Give it in KORVA_ENCRYPTION_KEY, or in a secret manager with "
            f"--encryption-key-secret. {_NOT_ROTATED}",
            id="no key",
        ),
        pytest.param(["--encryption-key", FERNET_2], _CANNOT_READ, id="another key"),
        pytest.param(
            ["--encryption-key", FERNET_1, "--encryption-algorithm", "aes-256-gcm"],
            _CANNOT_READ,
            id="another algorithm",
        ),
        pytest.param(
            ["--encryption-key", FERNET_1[:-4]],
            "ERROR: Invalid encryption key: Invalid Fernet key for version 1: ",
            id="a malformed key",
        ),
        pytest.param(
            ["--encryption-key", f"1:{FERNET_1},{FERNET_2}"],
            "ERROR: Invalid encryption key: encryption_keys: Encryption key entry 2 is not of the "
            f"form 'version:key'. {_NOT_ROTATED}",
            id="a version missing",
        ),
        pytest.param(
            ["--encryption-key", FERNET_1, "--active-key-version", "2"],
            "ERROR: Invalid encryption key: active_version 2 not found in keys. Available "
            f"versions: [1]. {_NOT_ROTATED}",
            id="no key of the active version",
        ),
        pytest.param(
            ["--encryption-key-secret", "file:///nonexistent/encryption-key"],
            "ERROR: Failed to fetch encryption key from secret: Secret file not found: ",
            id="no such secret",
        ),
    ],
)
def test_rotate_refuses_an_encrypted_key_without_the_service_key(
    options: list[str], error: str, fresh_db: str, tmp_path: Path
) -> None:
    key_id, old = _encrypted_key(fresh_db, "encryption_key")
    target = tmp_path / "never.key"
    result = korva(
        ["rotate", "--database-url", fresh_db, "--key-id", key_id]
        + ["--output-secret", f"file://{target}", *options]
    )
    assert result.exit_code == 1
    errors = [line for line in result.stderr.splitlines() if line.startswith("ERROR: ")]
    assert len(errors) == 1 and errors[0].startswith(error.format(key=key_id)), result.stderr
    assert "Rotating key:" not in result.stdout and not target.exists()
    for secret in (FERNET_1, FERNET_2, FERNET_1[:-4], old):
        assert secret not in streams(result)
    assert _state(fresh_db, "encryption_key", key_id, old) == [old, True]


def test_rotate_help_says_what_a_rotation_ends_and_how_it_takes_the_key() -> None:
    shown = " ".join(korva(["rotate", "--help"]).stdout.split())
    assert "There is no grace period. Once the rotation commits, only the new value is " in shown
    assert "a value an earlier rotation left in grace, are refused from then on." in shown
    assert "[env var: KORVA_ENCRYPTION_KEY]" in shown
    assert "Given as an option it shows in the process list of the machine" in shown


def test_bootstrap_and_rotate_into_aws(fresh_db: str, aws: dict[str, str]) -> None:
    client = boto3.client("secretsmanager", region_name="us-east-1")
    reference = "aws-secretsmanager://korva/platform-key?region=us-east-1"
    result = korva(["bootstrap", "--database-url", fresh_db, "--output-secret", reference])
    assert result.exit_code == 0, result.stderr
    stored = client.get_secret_value(SecretId="korva/platform-key")
    plain = stored["SecretString"]
    assert f"Secret version:   {stored['VersionId']}" in result.stdout
    assert plain not in streams(result)
    assert _validates(fresh_db, plain) == "platform"

    rotated = korva(
        ["rotate", "--database-url", fresh_db, "--key-id", _key_id(result.stdout)]
        + ["--output-secret", reference]
    )
    assert rotated.exit_code == 0, rotated.stderr
    new_plain = client.get_secret_value(SecretId="korva/platform-key")["SecretString"]
    assert new_plain != plain and new_plain not in streams(rotated)
    assert _validates(fresh_db, new_plain) == "platform"


@pytest.mark.parametrize("command", ["bootstrap", "rotate"])
def test_malformed_destination_is_refused_before_any_key_changes(
    command: str, fresh_db: str, tmp_path: Path
) -> None:
    first = tmp_path / "platform.key"
    made = korva(
        ["bootstrap", "--database-url", fresh_db, "--output-secret", f"file://{first}"]
        + ["--allow-insecure-file-secret"]
    )
    plain, key_id = first.read_text(), _key_id(made.stdout)

    args = [command, "--database-url", fresh_db, "--output-secret", "gcp-secretmanager://project"]
    args += ["--force"] if command == "bootstrap" else ["--key-id", key_id]
    result = korva(args)

    assert result.exit_code == 1
    assert result.stderr == (
        "ERROR: Invalid --output-secret: Invalid GCP secret URL: gcp-secretmanager://project. "
        "Expected: gcp-secretmanager://project-id/secret-name\n"
    )
    assert result.stdout == ""
    assert _validates(fresh_db, plain) == "platform"
    listed = korva(["list-keys", "--database-url", fresh_db, "--include-revoked"])
    assert listed.stdout.startswith("Found 1 API key(s):")


class _StoreBroke(RuntimeError):
    pass


@pytest.mark.parametrize("failure", ["file guard", "other error"])
def test_bootstrap_revokes_the_key_when_storing_fails(
    failure: str, fresh_db: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    target = tmp_path / "platform.key"
    if failure == "file guard":
        monkeypatch.setenv("ENV", "production")
    else:

        async def broken_store(**kwargs: object) -> None:
            raise _StoreBroke(f"store down (value {kwargs['value']})")

        monkeypatch.setattr("korva.cli._bootstrap.store_secret", broken_store)

    result = korva(
        ["bootstrap", "--database-url", fresh_db, "--output-secret", f"file://{target}"],
        input="y\n",
    )

    assert result.exit_code == 1
    errors = result.stderr.splitlines()
    assert errors[-2].startswith("ERROR: Failed to store in secret manager: ")
    assert errors[-1] == "Rolling back API key creation..."
    if failure == "file guard":
        assert "FileBackend is not allowed in 'production' environment" in errors[-2]
    else:
        assert errors[-2].endswith("store down (value ***)")
    assert not target.exists()
    monkeypatch.setenv("ENV", "test")
    listed = korva(["list-keys", "--database-url", fresh_db, "--include-revoked"])
    assert "    Status:  REVOKED" in listed.stdout and "active" not in listed.stdout


def _platform_key(db_url: str, tmp_path: Path) -> tuple[str, str]:
    """A bootstrapped platform key: its plain value and its id."""
    target = tmp_path / "platform.key"
    made = korva(
        ["bootstrap", "--database-url", db_url, "--output-secret", f"file://{target}"]
        + ["--allow-insecure-file-secret"]
    )
    assert made.exit_code == 0, made.stderr
    return target.read_text(), _key_id(made.stdout)


def _no_vault(mp: pytest.MonkeyPatch, **_: object) -> str:
    mp.delenv("VAULT_ADDR", raising=False)
    return "vault://secret/korva/pk"


def _no_hvac(mp: pytest.MonkeyPatch, request: pytest.FixtureRequest, **_: object) -> str:
    request.getfixturevalue("vault")
    mp.setitem(sys.modules, "hvac", None)
    return "vault://secret/korva/pk"


def _vault_unreachable(mp: pytest.MonkeyPatch, closed_url: str, **_: object) -> str:
    mp.setenv("VAULT_ADDR", closed_url)
    mp.setenv("VAULT_TOKEN", "s.any")
    return "vault://secret/korva/pk"


def _vault_refuses_writes(request: pytest.FixtureRequest, **_: object) -> str:
    vault = request.getfixturevalue("vault")
    vault.script(
        "POST", "/v1/secret/data/secret/korva/pk", Reply(500, {"errors": ["storage down"]})
    )
    return "vault://secret/korva/pk"


def _aws_without_credentials(
    mp: pytest.MonkeyPatch, request: pytest.FixtureRequest, **_: object
) -> str:
    request.getfixturevalue("aws")
    # boto3's default session keeps the credentials it found in an earlier test.
    mp.setattr(boto3, "DEFAULT_SESSION", None)
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        mp.delenv(name)
    mp.setenv("AWS_EC2_METADATA_DISABLED", "true")
    return "aws-secretsmanager://korva/pk"


def _aws_unreachable(
    mp: pytest.MonkeyPatch, request: pytest.FixtureRequest, closed_url: str, **_: object
) -> str:
    request.getfixturevalue("aws")
    mp.setattr(boto3, "DEFAULT_SESSION", None)
    mp.setenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", closed_url)
    mp.setenv("AWS_MAX_ATTEMPTS", "1")
    return "aws-secretsmanager://korva/pk"


def _gcp_without_credentials(mp: pytest.MonkeyPatch, tmp_path: Path, **_: object) -> str:
    mp.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(tmp_path / "no-credentials.json"))
    return "gcp-secretmanager://proj/pk"


def _file_outside_development(mp: pytest.MonkeyPatch, tmp_path: Path, **_: object) -> str:
    mp.setenv("ENV", "production")
    return f"file://{tmp_path / 'new.key'}"


def _file_under_a_file(tmp_path: Path, **_: object) -> str:
    (tmp_path / "plain-file").write_text("")
    return f"file://{tmp_path / 'plain-file' / 'new.key'}"


def _store_breaks(mp: pytest.MonkeyPatch, tmp_path: Path, **_: object) -> str:
    async def broken_store(**kwargs: object) -> None:
        raise _StoreBroke(f"store down (value {kwargs['value']})")

    mp.setattr("korva.cli._rotate.store_secret", broken_store)
    return f"file://{tmp_path / 'new.key'}"


# Destinations refused before the key changes, and stores that fail while the rotation is open.
_REFUSED = "Cannot store the new key in "
_FAILED = "Failed to store in secret manager: "


@pytest.mark.parametrize(
    ("destination", "error"),
    [
        (_no_vault, _REFUSED + "vault://secret/korva/pk: Vault URL not configured."),
        (_no_hvac, _REFUSED + "vault://secret/korva/pk: hvac is required for HashiCorp Vault."),
        (_vault_unreachable, _REFUSED + "vault://secret/korva/pk: HTTPConnectionPool("),
        (_vault_refuses_writes, _FAILED + "Failed to store secret in Vault: "),
        (_aws_without_credentials, _FAILED + "Failed to store secret in AWS: Unable to locate"),
        (_aws_unreachable, _FAILED + "Failed to store secret in AWS: Could not connect"),
        (_gcp_without_credentials, _REFUSED + "gcp-secretmanager://proj/pk: "),
        (_file_outside_development, _REFUSED + "file://"),
        (_file_under_a_file, _FAILED + "Failed to store secret to file: "),
        (_store_breaks, _FAILED + "store down (value ***)."),
    ],
)
def test_rotate_into_an_unusable_destination_keeps_the_old_key(
    destination: Callable[..., str],
    error: str,
    fresh_db: str,
    tmp_path: Path,
    closed_url: str,
    monkeypatch: pytest.MonkeyPatch,
    request: pytest.FixtureRequest,
) -> None:
    plain, key_id = _platform_key(fresh_db, tmp_path)
    reference = destination(
        mp=monkeypatch, request=request, tmp_path=tmp_path, closed_url=closed_url
    )

    result = korva(
        ["rotate", "--database-url", fresh_db, "--key-id", key_id, "--output-secret", reference]
    )

    assert result.exit_code == 1 and isinstance(result.exception, SystemExit)
    errors = [line for line in result.stderr.splitlines() if line.startswith("ERROR: ")]
    assert len(errors) == 1 and errors[0].startswith("ERROR: " + error), result.stderr
    lines = result.stderr.splitlines()
    if error.startswith(_FAILED):
        # The store failed inside the rotation, which was rolled back.
        assert lines[-1] == "The rotation was rolled back: the key keeps its old value."
    else:
        assert lines == errors and errors[0].endswith("The key was not rotated and still works.")
        assert "Rotating key:" not in result.stdout
    assert plain not in streams(result)
    monkeypatch.setenv("ENV", "test")
    assert _validates(fresh_db, plain) == "platform"


def test_a_failed_commit_after_the_store_is_reported(
    fresh_db: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    plain, key_id = _platform_key(fresh_db, tmp_path)
    target = tmp_path / "new.key"

    async def store_then_lose_the_database(**kwargs: object) -> SecretMetadata:
        Path(target).write_text(str(kwargs["value"]))
        raise_on_commit.append(True)
        return SecretMetadata(name=str(target), version="1")

    raise_on_commit: list[bool] = []
    from sqlalchemy.ext.asyncio import AsyncSession

    real_commit = AsyncSession.commit

    async def commit(self: AsyncSession) -> None:
        if raise_on_commit:
            raise ConnectionResetError("connection lost")
        await real_commit(self)

    monkeypatch.setattr("korva.cli._rotate.store_secret", store_then_lose_the_database)
    monkeypatch.setattr(AsyncSession, "commit", commit)
    result = korva(
        ["rotate", "--database-url", fresh_db, "--key-id", key_id]
        + ["--output-secret", f"file://{target}"]
    )
    raise_on_commit.clear()

    assert result.exit_code == 1
    # A database lost at the commit is the key store's outage, korva's error.
    assert result.stderr.splitlines()[-1] == (
        f"ERROR: The new key was stored in file://{target}, but the rotation could not be "
        "committed: API key store unavailable. The old key still works and the stored value "
        "does not; run 'korva rotate' again."
    )
    assert target.read_text() not in streams(result)
    assert _validates(fresh_db, plain) == "platform"
    assert _validates(fresh_db, target.read_text()) is None


def test_a_rotation_whose_commit_answer_is_lost_may_have_been_applied(
    fresh_db: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    plain, key_id = _platform_key(fresh_db, tmp_path)
    target = tmp_path / "new.key"
    with pg_proxy(fresh_db) as proxy:

        async def store_then_lose_the_commits_answer(**kwargs: object) -> SecretMetadata:
            target.write_text(str(kwargs["value"]))
            # The next statement is the rotation's COMMIT: the server applies it, and its
            # answer never comes.
            proxy.lose_answer("COMMIT", then_down=True)
            return SecretMetadata(name=str(target), version="1")

        monkeypatch.setattr("korva.cli._rotate.store_secret", store_then_lose_the_commits_answer)
        result = korva(
            ["rotate", "--database-url", proxy.url, "--key-id", key_id]
            + ["--output-secret", f"file://{target}"]
        )
        assert proxy.lost_answers == 1

    assert result.exit_code == 1
    assert result.stderr.splitlines()[-1] == (
        f"ERROR: The new key was stored in file://{target}, but the answer to the rotation's "
        "commit was lost: API key store unavailable. The rotation may have been applied. To "
        f"find out, validate the value stored in file://{target} (a request to the service with "
        "it): if it is accepted, the rotation was applied and the old key no longer works; if it "
        "is refused, the old key still works. Running 'korva rotate' again gives the key a new "
        "value either way."
    )
    assert target.read_text() not in streams(result)
    # What the message tells to check answers: here the server had committed.
    assert _validates(fresh_db, target.read_text()) == "platform"
    assert _validates(fresh_db, plain) is None


def test_a_bootstrap_whose_commit_answer_is_lost_may_have_created_the_key(
    fresh_db: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    target = tmp_path / "platform.key"
    real_hash = NativeApiKeyProvider._hash_api_key
    with pg_proxy(fresh_db) as proxy:

        def hash_then_lose_the_commits_answer(self: Any, plain_key: str) -> str:
            # Made before the creation's transaction, whose COMMIT is the next one sent.
            proxy.lose_answer("COMMIT", then_down=True)
            return real_hash(self, plain_key)

        monkeypatch.setattr(
            NativeApiKeyProvider, "_hash_api_key", hash_then_lose_the_commits_answer
        )
        result = korva(
            ["bootstrap", "--database-url", proxy.url, "--output-secret", f"file://{target}"]
            + ["--allow-insecure-file-secret"]
        )
        assert proxy.lost_answers == 1
    monkeypatch.undo()

    assert result.exit_code == 1
    assert result.stderr.splitlines()[-1] == (
        "ERROR: The answer to the key's creation was lost: API key store unavailable. The key "
        "may have been created all the same, and its value was stored nowhere. To find out, run "
        "'korva list-keys --tier platform' once the database answers: a key named 'Platform "
        "Bootstrap Key' created now is that one; revoke it ('korva revoke --key-id ...') and run "
        "'korva bootstrap' again."
    )
    assert not target.exists()
    # The check the message gives finds the key the server committed.
    listed = korva(["list-keys", "--database-url", fresh_db, "--tier", "platform"])
    assert listed.exit_code == 0 and "Found 1 API key(s):" in listed.stdout
    assert "Name:    Platform Bootstrap Key" in listed.stdout


@pytest.mark.parametrize(
    ("args", "stdin", "stderr"),
    [
        (
            ["bootstrap", "--output-secret", "/tmp/plain.key"],
            None,
            "ERROR: --output-secret must be a secret manager URL\n\nSupported schemes:\n",
        ),
        (
            ["bootstrap", "--output-secret", "FILE:///tmp/plain.key"],
            None,
            "ERROR: --output-secret must be a secret manager URL\n",
        ),
        (
            ["bootstrap", "--output-secret", "file:///tmp/plain.key"],
            "n\n",
            "WARNING: Using file:// backend stores secrets in plain text!\n"
            "This should ONLY be used for local development.\n",
        ),
        (
            ["rotate", "--key-id", "k1", "--output-secret", "platform-key"],
            None,
            "ERROR: --output-secret must be a secret manager URL\n",
        ),
    ],
)
def test_destination_refusals_touch_no_database(
    args: list[str], stdin: str | None, stderr: str
) -> None:
    result = korva([*args, "--database-url", UNREACHABLE], input=stdin)
    assert result.exit_code == 1
    assert result.stderr.startswith(stderr)
    assert "Continue anyway?" in result.stdout if stdin else result.stdout == ""
    assert result.exception is None or isinstance(result.exception, SystemExit)


def test_database_url_from_a_secret_and_missing(fresh_db: str, tmp_path: Path) -> None:
    assert korva(["db", "upgrade", "--database-url", fresh_db]).exit_code == 0
    missing = korva(["list-keys"])
    assert missing.exit_code == 1
    assert missing.stderr == (
        "ERROR: Either --database-url or --database-url-secret must be provided\n"
    )
    db_missing = korva(["db", "version"])
    assert db_missing.exit_code == 1
    assert db_missing.stderr == missing.stderr

    secret = tmp_path / "db-url"
    secret.write_text(fresh_db)
    reference = f"file://{secret}"
    found = korva(["list-keys"], env={"KORVA_DATABASE_URL_SECRET": reference})
    assert found.exit_code == 0, found.stderr
    assert found.stdout == f"Fetching database URL from: {reference}\nNo API keys found.\n"

    absent = korva(["list-keys", "--database-url-secret", f"file://{tmp_path / 'none'}"])
    assert absent.exit_code == 1
    assert absent.stderr.startswith(
        "ERROR: Failed to fetch database URL from secret: Secret file not found: "
    )
    # A direct URL wins; the reference is then not read at all.
    direct = korva(["list-keys", "--database-url", fresh_db, "--database-url-secret", "vault://x"])
    assert direct.stdout == "No API keys found.\n"


def test_bootstrap_dry_run_and_verbose_output(fresh_db: str, tmp_path: Path) -> None:
    url = fresh_db.replace("postgres@", "postgres:hunter2-pass@", 1)
    result = korva(
        ["-v", "bootstrap", "--database-url", url, "--output-secret", "vault://kv/platform"]
        + ["--dry-run", "--scopes", ""]
    )
    assert result.exit_code == 0, result.stderr
    assert "hunter2" not in streams(result)
    assert result.stdout.splitlines() == [
        "Database URL: postgresql+asyncpg:/...",
        "Output secret: vault://kv/platform",
        "Key name: Platform Bootstrap Key",
        "Scopes: []",
        "DRY RUN: Configuration validated successfully.",
        "",
        "Would create PLATFORM key with:",
        "  Name: Platform Bootstrap Key",
        "  Scopes: []",
        "  Output: vault://kv/platform",
    ]
    assert korva(["db", "version", "--database-url", fresh_db]).stdout.splitlines()[1] == (
        "Current version: 0"
    )


def _database_contents(db_url: str) -> tuple[bool, int, int]:
    """Whether the korva schema exists, and its organizations and roles when it does."""

    async def read() -> tuple[bool, int, int]:
        from sqlalchemy import text
        from sqlalchemy.ext.asyncio import create_async_engine

        engine = create_async_engine(db_url)
        try:
            async with engine.connect() as conn:
                found = "SELECT count(*) FROM pg_namespace WHERE nspname = 'korva'"
                if not (await conn.execute(text(found))).scalar_one():
                    return False, 0, 0
                orgs = await conn.execute(text("SELECT count(*) FROM korva.organizations"))
                roles = await conn.execute(text("SELECT count(*) FROM korva.roles"))
                return True, orgs.scalar_one(), roles.scalar_one()
        finally:
            await engine.dispose()

    return asyncio.run(read())


def test_list_keys_and_dry_run_change_nothing(fresh_db: str) -> None:
    url = ["--database-url", fresh_db]
    dry_run = ["bootstrap", *url, "--output-secret", "vault://kv/platform", "--dry-run"]

    listed = korva(["list-keys", *url])
    assert (listed.exit_code, listed.stdout) == (1, "")
    assert re.fullmatch(
        r"ERROR: The korva schema of this database is at version 0; this korva needs version "
        r"\d+\. Run 'korva db upgrade' to bring it up to date\.\n",
        listed.stderr,
    )
    dry = korva(dry_run)
    assert dry.exit_code == 0
    assert dry.stdout.startswith("DRY RUN: Configuration validated successfully.\n")
    assert dry.stderr.startswith("WARNING: The korva schema of this database is at version 0;")
    assert "existing PLATFORM keys were not checked" in dry.stderr
    assert dry.stderr.endswith("Run 'korva db upgrade' to bring it up to date.\n")
    assert _database_contents(fresh_db) == (False, 0, 0)

    # Once the schema is up to date both read it, and neither seeds anything.
    assert korva(["db", "upgrade", *url]).exit_code == 0
    assert korva(["list-keys", *url]).stdout == "No API keys found.\n"
    again = korva(dry_run)
    assert again.exit_code == 0 and again.stderr == ""
    assert _database_contents(fresh_db) == (True, 0, 0)


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        ("postgresql://u:pw@h/d", "postgresql://u:***@h..."),
        ("pg://admin:s3cr3t@db/x", "pg://admin:***@db/x..."),
        ("pg://a:p@ss/w@rd@host/db", "pg://a:***@host/db..."),
        ("postgresql+asyncpg://host/db", "postgresql+asyncpg:/..."),
        ("", "(from secret)"),
    ],
)
def test_verbose_database_url_is_masked_before_it_is_shortened(url: str, shown: str) -> None:
    from korva.cli.main import _short_database_url

    assert _short_database_url(url) == shown
