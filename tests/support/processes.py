r"""Child processes of the tests: each started in a process group of its own with SIGINT and SIGTERM
at their default actions, and stopped, with whatever it started, when the test is done.

    with running([sys.executable, "-m", "some.server"], stdout=PIPE, text=True) as process:
        ...                                   # stopped in any case when the block ends
    out, err = stop(process, signum=signal.SIGINT, timeout=60)   # stop it on purpose, and check
    done = run([sys.executable, "script.py"], timeout=120)        # subprocess.run, group-aware
    port = int(wait_for_line(process, r"^\d+$")[0])               # a line it writes when ready
    serve_announced(app)                                          # in the child: that line
    with service_workers("integration.fastapi.x", [url], 2) as urls:  # servers that announce so

A shell starts a background job (`cmd &`, nohup, many CI runners) with SIGINT ignored, and an
ignored disposition survives fork and exec: a child that should stop on SIGINT would not. Its own
process group lets the whole tree be killed, servers that fork workers included.
"""

from __future__ import annotations

import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Iterator, Sequence
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import Any

from support.waiting import HANG_SECONDS

__all__ = [
    "kill_group",
    "run",
    "running",
    "serve_announced",
    "serve_service",
    "service_workers",
    "spawn",
    "stop",
    "wait_for_line",
]

STOP_GRACE_SECONDS = 10.0


def _default_dispositions() -> None:
    # Runs in the child between fork and exec, where other threads' locks may be held: keep it
    # to these two calls.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def spawn(args: Sequence[str], **popen: Any) -> subprocess.Popen[Any]:
    """`subprocess.Popen(args, **popen)` in a new process group (its id is the child's pid), with
    SIGINT and SIGTERM at their defaults. Standard input is /dev/null unless given: a process
    outside the terminal's foreground group that reads the terminal is stopped."""
    popen.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(list(args), process_group=0, preexec_fn=_default_dispositions, **popen)


