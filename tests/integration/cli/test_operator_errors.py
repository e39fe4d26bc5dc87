"""Ordinary operator mistakes end in one "ERROR: " line and status 1, never in a traceback
(--verbose adds it), with database passwords masked as URL passwords only."""

from __future__ import annotations

from pathlib import Path

import pytest
from support.cli import korva, streams

UNREACHABLE = "postgresql+asyncpg://nobody:hunter2-pass@127.0.0.1:1/none"
DB_HINT = "Check the database URL and that the PostgreSQL server is running and reachable."
CONNECT = "Failed to connect to database: "


def _only_error_line(result) -> str:
    assert result.exit_code == 1, result.output
    assert isinstance(result.exception, SystemExit), result.exception
    errors = [line for line in result.stderr.splitlines() if line.startswith("ERROR: ")]
    assert len(errors) == 1, result.stderr
    assert "hunter2" not in streams(result)
    return errors[0]


@pytest.mark.parametrize(
    ("args", "starts", "ends"),
    [
        (["list-keys"], CONNECT + "connection to server at", DB_HINT),
        (["rotate", "--key-id", "k", "--output-secret", "vault://kv/x"], CONNECT, DB_HINT),
        (["revoke", "--key-id", "k", "--confirm"], CONNECT, DB_HINT),
        (["bootstrap-admin", "--email", "ops@example.com"], CONNECT, DB_HINT),
        *[(["db", command], CONNECT, DB_HINT) for command in ("version", "pending", "upgrade")],
        *[(["db", command], CONNECT, DB_HINT) for command in ("rollback", "history")],
    ],
)
def test_an_unreachable_database(args: list[str], starts: str, ends: str) -> None:
    line = _only_error_line(korva([*args, "--database-url", UNREACHABLE]))
    assert line.startswith("ERROR: " + starts) and line.endswith(ends)


@pytest.mark.parametrize(
    ("args", "error"),
    [
        (
            ["list-keys", "--database-url", "not a url"],
            CONNECT
            + "database_url is not a URL: write "
            + "postgresql+asyncpg://user:password@host:port/database. "
            + DB_HINT,
        ),
        (
            ["db", "upgrade", "--database-url", "postgresql+asyncpg://u:pw@h:port/d"],
            CONNECT + "database_url port must be a number from 1 to 65535. " + DB_HINT,
        ),
        *[
            (
                [*command, "--database-url-secret", "postgresql://u:hunter2-pass@h/d"],
                "Invalid --database-url-secret: Unsupported secret URL scheme: postgresql. "
                "Supported: aws-secretsmanager://, vault://, gcp-secretmanager://, file://",
            )
            for command in (["list-keys"], ["db", "version"], ["verify"])
        ],
    ],
)
def test_a_database_url_that_cannot_be_used(args: list[str], error: str) -> None:
    result = korva(args)
    assert _only_error_line(result) == "ERROR: " + error
    assert result.stdout == ""


def test_a_url_secret_in_a_store_that_cannot_be_used(
    closed_url: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("VAULT_ADDR", closed_url)
    monkeypatch.setenv("VAULT_TOKEN", "s.any")
    monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", str(tmp_path / "none.json"))

    vault = _only_error_line(korva(["list-keys", "--database-url-secret", "vault://kv/db"]))
    assert vault.startswith("ERROR: Failed to fetch database URL from secret: HTTPConnection")
    assert vault.endswith("Check VAULT_ADDR, VAULT_TOKEN and that Vault is reachable.")

    google = _only_error_line(
        korva(["verify", "--database-url-secret", "gcp-secretmanager://p/db"])
    )
    assert google.startswith("ERROR: Failed to fetch database URL from secret: ")
    assert "none.json" in google
    assert google.endswith(
        "Check the Google Cloud credentials (GOOGLE_APPLICATION_CREDENTIALS) and that Secret "
        "Manager is reachable."
    )


@pytest.mark.parametrize(
    ("options", "error"),
    [
        (
            ["--email", "a" * 250 + "@example.com"],
            "--email is too long: 262 characters, at most 255.",
        ),
        (
            ["--email", "a" * 95 + "@example.com"],
            "The user name made from --email is too long: 104 characters, at most 100. "
            "Give a shorter --username.",
        ),
        (
            ["--email", "ops@example.com", "--username", "u" * 101],
            "--username is too long: 101 characters, at most 100.",
        ),
        (
            ["--email", "ops@example.com", "--display-name", "d" * 101],
            "--display-name is too long: 101 characters, at most 100.",
        ),
        (
            ["--email", "ops@example.com", "--organization-name", "n" * 256],
            "--organization-name is too long: 256 characters, at most 255.",
        ),
        (
            ["--email", "ops@example.com", "--organization-slug", "s" * 101],
            "--organization-slug is too long: 101 characters, at most 100.",
        ),
    ],
)
def test_bootstrap_admin_refuses_values_longer_than_their_columns(
    options: list[str], error: str, module_db: str
) -> None:
    result = korva(["bootstrap-admin", "--database-url", module_db, *options])
    assert _only_error_line(result) == "ERROR: " + error
    assert result.stdout == ""


def test_verbose_adds_the_traceback_with_the_password_masked() -> None:
    result = korva(["-v", "list-keys", "--database-url", UNREACHABLE])
    assert result.exit_code == 1 and isinstance(result.exception, SystemExit)
    lines = result.stderr.splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1].startswith("ERROR: " + CONNECT)
    assert "hunter2" not in streams(result)


def test_a_one_letter_password_masks_only_itself(module_db: str) -> None:
    # A password "e" must not turn "connection" into "conn***ction".
    url = "postgresql+asyncpg://nobody:e@127.0.0.1:1/none"
    result = korva(["bootstrap", "--database-url", url, "--output-secret", "vault://kv/x"])
    line = _only_error_line(result)
    assert line.startswith(
        'ERROR: Failed to connect to database: connection to server at "127.0.0.1", port 1 '
        "failed: Connection refused"
    )
    assert line.endswith(DB_HINT)


@pytest.mark.parametrize(
    ("text", "url", "masked"),
    [
        (
            "OperationalError at postgresql://u:e@h/d: refused",
            "postgresql://u:e@h/d",
            "OperationalError at postgresql://u:***@h/d: refused",
        ),
        (
            "user u:e@h refused; e-mail me",
            "postgresql://u:e@h/d",
            "user u:***@h refused; e-mail me",
        ),
        (
            "bad url pg://a:p%40ss@db/x and a:p@ss@db",
            "pg://a:p%40ss@db/x",
            "bad url pg://a:***@db/x and a:***@db",
        ),
        ("no password here: e", "postgresql://u@h/d", "no password here: e"),
    ],
)
def test_redact_masks_the_url_and_its_password_where_they_stand(
    text: str, url: str, masked: str
) -> None:
    from korva.cli.main import _redact

    assert _redact(text, url) == masked
    assert _redact(f"{text} key-abc123", url, "key-abc123") == f"{masked} ***"
