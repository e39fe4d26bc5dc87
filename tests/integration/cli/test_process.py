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
