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

Usage: python bench/bench_builds.py --against REV [--quick]   (scripts/bench --against REV)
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
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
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
# Generous bounds that only stop a hung run: a service under callgrind starts in minutes.
START_SECONDS = 1200.0
ANSWER_SECONDS = 600.0


@dataclass(frozen=True)
class Build:
    name: str
    pythonpath: str | None  # where its module is; None: what this interpreter imports
    source: str | None  # its Python layer in developer mode (KORVA_DEV_SRC)


def _git(*args: str) -> str:
    return subprocess.run(
        ["git", *args], cwd=ROOT, capture_output=True, text=True, check=True
    ).stdout.strip()


def other_build(rev: str) -> Build:
    """`rev` exported under build/against/ and built there (once; a later run reuses it)."""
    sha = _git("rev-parse", "--verify", f"{rev}^{{commit}}")
    tree = ROOT / "build" / "against" / sha[:12]
    module_dir = tree / "build" / "dev"
    if not list(module_dir.glob("korva*.so")):
        tree.mkdir(parents=True, exist_ok=True)
        archive = subprocess.Popen(["git", "archive", sha], cwd=ROOT, stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(tree)], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise RuntimeError(f"git archive {sha} failed")
        venv = tree / ".venv"
        if not venv.exists():
            venv.symlink_to((ROOT / ".venv").resolve())
        print(f"building {rev} ({sha[:12]}) in {tree.relative_to(ROOT)} ...", flush=True)
        subprocess.run(
            ["bash", "scripts/dev-build"],
            cwd=tree,
            env={**os.environ, "KORVA_BUILD_DIR": "build/dev"},
            check=True,
            stdout=subprocess.DEVNULL,
        )
    return Build(f"{rev} ({sha[:12]})", str(module_dir), str(tree / "src"))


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
    process: subprocess.Popen[bytes]
    base: str
    log: Path
    routes: dict[str, tuple[str, dict[str, str]]] = field(default_factory=dict)


@contextmanager
def _service(
    build: Build, db_url: str, workdir: Path, tag: str, *, callgrind: bool, **settings: str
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
    command = [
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
    if callgrind:
        command = [
            "valgrind",
            "--tool=callgrind",
            f"--callgrind-out-file={workdir}/{tag}.%p",
            *command,
        ]
    log = workdir / f"{tag}.log"
    with open(log, "wb") as out:
        process = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT)
    service = Service(build, process, f"http://127.0.0.1:{port}", log)
    try:
        _wait_until_ready(service)
        yield service
    finally:
        from korva_demo.server import stop

        stop(process, timeout=ANSWER_SECONDS)


def _wait_until_ready(service: Service) -> None:
    import httpx

    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if service.process.poll() is not None:
            raise RuntimeError(
                f"{service.build.name}: the service exited:\n"
                + service.log.read_text(errors="replace")[-3000:]
            )
        try:
            if httpx.get(service.base + "/health", timeout=ANSWER_SECONDS).status_code == 200:
                return
        except httpx.TransportError:
            time.sleep(0.2)
    raise RuntimeError(f"{service.build.name}: the service did not start")


def _credentials(service: Service) -> None:
    """A user with a session, an agent with two delegation tokens (one minted from a principal
    token of the user, one from the user's session) and an API key (its slow hash paid here),
    as the routes' headers."""
    import httpx

    with httpx.Client(base_url=service.base, timeout=ANSWER_SECONDS) as client:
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


def _callgrind_total(service: Service, workdir: Path) -> int:
    """Dump the service's counters and return the instructions counted since the last zeroing."""
    pid = service.process.pid
    subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True)
    dumps = sorted(workdir.glob(f"*.{pid}.*"), key=lambda p: p.stat().st_mtime)
    text = dumps[-1].read_text()
    for dump in dumps:
        dump.unlink()
    found = re.search(r"^(?:summary|totals): (\d+)", text, re.MULTILINE)
    if found is None:
        raise RuntimeError(f"no total in callgrind's dump of {service.build.name}")
    return int(found.group(1))


