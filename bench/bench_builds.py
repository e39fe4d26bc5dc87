"""This build's request path against another commit's, side by side: the demo service of each
build under uvicorn at the same time, each on a database of its own, on 127.0.0.1.

- Instructions per request, counted by valgrind's callgrind in each service process: a figure
  that the machine's load does not move (a shared machine changes the time an instruction takes,
  not how many run). Per route: a warm-up, then the counters are zeroed, N requests are sent one
  after another on one connection, and the counters are read; a few times per route, and in two
  service processes per build (each with its own hash seed, which moves the count by a few
  tenths of a percent). The routes: the unprotected one (the yardstick: korva is not on it), a
  session token, a delegation token checked for a scope (minted from a principal token of the
  user), the same route with a token minted from the user's session (its chain's statement also
  reads that session), and an API key.
- CPU per request under wrk (20 connections), from /proc, in alternating rounds: each round runs
  each route on one build, then on the other (the order swaps from round to round). Printed: the
  median of the rounds' ratios and their spread, which on a shared machine is wider than any
  difference the instruction counts show.

The other build is `--against REV` exported with `git archive` under build/against/ and built
there with scripts/dev-build (its own module and Python layer, served in developer mode); this
build is the one the bench's interpreter imports, with its PYTHONPATH and KORVA_DEV_SRC. Both
serve this checkout's demo application (examples/), so only korva differs.

It says what it is doing as it goes (the build, each service's start, each measure and round),
and once a minute while it waits. A bound reached (a service that does not answer in time, a
request without an answer) stops the run with a message naming the bound and its option
(`--start-timeout`, `--answer-timeout`), not a traceback; the figures measured before are printed
and written all the same, with what stopped the run.

Usage: python bench/bench_builds.py --against REV [--quick] [--start-timeout S] [--answer-timeout S]
       (scripts/bench --against REV ...)
Needs valgrind for the instruction counts and wrk for the CPU rounds (each part is skipped
without its tool) and a PostgreSQL server (KORVA_TEST_DATABASE_URL, else 127.0.0.1:5432).
"""

from __future__ import annotations

import argparse
import os
import re
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(EXAMPLES))

import bench_service  # noqa: E402 - wrk, /proc CPU and a database of its own
from korva_demo import database  # noqa: E402

PASSWORD = "Correct horse battery staple 7"
# id, name, path
ROUTES = (
    ("unprotected", "unprotected (no korva)", "/health"),
    ("session", "session token", "/me"),
    ("delegation", "delegation token, scope check", "/agent/reports"),
    ("delegation_session", "delegation token from a session, scope check", "/agent/reports"),
    ("api_key", "API key", "/reports"),
)
# wrk's connections, and each service's pool sized for them: both services keep their pooled
# connections between rounds, within the server's 100 together with other clients.
CONNECTIONS = 20
# Generous bounds that only stop a hung run: a service under callgrind starts in minutes, and in
# tens of minutes on a busy machine. Each has its option, which the message of a reached one names.
START_SECONDS = 1200.0
ANSWER_SECONDS = 600.0
# How often a wait (a build, a service's start) says it is still waiting.
HEARTBEAT_SECONDS = 60.0


class Stopped(Exception):
    """What stopped the run, in words: which step, and for a bound reached, how long it waited
    and the option that raises it. Printed without a traceback, after the figures measured
    before it."""


class _Abandoned(Stopped):
    """Another part of the run stopped first: this one gave up at its next step."""


@dataclass(frozen=True)
class Bounds:
    start: float = START_SECONDS  # --start-timeout: a service's start, until it answers
    answer: float = ANSWER_SECONDS  # --answer-timeout: a request, a callgrind dump, a wrk run


_began = time.monotonic()
# Set when one part of the run stopped, so that the others end at their next step instead of
# waiting out their bounds.
_abandon = threading.Event()


def say(message: str) -> None:
    """One line of progress, stamped with the minutes and seconds since the run began."""
    elapsed = round(time.monotonic() - _began)
    print(f"[{elapsed // 60:3d}:{elapsed % 60:02d}] {message}", flush=True)


def _tail(log: Path, size: int = 3000) -> str:
    try:
        text = log.read_text(errors="replace")[-size:].rstrip()
    except OSError:
        text = ""
    if not text:
        return "its log is empty"
    return "the end of its log:\n    " + text.replace("\n", "\n    ")


