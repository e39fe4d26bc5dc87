"""verify: passing and failing runs, strict mode, and refused configurations reported without the
values they were given."""

from __future__ import annotations

import base64
import os
from pathlib import Path

import pytest
from support.cli import korva, korva_process, streams
from support.key_hints import hints_in, run_hint

SIGNING_KEY = "cli-verify-signing-key-0123456789abcdef"
FERNET_KEY = base64.urlsafe_b64encode(b"k" * 32).decode()
UNREACHABLE = "postgresql+asyncpg://nobody@127.0.0.1:1/none"


def _verify(url: str, *extra: str) -> tuple[int, str, str]:
    result = korva(["verify", "--database-url", url, *extra])
    return result.exit_code, result.stdout, result.stderr


def test_verify_passes_and_fails(fresh_db: str) -> None:
    keys = ["--secret-key", SIGNING_KEY, "--encryption-key", FERNET_KEY]

    status, out, err = _verify(fresh_db, *keys)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[:5] == [
        "Korva Configuration Verification",
        "=" * 40,
        "",
        "Running full verification (with database connection test)...",
        "",
    ]
    assert "Status: PASSED" in out and "CHECKS PERFORMED:" not in out
    # A fresh database has no schema yet: warnings only.
    assert "Korva schema 'korva' does not exist" in out
    assert lines[-2:] == ["", "VERIFICATION PASSED"]

    status, out, err = _verify(fresh_db, *keys, "--strict")
    assert status == 1 and out.endswith("\n\n")
    assert err == "VERIFICATION FAILED (strict mode: warnings treated as errors)\n"

    verbose = korva(["-v", "verify", "--database-url", fresh_db, *keys, "--no-test-connection"])
    assert verbose.exit_code == 0
    assert "Running config-only verification (no database connection)..." in verbose.stdout
    assert "  [OK] database_url_format" in verbose.stdout

    status, out, err = _verify(UNREACHABLE, *keys)
    assert status == 1 and err == "VERIFICATION FAILED\n"
    assert "[ERROR] database_url: Cannot connect to database" in out

    status, out, err = _verify(fresh_db, "--secret-key", SIGNING_KEY, "--encryption-key", "nope")
    assert status == 1 and "Invalid Fernet key format" in out and err == "VERIFICATION FAILED\n"


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["--secret-key", "short-but-secret-value"], "secret_key is too short (22 chars)"),
        (["--secret-key", ""], "The built-in default secret_key cannot be used"),
        (["--secret-key", SIGNING_KEY], "enable_third_party_provider=True in production"),
    ],
)
def test_refused_configuration_shows_no_values(
    extra: list[str], message: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("ENV", "production")
    url = "postgresql+asyncpg://admin:db-pass-77@127.0.0.1:1/none"
    status, out, err = _verify(url, *extra, "--no-test-connection")
    assert status == 1 and out == ""
    assert err.startswith("ERROR: Invalid configuration: SECURITY ERROR: ")
    assert message in err and err.count("\n") == 1
    both = streams(korva(["verify", "--database-url", url, *extra]))
    for value in ("short-but-secret-value", SIGNING_KEY, "db-pass-77", "input_value"):
        assert value not in both


def test_the_production_refusal_shows_a_key_recipe_that_works_with_korva_alone(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setenv("ENV", "production")
    args = ["--secret-key", SIGNING_KEY, "--no-test-connection"]
    status, _, err = _verify(UNREACHABLE, *args)
    assert status == 1 and "enable_third_party_provider=True in production" in err
    (code,) = hints_in(err)
    status, out, err = _verify(UNREACHABLE, *args, "--encryption-key", run_hint(code))
    assert (status, err) == (0, "") and out.endswith("VERIFICATION PASSED\n")


@pytest.mark.parametrize(
    ("secret_key", "status", "message"),
    [
        (SIGNING_KEY, 0, None),
        # The option turns off the one setting; the signing key's rules stay.
        ("short-but-secret-value", 1, "secret_key is too short (22 chars)"),
    ],
)
def test_verify_takes_the_production_form_with_third_party_integrations_off(
    fresh_db: str,
    secret_key: str,
    status: int,
    message: str | None,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setenv("ENV", "production")
    args = ["--secret-key", secret_key]
    refused_status, _, refused = _verify(fresh_db, *args)
    assert refused_status == 1
    if message is None:
        # The refusal of the form with integrations on says how to check the other one.
        assert "enable_third_party_provider=True in production" in refused
        assert "--no-third-party-provider checks a set-up" in refused
        assert refused.count("\n") == 1
    for extra in ([], ["--no-test-connection"]):
        result, out, err = _verify(fresh_db, *args, "--no-third-party-provider", *extra)
        assert result == status, out + err
        if message is None:
            assert err == "" and out.endswith("VERIFICATION PASSED\n")
        else:
            assert out == "" and message in err and "--no-third-party-provider" not in err


def test_verify_needs_a_database_url_even_without_connection_test() -> None:
    result = korva(["verify", "--no-test-connection"])
    assert result.exit_code == 1 and result.stdout == ""
    assert result.stderr == (
        "ERROR: Either --database-url or --database-url-secret must be provided\n"
    )


@pytest.mark.parametrize(("key", "status"), [("nope", 1), (FERNET_KEY, 0)])
def test_verify_judges_the_key_where_cryptography_is_not_installed(
    tmp_path: Path, key: str, status: int
) -> None:
    # As on an install from the wheel with the README's extras: korva's engine does Fernet, and
    # the cryptography package cannot be imported.
    (tmp_path / "sitecustomize.py").write_text("import sys\nsys.modules['cryptography'] = None\n")
    path = os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")]))
    args = ["--secret-key", SIGNING_KEY, "--encryption-key", key, "--no-test-connection"]
    proc = korva_process(["verify", "--database-url", UNREACHABLE, *args], {"PYTHONPATH": path})
    assert proc.returncode == status, streams(proc)
    assert "cryptography" not in streams(proc)
    if status:
        assert "[ERROR] encryption_key: Invalid Fernet key format: " in proc.stdout
        assert proc.stderr == "VERIFICATION FAILED\n"
        # The suggestion printed with it makes a key on this install too.
        (code,) = hints_in(proc.stdout)
        assert run_hint(code)
    else:
        assert proc.stdout.endswith("VERIFICATION PASSED\n") and proc.stderr == ""