def _instructions_of(
    service: Service, workdir: Path, requests: int, repeats: int
) -> dict[str, list[float]]:
    import httpx

    found: dict[str, list[float]] = {route: [] for route, *_ in ROUTES}
    pid = str(service.process.pid)
    with httpx.Client(base_url=service.base, timeout=ANSWER_SECONDS) as client:
        for index in range(repeats):
            order = ROUTES[index % len(ROUTES) :] + ROUTES[: index % len(ROUTES)]
            for route, _name, _path in order:
                path, headers = service.routes[route]
                for _ in range(max(10, requests // 10)):  # warm-up: caches, prepared statements
                    client.get(path, headers=headers).raise_for_status()
                subprocess.run(["callgrind_control", "-z", pid], check=True, capture_output=True)
                for _ in range(requests):
                    client.get(path, headers=headers).raise_for_status()
                found[route].append(_callgrind_total(service, workdir) / requests)
    return found


def instructions(
    builds: list[Build], processes: int, requests: int, repeats: int
) -> dict[str, Any]:
    """Instructions per request of each build's service, `processes` services per build at
    once (each its own hash seed), `repeats` measures of `requests` per route in each."""
    workdir = Path(tempfile.mkdtemp(prefix="korva-builds-"))
    jobs = [(build, seed) for seed in range(processes) for build in builds]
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
                        databases[index],
                        workdir,
                        f"cg{index}",
                        callgrind=True,
                        PYTHONHASHSEED=str(seed + 1),
                        # Audit events written per batch of 50, never on a timer: a service that
                        # callgrind slows down does no more timed work per request than another.
                        KORVA_DEMO_AUDIT_FLUSH_SECONDS="86400",
                    )
                )

            with ThreadPoolExecutor(len(jobs)) as pool:
                services = list(pool.map(start, range(len(jobs))))
                list(pool.map(_credentials, services))
                counted = list(
                    pool.map(lambda s: _instructions_of(s, workdir, requests, repeats), services)
                )
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    per_build: dict[str, dict[str, list[float]]] = {b.name: {} for b in builds}
    for (build, _seed), figures in zip(jobs, counted, strict=True):
        for route, values in figures.items():
            per_build[build.name].setdefault(route, []).extend(values)
    return {"requests": requests, "repeats": repeats, "processes": processes, "runs": per_build}


# -- CPU under wrk -------------------------------------------------------------------------------


def cpu_rounds(builds: list[Build], rounds: int, seconds: float) -> dict[str, Any]:
    workdir = Path(tempfile.mkdtemp(prefix="korva-builds-"))
    runs: dict[str, dict[str, list[float]]] = {b.name: {r: [] for r, *_ in ROUTES} for b in builds}
    refused: dict[str, dict[str, int]] = {b.name: {} for b in builds}
    logs: dict[str, str] = {}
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
                            url,
                            workdir,
                            f"wrk{index}",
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
            for index in range(rounds + 1):  # the first round warms up
                order = services if index % 2 == 0 else services[::-1]
                for route, _name, _path in ROUTES:
                    for service in order:
                        url, script = scripts[service.build.name, route]
                        pid = service.process.pid
                        before = bench_service._cpu_seconds(pid)
                        result = bench_service._wrk(url, script, seconds, CONNECTIONS)
                        spent = bench_service._cpu_seconds(pid) - before
                        failed = result["non2xx"] + result["socket_errors"]
                        if failed:
                            counts = refused[service.build.name]
                            counts[route] = counts.get(route, 0) + failed
                        if index:
                            runs[service.build.name][route].append(spent / result["requests"])
            for service in services:
                if refused[service.build.name]:
                    logs[service.build.name] = service.log.read_text(errors="replace")[-2000:]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return {"rounds": rounds, "seconds": seconds, "runs": runs, "failed": refused, "logs": logs}


# -- report --------------------------------------------------------------------------------------


def _ratios(mine: list[float], theirs: list[float]) -> list[float]:
    return [m / t for m, t in zip(mine, theirs, strict=True)]


def summarize(
    builds: list[Build], counted: dict[str, Any], timed: dict[str, Any]
) -> dict[str, Any]:
    this, other = builds[0].name, builds[1].name
    rows = []
    for route, name, path in ROUTES:
        row: dict[str, Any] = {"id": route, "name": name, "path": path}
        if counted:
            mine, theirs = counted["runs"][this][route], counted["runs"][other][route]
            row["instructions"] = {this: statistics.median(mine), other: statistics.median(theirs)}
            row["instructions_ratio"] = statistics.median(mine) / statistics.median(theirs)
            # Every measure of one build against every one of the other: their spread.
            pairs = [m / t for m in mine for t in theirs]
            row["instructions_ratio_range"] = (min(pairs), max(pairs))
        if timed:
            mine, theirs = timed["runs"][this][route], timed["runs"][other][route]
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
            line += f" {'(no valgrind)':>47}"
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


def run(against: str, quick: bool = False) -> dict[str, Any]:
    builds = [this_build(), other_build(against)]
    counted: dict[str, Any] = {}
    if shutil.which("valgrind") and shutil.which("callgrind_control"):
        processes, requests, repeats = (1, 100, 2) if quick else (2, 200, 3)
        counted = instructions(builds, processes, requests, repeats)
        print_summary(summarize(builds, counted, {}))
    else:
        print("instructions per request: skipped, valgrind is not installed")
    timed: dict[str, Any] = {}
    if shutil.which("wrk"):
        rounds, seconds = (4, 3.0) if quick else (6, 5.0)
        timed = cpu_rounds(builds, rounds, seconds)
    else:
        print("CPU per request under wrk: skipped, wrk is not installed")
    result = summarize(builds, counted, timed)
    print_summary(result)
    return result


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", required=True, help="the commit to measure against")
    parser.add_argument("--quick", action="store_true", help="fewer and shorter measures")
    args = parser.parse_args()
    run(args.against, args.quick)
