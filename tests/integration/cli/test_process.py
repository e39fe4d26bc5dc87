"""`korva` as a real process: the logging that --verbose sets up is its own here (under pytest
the root logger already has handlers), so this is where verbose runs are checked for secrets."""

from __future__ import annotations

import re
from pathlib import Path

import boto3
from support.cli import korva_process, streams


def test_verbose_bootstrap_into_aws_logs_no_secret(
    fresh_db: str, aws_env: dict[str, str], tmp_path: Path
) -> None:
    env = {**aws_env, "ENV": "test", "KORVA_DATABASE_URL": fresh_db}
    reference = "aws-secretsmanager://korva/process-key?region=us-east-1"
    proc = korva_process(["-v", "bootstrap", "--output-secret", reference], env)
    assert proc.returncode == 0, proc.stderr

    client = boto3.client(
        "secretsmanager",
        region_name="us-east-1",
        endpoint_url=aws_env["AWS_ENDPOINT_URL_SECRETS_MANAGER"],
        aws_access_key_id="testing",
        aws_secret_access_key="testing",
    )
    plain = client.get_secret_value(SecretId="korva/process-key")["SecretString"]
    assert plain not in streams(proc)
    assert "PLATFORM tier API key created successfully!" in proc.stdout

    # --verbose opened DEBUG for the library's loggers and for nothing else.
    debug_sources = set(re.findall(r" - ([\w.]+) - DEBUG - ", proc.stderr))
    assert debug_sources and all(name.startswith("korva.") for name in debug_sources)

    listed = korva_process(["list-keys"], env)
    assert listed.returncode == 0 and listed.stdout.startswith("Found 1 API key(s):")
    for noise in ("Traceback", "RuntimeWarning", "Exception ignored"):
        assert noise not in proc.stderr + listed.stderr


def test_db_commands_show_korva_lines_and_other_libraries_only_from_warning(fresh_db: str) -> None:
    env = {"ENV": "test", "KORVA_DATABASE_URL": fresh_db}
    upgraded = korva_process(["db", "upgrade", "--target", "1"], env)
    assert upgraded.returncode == 0, upgraded.stderr
    sources = set(re.findall(r" - ([\w.]+) - (?:DEBUG|INFO) - ", upgraded.stderr))
    assert sources == {"korva.providers.native.migrations.runner"}

    verbose = korva_process(["-v", "db", "version"], env)
    assert verbose.returncode == 0, verbose.stderr
    assert " - alembic.runtime.plugins - INFO - setup plugin " in verbose.stderr


def test_an_operator_mistake_prints_one_line_not_a_traceback() -> None:
    unreachable = "postgresql+asyncpg://nobody:hunter2-pass@127.0.0.1:1/none"
    proc = korva_process(["db", "version", "--database-url", unreachable], {"ENV": "test"})
    assert proc.returncode == 1
    assert proc.stderr.startswith("ERROR: Failed to connect to database: connection to server")
    assert proc.stderr.count("\n") == 1 and proc.stdout == ""
    assert "hunter2" not in streams(proc)