def _each[T, R](work: Callable[[T], R], items: Sequence[T]) -> list[R]:
    """`work` on every item at once, a thread each. A failure makes the others give up at their
    next step (instead of waiting out their bounds); the first one that did not give up is
    raised once all have ended."""
    with ThreadPoolExecutor(len(items)) as pool:
        futures = [pool.submit(work, item) for item in items]
        try:
            for done in as_completed(futures):
                if done.exception() is not None:
                    _abandon.set()
        except BaseException:  # Ctrl-C: the threads end at their next step
            _abandon.set()
            raise
    failures = [f.exception() for f in futures if f.exception() is not None]
    if failures:
        raise next((e for e in failures if not isinstance(e, _Abandoned)), failures[0])
    return [f.result() for f in futures]


@dataclass(frozen=True)
class Build:
    name: str
    pythonpath: str | None  # where its module is; None: what this interpreter imports
    source: str | None  # its Python layer in developer mode (KORVA_DEV_SRC)


def _git(*args: str) -> str:
    return subprocess.run(
        ["git", *args], cwd=ROOT, capture_output=True, text=True, check=True
    ).stdout.strip()


def _build_in(tree: Path, what: str) -> None:
    """scripts/dev-build in `tree`, its output in build.log there; a line a minute meanwhile."""
    log = tree / "build.log"
    with open(log, "wb") as out:
        process = subprocess.Popen(
            ["bash", "scripts/dev-build"],
            cwd=tree,
            env={**os.environ, "KORVA_BUILD_DIR": "build/dev"},
            stdout=out,
            stderr=subprocess.STDOUT,
        )
    began = time.monotonic()
    while True:
        try:
            status = process.wait(timeout=HEARTBEAT_SECONDS)
            break
        except subprocess.TimeoutExpired:
            say(f"still building {what}: {time.monotonic() - began:.0f} s so far")
        except BaseException:
            process.kill()
            process.wait()
            raise
    if status != 0:
        raise Stopped(
            f"building {what} failed (scripts/dev-build, status {status}); its output is in "
            f"{log.relative_to(ROOT)}, and " + _tail(log)
        )
    say(f"built {what} in {time.monotonic() - began:.0f} s")


def other_build(rev: str) -> Build:
    """`rev` exported under build/against/ and built there (once; a later run reuses it)."""
    try:
        sha = _git("rev-parse", "--verify", f"{rev}^{{commit}}")
    except subprocess.CalledProcessError:
        raise Stopped(f"{rev!r} names no commit of this repository") from None
    what = f"{rev} ({sha[:12]})"
    tree = ROOT / "build" / "against" / sha[:12]
    module_dir = tree / "build" / "dev"
    if list(module_dir.glob("korva*.so")):
        say(f"{what}: built before, in {tree.relative_to(ROOT)}")
    else:
        say(f"{what}: exporting it to {tree.relative_to(ROOT)}")
        tree.mkdir(parents=True, exist_ok=True)
        archive = subprocess.Popen(["git", "archive", sha], cwd=ROOT, stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(tree)], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise Stopped(f"git archive {sha} failed")
        venv = tree / ".venv"
        if not venv.exists():
            venv.symlink_to((ROOT / ".venv").resolve())
        say(
            f"{what}: building it (minutes, more on a busy machine; its output goes to "
            f"{(tree / 'build.log').relative_to(ROOT)})"
        )
        _build_in(tree, what)
    return Build(what, str(module_dir), str(tree / "src"))


def this_build() -> Build:
    return Build(
        f"this build ({_git('rev-parse', '--short=12', 'HEAD')})",
        os.environ.get("PYTHONPATH"),
        os.environ.get("KORVA_DEV_SRC"),
    )


# -- one service -------------------------------------------------------------------------------


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@dataclass
class Service:
    build: Build
    label: str  # the build's name, and which of its services when it runs more than one
    process: subprocess.Popen[bytes]
    base: str
    log: Path
    bounds: Bounds
    callgrind: bool
    routes: dict[str, tuple[str, dict[str, str]]] = field(default_factory=dict)

    def state(self) -> str:
        status = self.process.poll()
        if status is None:
            return _tail(self.log)
        return f"its service exited with status {status}; {_tail(self.log)}"


