"""Helpers for the command line tests: running `korva` in-process (click's runner, standard output
and standard error apart) or as a real process, and the environment both need.

    from support.cli import korva, korva_process

    result = korva(["list-keys", "--database-url", url])      # click.testing.Result
    proc = korva_process(["-v", "bootstrap", ...], env)       # subprocess.CompletedProcess
    with korva_running(["db", "upgrade"], env) as proc: ...   # subprocess.Popen, stopped after
"""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager

from click.testing import CliRunner, Result

from support.processes import run, running
from support.waiting import HANG_SECONDS

__all__ = [
    "CLI_ENV_NAMES",
    "korva",
    "korva_process",
    "korva_running",
    "streams",
]

# Variables that change what a `korva` run does; the tests set them explicitly or not at all.
CLI_ENV_NAMES = (
    "KORVA_DATABASE_URL",
    "KORVA_DATABASE_URL_SECRET",
    "KORVA_ALLOW_INSECURE_FILE_SECRET",
    "KORVA_SECRET_KEY",
    "KORVA_ENCRYPTION_KEY",
    "KORVA_ENCRYPTION_KEY_SECRET",
    "KORVA_CRYPTO_ENCRYPTION_ALGORITHM",
    "KORVA_CRYPTO_ACTIVE_KEY_VERSION",
    "ENV",
    "ENVIRONMENT",
)


def korva(
    args: Sequence[str], input: str | None = None, env: Mapping[str, str] | None = None
) -> Result:
    """One in-process run of `korva` with `args`; exceptions end up in `result.exception`."""
    import logging

    from korva.cli.main import _QUIET_LOGGERS, cli

    # A run sets the levels of the library's loggers: they end with it, not with the session.
    loggers = [logging.getLogger(name) for name in ("", "korva", *_QUIET_LOGGERS)]
    levels = [logger.level for logger in loggers]
    try:
        return CliRunner().invoke(cli, list(args), input=input, env=dict(env or {}))
    finally:
        for logger, level in zip(loggers, levels, strict=True):
            logger.setLevel(level)


def streams(result: Result | subprocess.CompletedProcess[str]) -> str:
    """Standard output and standard error of a run, for checks that neither holds a value."""
    return result.stdout + "\n" + result.stderr


def korva_process(
    args: Sequence[str], env: Mapping[str, str], timeout: float = HANG_SECONDS
) -> subprocess.CompletedProcess[str]:
    """`python -m korva.cli.main` as a real process with `args` and the environment `env`, on
    top of this one's without any command line, AWS or korva settings (the module search path
    and the development source tree are kept). Its standard input is empty: a prompt gets no
    answer."""
    return run([sys.executable, "-m", "korva.cli.main", *args], env=_env(env), timeout=timeout)


@contextmanager
def korva_running(
    args: Sequence[str], env: Mapping[str, str], *, stderr: int = subprocess.PIPE
) -> Iterator[subprocess.Popen[str]]:
    """`korva` with `args` started as `korva_process` starts it, its output in text pipes, for a
    test that acts while it runs (kills it, say); its process group is killed when the block
    ends, if the test did not end it before. `stderr=subprocess.STDOUT` puts its log lines
    into its standard output, for `wait_for_line`."""
    with running(
        [sys.executable, "-m", "korva.cli.main", *args],
        env=_env(env),
        stdout=subprocess.PIPE,
        stderr=stderr,
        text=True,
    ) as process:
        yield process


def _env(env: Mapping[str, str]) -> dict[str, str]:
    full_env = {
        name: value
        for name, value in os.environ.items()
        if name not in CLI_ENV_NAMES and not name.startswith(("AWS_", "KORVA_"))
    }
    for name in ("PYTHONPATH", "KORVA_DEV_SRC"):
        if name in os.environ:
            full_env[name] = os.environ[name]
    full_env.update(env)
    return full_env
