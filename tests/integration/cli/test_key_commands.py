"""bootstrap, list-keys, rotate and revoke against a real database, with file destinations in a
temporary directory and one AWS destination on moto's server. Every run is checked for the plain
key, read back from the store, in both streams."""

from __future__ import annotations

import asyncio
import os
import stat
from pathlib import Path

import boto3
import pytest
from support.cli import korva, streams
from support.native import native_config

from korva.providers.native import NativeApiKeyProvider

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

        monkeypatch.setattr("korva.cli.main.store_secret", broken_store)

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


def test_rotate_into_a_refused_store_keeps_the_rotation_and_says_so(
    fresh_db: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    first = tmp_path / "platform.key"
    made = korva(
        ["bootstrap", "--database-url", fresh_db, "--output-secret", f"file://{first}"]
        + ["--allow-insecure-file-secret"]
    )
    plain = first.read_text()
    monkeypatch.setenv("ENV", "production")

    result = korva(
        ["rotate", "--database-url", fresh_db, "--key-id", _key_id(made.stdout)]
        + ["--output-secret", f"file://{tmp_path / 'new.key'}"]
    )

    assert result.exit_code == 1
    lines = result.stderr.splitlines()
    assert lines[-3].startswith("ERROR: Failed to store in secret manager: FileBackend is not")
    assert lines[-2:] == [
        "WARNING: Key was rotated in database but not stored in secret manager!",
        "Manual intervention required.",
    ]
    assert _validates(fresh_db, plain) is None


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
    missing = korva(["list-keys"])
    assert missing.exit_code == 1
    assert missing.stderr == (
        "ERROR: Either --database-url or --database-url-secret must be provided\n"
    )
    db_missing = korva(["db", "version"])
    assert db_missing.exit_code == 1
    assert "Either --database-url or --database-url-secret must be provided" in db_missing.stderr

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
    assert korva(["list-keys", "--database-url", fresh_db]).stdout == "No API keys found.\n"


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