def _command(port: int) -> list[str]:
    """The demo service under uvicorn, one worker, on 127.0.0.1:`port`."""
    return [
        sys.executable,
        "-m",
        "uvicorn",
        "--factory",
        "korva_demo.app:create_app",
        "--host",
        "127.0.0.1",
        "--port",
        str(port),
        "--no-access-log",
        "--log-level",
        "warning",
    ]


@contextmanager
def _service(
    build: Build,
    label: str,
    db_url: str,
    workdir: Path,
    tag: str,
    bounds: Bounds,
    *,
    callgrind: bool,
    **settings: str,
) -> Iterator[Service]:
    env = dict(os.environ)
    env.pop("KORVA_DEV_SRC", None)
    if build.source:
        env["KORVA_DEV_SRC"] = build.source
    env["PYTHONPATH"] = os.pathsep.join([str(EXAMPLES), *filter(None, [build.pythonpath])])
    env.update(
        KORVA_DEMO_DATABASE_URL=database.asyncpg_url(db_url),
        KORVA_DEMO_SECRET_KEY=secrets.token_urlsafe(48),
        **settings,
    )
    port = _free_port()
    command = _command(port)
    if callgrind:
        command = [
            "valgrind",
            "--tool=callgrind",
            f"--callgrind-out-file={workdir}/{tag}.%p",
            *command,
        ]
    log = workdir / f"{tag}.log"
    say(f"{label}: starting its service{' under callgrind' if callgrind else ''}")
    with open(log, "wb") as out:
        process = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT)
    service = Service(build, label, process, f"http://127.0.0.1:{port}", log, bounds, callgrind)
    try:
        _wait_until_ready(service)
        yield service
    finally:
        from korva_demo.server import stop

        if process.poll() is None:
            say(f"{label}: stopping its service")
        stop(process, timeout=bounds.answer)


def _wait_until_ready(service: Service) -> None:
    import httpx

    began = time.monotonic()
    deadline = began + service.bounds.start
    said = began
    where = " under callgrind" if service.callgrind else ""
    while (left := deadline - time.monotonic()) > 0:
        if _abandon.is_set():
            raise _Abandoned(f"{service.label}: gave up waiting for its service")
        if service.process.poll() is not None:
            raise Stopped(
                f"{service.label}: its service{where} ended before it answered: {service.state()}"
            )
        try:
            answer = httpx.get(service.base + "/health", timeout=min(left, service.bounds.answer))
            if answer.status_code == 200:
                waited = time.monotonic() - began
                say(f"{service.label}: its service answers, {waited:.0f} s after its start")
                return
            time.sleep(0.2)
        except httpx.TransportError:
            time.sleep(0.2)
        if time.monotonic() - said >= HEARTBEAT_SECONDS:
            said = time.monotonic()
            say(
                f"{service.label}: still waiting for its service{where} to answer, "
                f"{said - began:.0f} s of at most {service.bounds.start:.0f} s "
                f"({_cpu_of(service):.0f} s of CPU so far)"
            )
    raise Stopped(
        f"{service.label}: timed out waiting for its service{where}: it did not answer "
        f"GET /health within {service.bounds.start:.0f} s of its start, the bound "
        f"--start-timeout sets (it used {_cpu_of(service):.0f} s of CPU meanwhile; a busy machine "
        f"starts it slower). Run again with --start-timeout SECONDS to wait longer; "
        f"{service.state()}"
    )


def _cpu_of(service: Service) -> float:
    try:
        return bench_service._cpu_seconds(service.process.pid)
    except (OSError, IndexError, ValueError):  # ended meanwhile
        return 0.0


@contextmanager
def _answered(service: Service) -> Iterator[None]:
    """A request of the service that fails stops the run with a message that names it and, for
    a request left without an answer, the bound and its option."""
    import httpx

    def request(exc: httpx.RequestError | httpx.HTTPStatusError) -> str:
        try:
            return f"{exc.request.method} {exc.request.url.path}"
        except RuntimeError:
            return "a request"

    try:
        yield
    except httpx.TimeoutException as exc:
        raise Stopped(
            f"{service.label}: timed out: {request(exc)} got no answer within "
            f"{service.bounds.answer:.0f} s, the bound --answer-timeout sets. Run again with "
            f"--answer-timeout SECONDS to wait longer; {service.state()}"
        ) from None
    except httpx.HTTPStatusError as exc:
        raise Stopped(
            f"{service.label}: {request(exc)} answered {exc.response.status_code} "
            f"{exc.response.text[:300]!r}; {service.state()}"
        ) from None
    except httpx.TransportError as exc:
        raise Stopped(
            f"{service.label}: {request(exc)} failed ({type(exc).__name__}: {exc}); "
            f"{service.state()}"
        ) from None


