"""Run an ASGI application factory under uvicorn in a child process on 127.0.0.1 (a free port),
wait until it answers, and stop it again."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import httpx

EXAMPLES_DIR = Path(__file__).resolve().parents[1]
HOST = "127.0.0.1"


def free_port() -> int:
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


@dataclass
class RunningServer:
    base_url: str
    process: subprocess.Popen[bytes]
    log_path: Path

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace")


def _wait_until_ready(server: RunningServer, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        if server.process.poll() is not None:
            raise RuntimeError(
                f"the service exited with status {server.process.returncode}:\n"
                + server.log_text()[-4000:]
            )
        try:
            # Refused at once while nothing listens; once uvicorn does, the answer takes what
            # the machine needs (a busy one may need seconds).
            if httpx.get(server.base_url + "/health", timeout=left).status_code == 200:
                return
        except httpx.TransportError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"the service did not answer within {timeout:.0f} s")


def stop(process: subprocess.Popen[bytes], timeout: float = 20.0) -> int:
    """SIGINT (uvicorn's graceful shutdown runs the lifespan's close), then SIGKILL."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


@contextmanager
def serve(
    factory: str,
    env: Mapping[str, str],
    *,
    port: int | None = None,
    app_dirs: tuple[Path, ...] = (EXAMPLES_DIR,),
    log_path: Path | None = None,
    ready_timeout: float = 300.0,
) -> Iterator[RunningServer]:
    """Start `uvicorn --factory <factory>` (one worker) with `env` added to this environment;
    yields once `/health` answers 200 and stops the process on exit. `ready_timeout` only
    catches a start that hangs: a busy machine may take a minute to start the service."""
    port = port or free_port()
    if log_path is None:
        log_path = Path(tempfile.mkstemp(prefix="korva-demo-", suffix=".log")[1])
    child_env = dict(os.environ)
    child_env.update(env)
    child_env["PYTHONPATH"] = os.pathsep.join(
        [*(str(d) for d in app_dirs), *filter(None, [os.environ.get("PYTHONPATH")])]
    )
    command = [
        sys.executable,
        "-m",
        "uvicorn",
        "--factory",
        factory,
        "--host",
        HOST,
        "--port",
        str(port),
        "--no-access-log",
        "--log-level",
        "warning",
    ]
    with open(log_path, "wb") as log:
        process = subprocess.Popen(command, env=child_env, stdout=log, stderr=subprocess.STDOUT)
    server = RunningServer(f"http://{HOST}:{port}", process, log_path)
    try:
        _wait_until_ready(server, ready_timeout)
        yield server
    finally:
        stop(process)