def kill_group(process: subprocess.Popen[Any]) -> None:
    """SIGKILL to every process left in the group `process` leads (none left: nothing)."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _open_pipes(process: subprocess.Popen[Any]) -> bool:
    return any(
        s is not None and not s.closed for s in (process.stdin, process.stdout, process.stderr)
    )


def _finish(process: subprocess.Popen[Any], timeout: float) -> tuple[Any, Any]:
    if _open_pipes(process):
        return process.communicate(timeout=timeout)
    process.wait(timeout)
    return None, None


def stop(
    process: subprocess.Popen[Any],
    *,
    signum: int | None = signal.SIGTERM,
    timeout: float = STOP_GRACE_SECONDS,
) -> tuple[Any, Any]:
    """Stop `process` and its group: `signum` to the process if it still runs (None: none, e.g.
    when closing its standard input ends it), up to `timeout` s for it to end, then SIGKILL to
    the group, which also ends what it started and left behind. Returns the output of its pipes
    not read yet, as `communicate` does; the process is reaped and its pipes closed."""
    try:
        if signum is not None and process.poll() is None:
            process.send_signal(signum)
        try:
            return _finish(process, timeout)
        except subprocess.TimeoutExpired:
            kill_group(process)
            return _finish(process, timeout)
    finally:
        kill_group(process)
        if process.poll() is None:  # only when the above failed half-way
            process.kill()
            process.wait(timeout)
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is not None:
                stream.close()


@contextmanager
def running(
    args: Sequence[str],
    *,
    signum: int | None = signal.SIGTERM,
    timeout: float = STOP_GRACE_SECONDS,
    **popen: Any,
) -> Iterator[subprocess.Popen[Any]]:
    """A process from `spawn`, stopped by `stop(process, signum=..., timeout=...)` when the block
    ends, also on an error; a block that stopped it itself leaves nothing to do but the group."""
    process = spawn(args, **popen)
    try:
        yield process
    finally:
        stop(process, signum=signum, timeout=timeout)


def wait_for_line(
    process: subprocess.Popen[str], pattern: str, timeout: float = HANG_SECONDS
) -> re.Match[str]:
    """The match of `pattern` in the first line of the process's (text) standard output that has
    one, read for up to `timeout` s (by default only a hung start reaches it: a process on a busy
    machine takes the time it needs). Should the output end or the time run out first, the
    process is stopped and AssertionError raised with what it wrote."""
    assert process.stdout is not None
    stdout, lines = process.stdout, queue.Queue[str | None]()

    def read() -> None:
        # Stopping the process ends the output, and so this thread, when nothing matches.
        try:
            for line in stdout:
                lines.put(line)
                if re.search(pattern, line):
                    return
        except (OSError, ValueError):
            pass
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    seen: list[str] = []
    deadline = time.monotonic() + timeout
    try:
        while (line := lines.get(timeout=max(0.0, deadline - time.monotonic()))) is not None:
            seen.append(line)
            if found := re.search(pattern, line):
                return found
        problem = "ended its output"
    except queue.Empty:
        problem = f"wrote no line matching {pattern!r} within {timeout:g} s"
    _, err = stop(process)
    raise AssertionError(f"the process {problem}:\n{''.join(seen)[-2000:]}\n{(err or '')[-3000:]}")


def serve_announced(app: Any, **config: Any) -> None:
    r"""The child's side of `wait_for_line(process, r"^\d+$")`: serve the ASGI `app` under uvicorn
    (`config`: uvicorn.Config's settings) on a free port of 127.0.0.1, and print that port, a line
    of its own, once uvicorn serves: its lifespan has started and the port takes connections. A
    port announced before then refuses the first clients, or keeps them waiting for the start."""
    import socket

    import uvicorn

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))

    class Announcing(uvicorn.Server):
        async def startup(self, sockets: list[socket.socket] | None = None) -> None:
            await super().startup(sockets)
            if self.started:
                print(sock.getsockname()[1], flush=True)

    Announcing(uvicorn.Config(app, **config)).run(sockets=[sock])


_TESTS = Path(__file__).resolve().parents[1]


@contextmanager
def service_workers(module: str, args: Sequence[str], count: int) -> Iterator[list[str]]:
    """`count` processes of `python -m module *args`, each a server that announces its port with
    `serve_announced`: their base URLs. Started one after the other (the first one's start may
    bring a schema up to date), stopped when the block ends. Each one's log goes to a file,
    which no full pipe can stall, and is shown if it fails to start."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    with ExitStack() as stack:
        urls = []
        for _ in range(count):
            log = stack.enter_context(tempfile.TemporaryFile("w+"))
            process = stack.enter_context(
                running(
                    [sys.executable, "-m", module, *args],
                    cwd=_TESTS,
                    env=env,
                    stdout=subprocess.PIPE,
                    stderr=log,
                    text=True,
                )
            )
            try:
                port = int(wait_for_line(process, r"^\d+$")[0])
            except AssertionError as exc:
                log.seek(0)
                raise AssertionError(f"{exc}\n{log.read()[-3000:]}") from None
            urls.append(f"http://127.0.0.1:{port}")
        yield urls


def serve_service(create_app: Any) -> None:
    """The child's side of `service_workers`: serve `create_app(sys.argv[1])` (a database URL)
    with `serve_announced`, logging warnings and worse to standard error."""
    import logging

    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    serve_announced(create_app(sys.argv[1]), lifespan="on", log_level="warning", access_log=False)


class TimedOut(subprocess.TimeoutExpired):
    """A run that did not end in time, with the end of what it wrote in its message."""

    def __str__(self) -> str:
        written = "".join(s for s in (self.stdout, self.stderr) if isinstance(s, str))
        return f"{super().__str__()}; its last output:\n{written[-3000:]}"


def run(
    args: Sequence[str],
    *,
    timeout: float,
    input: str | None = None,
    signum: int = signal.SIGTERM,
    grace: float = STOP_GRACE_SECONDS,
    **popen: Any,
) -> subprocess.CompletedProcess[str]:
    """`subprocess.run(args, input=input, capture_output=True, text=True, timeout=timeout)` on
    `spawn`: when the time is up the process gets `signum`, `grace` s later its whole group
    SIGKILL, and `TimedOut` is raised with the output so far."""
    if input is not None:
        popen["stdin"] = subprocess.PIPE
    with running(
        args,
        signum=signum,
        timeout=grace,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **popen,
    ) as process:
        try:
            out, err = process.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            out, err = stop(process, signum=signum, timeout=grace)
            raise TimedOut(process.args, timeout, out, err) from None
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)