def _credentials(service: Service) -> None:
    """A user with a session, an agent with two delegation tokens (one minted from a principal
    token of the user, one from the user's session) and an API key (its slow hash paid here),
    as the routes' headers."""
    import httpx

    say(f"{service.label}: a user, an agent, its delegation tokens and an API key")
    with (
        _answered(service),
        httpx.Client(base_url=service.base, timeout=service.bounds.answer) as client,
    ):
        email = f"builds-{secrets.token_hex(4)}@example.com"
        client.post("/auth/signup", json={"email": email, "password": PASSWORD}).raise_for_status()
        signin = client.post("/auth/signin", json={"email": email, "password": PASSWORD})
        signin.raise_for_status()
        auth = {"Authorization": f"Bearer {signin.json()['access_token']}"}
        agent = client.post(
            "/agents", headers=auth, json={"name": "bench", "allowed_scopes": ["reports:read"]}
        )
        agent.raise_for_status()
        delegations = {}
        for route, from_session in (("delegation", False), ("delegation_session", True)):
            delegation = client.post(
                f"/agents/{agent.json()['id']}/delegations",
                headers=auth,
                json={
                    "scopes": ["reports:read"],
                    "expires_in_seconds": 3600,
                    "from_session": from_session,
                },
            )
            delegation.raise_for_status()
            delegations[route] = {"X-Delegation-Token": delegation.json()["delegation_token"]}
        key = client.post(
            "/api-keys", headers=auth, json={"name": "bench", "scopes": ["reports:read"]}
        )
        key.raise_for_status()
        headers = {
            "unprotected": {},
            "session": auth,
            **delegations,
            "api_key": {"X-API-Key": key.json()["key"]},
        }
        for route, _name, path in ROUTES:
            service.routes[route] = (path, headers[route])
            client.get(path, headers=headers[route]).raise_for_status()


# -- instructions --------------------------------------------------------------------------------


def _callgrind_control(service: Service, *args: str) -> None:
    try:
        subprocess.run(
            ["callgrind_control", *args, str(service.process.pid)],
            check=True,
            capture_output=True,
            timeout=service.bounds.answer,
        )
    except subprocess.TimeoutExpired:
        raise Stopped(
            f"{service.label}: timed out: callgrind_control {' '.join(args)} did not end within "
            f"{service.bounds.answer:.0f} s, the bound --answer-timeout sets. Run again with "
            f"--answer-timeout SECONDS to wait longer; {service.state()}"
        ) from None
    except subprocess.CalledProcessError as exc:
        raise Stopped(
            f"{service.label}: callgrind_control {' '.join(args)} failed "
            f"({exc.stderr.decode(errors='replace').strip()!r}); {service.state()}"
        ) from None


def _callgrind_total(service: Service, workdir: Path) -> int:
    """Dump the service's counters and return the instructions counted since the last zeroing."""
    _callgrind_control(service, "-d")
    dumps = sorted(workdir.glob(f"*.{service.process.pid}.*"), key=lambda p: p.stat().st_mtime)
    text = dumps[-1].read_text() if dumps else ""
    for dump in dumps:
        dump.unlink()
    found = re.search(r"^(?:summary|totals): (\d+)", text, re.MULTILINE)
    if found is None:
        raise Stopped(f"{service.label}: no total in callgrind's dump; {service.state()}")
    return int(found.group(1))


def _instructions_of(
    service: Service,
    workdir: Path,
    requests: int,
    repeats: int,
    into: dict[str, list[float]],
) -> None:
    """`repeats` measures of `requests` per route, each added to `into[route]` once taken."""
    import httpx

    with (
        _answered(service),
        httpx.Client(base_url=service.base, timeout=service.bounds.answer) as client,
    ):
        for index in range(repeats):
            order = ROUTES[index % len(ROUTES) :] + ROUTES[: index % len(ROUTES)]
            for route, name, _path in order:
                path, headers = service.routes[route]
                if _abandon.is_set():
                    raise _Abandoned(f"{service.label}: gave up measuring")
                for _ in range(max(10, requests // 10)):  # warm-up: caches, prepared statements
                    client.get(path, headers=headers).raise_for_status()
                _callgrind_control(service, "-z")
                for _ in range(requests):
                    client.get(path, headers=headers).raise_for_status()
                count = _callgrind_total(service, workdir) / requests
                into[route].append(count)
                say(
                    f"{service.label}: measure {index + 1} of {repeats}, {name}: "
                    f"{count:,.0f} instructions per request"
                )


def instructions(
    builds: list[Build],
    processes: int,
    requests: int,
    repeats: int,
    bounds: Bounds,
    found: dict[str, Any],
) -> None:
    """Instructions per request of each build's service, `processes` services per build at
    once (each its own hash seed), `repeats` measures of `requests` per route in each. Fills
    `found` measure by measure: what was measured stays when the run stops."""
    runs: dict[str, dict[str, list[float]]] = {b.name: {r: [] for r, *_ in ROUTES} for b in builds}
    found.update(requests=requests, repeats=repeats, processes=processes, runs=runs)
    workdir = Path(tempfile.mkdtemp(prefix="korva-builds-"))
    jobs = [(build, seed) for seed in range(processes) for build in builds]
    labels = [f"{build.name} #{seed + 1}" if processes > 1 else build.name for build, seed in jobs]
    say(
        f"instructions per request: {len(jobs)} services under callgrind, side by side "
        f"(each may take up to {bounds.start:.0f} s to start: --start-timeout)"
    )
    try:
        with ExitStack() as stack, database.server_url() as server:
            databases = []
            for _ in jobs:
                url = database.with_database(server, f"korva_bench_{secrets.token_hex(4)}")
                database.ensure_database(url)
                stack.callback(database.drop_database, url)
                databases.append(url)

            def start(index: int) -> Service:
                build, seed = jobs[index]
                return stack.enter_context(
                    _service(
                        build,
                        labels[index],
                        databases[index],
                        workdir,
                        f"cg{index}",
                        bounds,
                        callgrind=True,
                        PYTHONHASHSEED=str(seed + 1),
                        # Audit events written per batch of 50, never on a timer: a service that
                        # callgrind slows down does no more timed work per request than another.
                        KORVA_DEMO_AUDIT_FLUSH_SECONDS="86400",
                    )
                )

            services = _each(start, range(len(jobs)))
            _each(_credentials, services)
            _each(
                lambda s: _instructions_of(s, workdir, requests, repeats, runs[s.build.name]),
                services,
            )
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# -- CPU under wrk -------------------------------------------------------------------------------


def _wrk(service: Service, url: str, script: Path, seconds: float) -> dict[str, Any]:
    try:
        return bench_service._wrk(url, script, seconds, CONNECTIONS, grace=service.bounds.answer)
    except subprocess.TimeoutExpired:
        raise Stopped(
            f"{service.label}: timed out: wrk's run of {seconds:.0f} s on {url} did not end "
            f"{service.bounds.answer:.0f} s after, the bound --answer-timeout sets. Run again "
            f"with --answer-timeout SECONDS to wait longer; {service.state()}"
        ) from None
    except (subprocess.CalledProcessError, RuntimeError) as exc:
        said = exc.stderr if isinstance(exc, subprocess.CalledProcessError) else str(exc)
        raise Stopped(
            f"{service.label}: wrk failed on {url} ({said!r}); {service.state()}"
        ) from None


def cpu_rounds(
    builds: list[Build], rounds: int, seconds: float, bounds: Bounds, found: dict[str, Any]
) -> None:
    """CPU per request of each route under wrk, in `rounds` alternating rounds after a warm-up
    one. Fills `found` run by run: what was measured stays when the run stops."""
    runs: dict[str, dict[str, list[float]]] = {b.name: {r: [] for r, *_ in ROUTES} for b in builds}
    refused: dict[str, dict[str, int]] = {b.name: {} for b in builds}
    logs: dict[str, str] = {}
    found.update(rounds=rounds, seconds=seconds, runs=runs, failed=refused, logs=logs)
    say(f"CPU per request under wrk: the service of each build, then {rounds} rounds")
    workdir = Path(tempfile.mkdtemp(prefix="korva-builds-"))
    try:
        with ExitStack() as stack, database.server_url() as server:
            services = []
            for index, build in enumerate(builds):
                url = database.with_database(server, f"korva_bench_{secrets.token_hex(4)}")
                database.ensure_database(url)
                stack.callback(database.drop_database, url)
                services.append(
                    stack.enter_context(
                        _service(
                            build,
                            build.name,
                            url,
                            workdir,
                            f"wrk{index}",
                            bounds,
                            callgrind=False,
                            KORVA_DEMO_POOL_SIZE=str(CONNECTIONS),
                        )
                    )
                )
            scripts = {}
            for service in services:
                _credentials(service)
                for route, _name, _path in ROUTES:
                    path, headers = service.routes[route]
                    script = workdir / f"{secrets.token_hex(4)}.lua"
                    script.write_text(bench_service._headers_script(headers))
                    scripts[service.build.name, route] = (service.base + path, script)
            try:
                for index in range(rounds + 1):  # the first round warms up
                    order = services if index % 2 == 0 else services[::-1]
                    which = f"round {index} of {rounds}" if index else "warm-up round"
                    for route, name, _path in ROUTES:
                        for service in order:
                            url, script = scripts[service.build.name, route]
                            pid = service.process.pid
                            before = bench_service._cpu_seconds(pid)
                            result = _wrk(service, url, script, seconds)
                            spent = bench_service._cpu_seconds(pid) - before
                            failed = result["non2xx"] + result["socket_errors"]
                            if failed:
                                counts = refused[service.build.name]
                                counts[route] = counts.get(route, 0) + failed
                            each = spent / max(result["requests"], 1)
                            if index:
                                runs[service.build.name][route].append(each)
                            say(
                                f"{which}, {name}, {service.build.name}: "
                                f"{result['requests']:,} requests, {each * 1e6:.0f} us of CPU "
                                f"each" + (f", {failed} failed" if failed else "")
                            )
            finally:
                for service in services:
                    if refused[service.build.name]:
                        logs[service.build.name] = service.log.read_text(errors="replace")[-2000:]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# -- report --------------------------------------------------------------------------------------


def _ratios(mine: list[float], theirs: list[float]) -> list[float]:
    # The rounds both builds ended (a stopped run may have measured one more for one of them).
    return [m / t for m, t in zip(mine, theirs, strict=False)]


def summarize(
    builds: list[Build], counted: dict[str, Any], timed: dict[str, Any]
) -> dict[str, Any]:
    """Per route, each build's figures and their ratio, from what was measured: a route is left
    out of a figure that has no measure of it for both builds (a run that stopped)."""
    this, other = builds[0].name, builds[1].name
    rows = []
    for route, name, path in ROUTES:
        row: dict[str, Any] = {"id": route, "name": name, "path": path}
        mine = counted.get("runs", {}).get(this, {}).get(route)
        theirs = counted.get("runs", {}).get(other, {}).get(route)
        if mine and theirs:
            row["instructions"] = {this: statistics.median(mine), other: statistics.median(theirs)}
            row["instructions_ratio"] = statistics.median(mine) / statistics.median(theirs)
            # Every measure of one build against every one of the other: their spread.
            pairs = [m / t for m in mine for t in theirs]
            row["instructions_ratio_range"] = (min(pairs), max(pairs))
        mine = timed.get("runs", {}).get(this, {}).get(route)
        theirs = timed.get("runs", {}).get(other, {}).get(route)
        if mine and theirs:
            ratios = _ratios(mine, theirs)
            row["cpu_us"] = {
                this: statistics.median(mine) * 1e6,
                other: statistics.median(theirs) * 1e6,
            }
            row["cpu_ratio"] = statistics.median(ratios)
            row["cpu_ratio_range"] = (min(ratios), max(ratios))
        rows.append(row)
    # What the session's check costs a delegation, within each build.
    by_id = {row["id"]: row for row in rows}
    minted = by_id["delegation_session"].get("instructions")
    plain = by_id["delegation"].get("instructions")
    session_check = (
        {build: minted[build] / plain[build] for build in minted} if minted and plain else {}
    )
    return {
        "this": this,
        "other": other,
        "instructions": counted,
        "cpu": timed,
        "rows": rows,
        "delegation_from_session_over_plain": session_check,
    }


def print_summary(result: dict[str, Any]) -> None:
    counted, timed = result["instructions"], result["cpu"]
    print()
    print(f"This build against {result['other']}: the demo service of each, side by side")
    if counted:
        print(
            f"  instructions per request (callgrind, {counted['processes']} services per build, "
            f"{counted['repeats']} x {counted['requests']} requests per route in each)"
        )
    if timed:
        print(
            f"  CPU per request under wrk ({CONNECTIONS} connections, "
            f"{timed['rounds']} alternating rounds of {timed['seconds']:.0f} s per route)"
        )
    print(
        f"  {'route':<45} {'instr. this':>12} {'other':>12} {'ratio':>6} {'spread':>13}   "
        f"{'CPU this':>9} {'other':>7} {'ratio':>6} {'rounds':>12}"
    )
    for row in result["rows"]:
        line = f"  {row['name']:<45}"
        if "instructions" in row:
            counts = list(row["instructions"].values())
            low, high = row["instructions_ratio_range"]
            line += (
                f" {counts[0]:12,.0f} {counts[1]:12,.0f} {row['instructions_ratio']:5.3f}x "
                f"{low:5.3f}-{high:5.3f}x"
            )
        else:
            line += f" {'(not measured)' if counted else '(no valgrind)':>47}"
        if "cpu_ratio" in row:
            cpu = list(row["cpu_us"].values())
            low, high = row["cpu_ratio_range"]
            line += (
                f"   {cpu[0]:7.0f}us {cpu[1]:5.0f}us {row['cpu_ratio']:5.2f}x "
                f"{low:4.2f}-{high:4.2f}x"
            )
        print(line)
    session_check = result.get("delegation_from_session_over_plain")
    if session_check:
        print(
            "  instructions of a delegation token minted from a session over one minted from the "
            "user: " + ", ".join(f"{build} {ratio:.3f}x" for build, ratio in session_check.items())
        )
    for build, counts in (timed.get("failed") or {}).items():
        if counts:
            print(f"  answers other than 2xx under wrk, {build}: {counts}")
            print("    " + timed["logs"].get(build, "").replace("\n", "\n    "))


def run(against: str, quick: bool = False, bounds: Bounds | None = None) -> dict[str, Any]:
    """Both parts, then the summary of what they measured. A part that stops ends the run:
    the result says what stopped it under "stopped" (None when it ran to its end)."""
    global _began
    _began = time.monotonic()
    _abandon.clear()
    bounds = bounds or Bounds()
    counted: dict[str, Any] = {}
    timed: dict[str, Any] = {}
    stopped: str | None = None
    builds: list[Build] = []
    try:
        builds = [this_build(), other_build(against)]
        if shutil.which("valgrind") and shutil.which("callgrind_control"):
            processes, requests, repeats = (1, 100, 2) if quick else (2, 200, 3)
            instructions(builds, processes, requests, repeats, bounds, counted)
            print_summary(summarize(builds, counted, {}))
        else:
            say("instructions per request: skipped, valgrind is not installed")
        if shutil.which("wrk"):
            rounds, seconds = (4, 3.0) if quick else (6, 5.0)
            cpu_rounds(builds, rounds, seconds, bounds, timed)
        else:
            say("CPU per request under wrk: skipped, wrk is not installed")
    except Stopped as exc:
        stopped = str(exc)
    except KeyboardInterrupt:
        stopped = "interrupted"
    except Exception as exc:  # noqa: BLE001 - a fault of the bench: keep what it measured
        traceback.print_exc()
        stopped = f"an unexpected {type(exc).__name__}: {exc}"
    if not builds:
        return {"against": against, "rows": [], "stopped": stopped}
    result = summarize(builds, counted, timed)
    result["stopped"] = stopped
    print_summary(result)
    return result


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", required=True, help="the commit to measure against")
    parser.add_argument("--quick", action="store_true", help="fewer and shorter measures")
    parser.add_argument("--start-timeout", type=float, default=START_SECONDS, metavar="SECONDS")
    parser.add_argument("--answer-timeout", type=float, default=ANSWER_SECONDS, metavar="SECONDS")
    args = parser.parse_args()
    done = run(args.against, args.quick, Bounds(args.start_timeout, args.answer_timeout))
    if done["stopped"]:
        print(f"\nthe run stopped: {done['stopped']}", file=sys.stderr)
        raise SystemExit(1)
