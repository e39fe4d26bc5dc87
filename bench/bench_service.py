"""End-to-end figures of the demo service: load with wrk, and a database outage under load.

Everything runs on 127.0.0.1 and stops by itself: the service is the demo application under
uvicorn with one worker (the DPoP replay cache and the API key memo live in each process), in a
database of its own that is dropped afterwards.

- Load: wrk with 50 connections on the unprotected route, the floor route (one prepared
  primary-key SELECT through an asyncpg pool, no korva), the PyJWT reference route, the
  session-token route, the API-key route and the DPoP-bound API-key route (proofs made
  beforehand, one per request, fed by a Lua script; nonces off), in alternating rounds. Per route:
  requests/s, p50 and p99, the CPU time per request of the service process and of the database
  backends serving it (both from /proc), each route's throughput as a fraction of the unprotected
  one, and the event-loop lag the service measured in itself. The ratios of the protected routes'
  CPU per request (session and API key over the floor, DPoP-bound over API key) are the medians
  of the rounds' ratios. Then a wrong key sharing a real key's preview, once for a real key found
  by its digest and once for one stored without a digest (the preview path, with its slow
  hashes), a new wrong key per request.
- First validations: the service's CPU time and the wall time of one first validation of a key
  (the verification memo knows nothing of it yet) against a burst of 50 concurrent first
  validations of one key.
- DPoP replay stores: the DPoP-bound route at full rate, once with each store (in process,
  PostgreSQL, Redis), for longer than a short proof window (4 s of age, 1 s of leeway), with
  proofs made beforehand for each second of the run: no fresh proof may be refused. A proof whose
  window had closed by the time the service came to it (a busy machine can hold a request that
  long) is refused as it should be: the service counts those apart ("late"). Requests/s per
  store next to the in-process figure, and what the in-process store holds at the end.
- Fault: a closed-loop httpx load on the session, API-key and DPoP routes while the service's
  database refuses connections for a few seconds and its open connections are terminated
  (`ALTER DATABASE ... ALLOW_CONNECTIONS false` and `pg_terminate_backend`, for this database
  only). What a client saw before, during and after; how long recovery took; then, after the
  service closed, audit rows against the events the gateway emitted.
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

from korva_demo import database  # noqa: E402
from korva_demo.server import RunningServer, serve  # noqa: E402

CONNECTIONS = 50
WRK_THREADS = 4
PASSWORD = "Correct horse battery staple 7"

_DONE_LUA = """
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'WRKJSON {"requests": %d, "duration_us": %d, "p50_us": %d, "p99_us": %d, '
    .. '"non2xx": %d, "socket_errors": %d}\\n',
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
"""


def _lua_string(text: str) -> str:
    return json.dumps(text)  # a JSON string of ASCII text is a valid Lua string literal


def _headers_script(headers: dict[str, str]) -> str:
    lines = [f"wrk.headers[{_lua_string(k)}] = {_lua_string(v)}" for k, v in headers.items()]
    return "\n".join(lines) + "\n" + _DONE_LUA


def _proof_script(proof_dir: Path, path: str, key: str) -> str:
    return (
        f"""
local next_id = 1
function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end
function init(args)
  proofs = {{}}
  for line in io.lines({_lua_string(str(proof_dir))} .. "/proofs_" .. id .. ".txt") do
    proofs[#proofs + 1] = line
  end
  sent = 0
end
function request()
  sent = sent + 1
  local proof = proofs[((sent - 1) % #proofs) + 1]
  return wrk.format("GET", {_lua_string(path)},
                    {{["X-API-Key"] = {_lua_string(key)}, ["DPoP"] = proof}})
end
"""
        + _DONE_LUA
    )


def _timed_proof_script(proof_dir: Path, path: str, key: str) -> str:
    # Each line: the proof's iat, a space, the proof; in iat order. A request takes the next
    # proof not older than a second, so every proof sent is fresh whatever the rate.
    return (
        f"""
local next_id = 1
function setup(thread)
  thread:set("id", next_id)
  next_id = next_id + 1
end
function init(args)
  iats, proofs = {{}}, {{}}
  for line in io.lines({_lua_string(str(proof_dir))} .. "/proofs_" .. id .. ".txt") do
    local space = string.find(line, " ")
    iats[#iats + 1] = tonumber(string.sub(line, 1, space - 1))
    proofs[#proofs + 1] = string.sub(line, space + 1)
  end
  at = 1
end
function request()
  local oldest = os.time() - 1
  while at < #proofs and iats[at] < oldest do at = at + 1 end
  local proof = proofs[at]
  at = at + 1
  return wrk.format("GET", {_lua_string(path)},
                    {{["X-API-Key"] = {_lua_string(key)}, ["DPoP"] = proof}})
end
"""
        + _DONE_LUA
    )


def _wrk(
    url: str, script: Path, seconds: float, connections: int = CONNECTIONS, grace: float = 60.0
) -> dict[str, Any]:
    """One wrk run of `seconds`; a wrk that has not ended `grace` seconds after is stopped
    (subprocess.TimeoutExpired)."""
    done = subprocess.run(
        [
            "wrk",
            f"-t{WRK_THREADS}",
            f"-c{connections}",
            f"-d{max(1, round(seconds))}s",
            "--timeout",
            "10s",
            "-s",
            str(script),
            url,
        ],
        capture_output=True,
        text=True,
        timeout=seconds + grace,
        check=True,
    )
    for line in done.stdout.splitlines():
        if line.startswith("WRKJSON "):
            result = json.loads(line[len("WRKJSON ") :])
            result["rps"] = result["requests"] / (result["duration_us"] / 1e6)
            return result
    raise RuntimeError("wrk printed no summary:\n" + done.stdout + done.stderr)


# -- the service -------------------------------------------------------------------------------


@contextmanager
def _database() -> Iterator[str]:
    with database.server_url() as server:
        url = database.with_database(server, f"korva_bench_{secrets.token_hex(4)}")
        database.ensure_database(url)
        try:
            yield url
        finally:
            database.drop_database(url)


def _service_env(db_url: str, workdir: Path, **extra: str) -> dict[str, str]:
    env = {
        "KORVA_DEMO_DATABASE_URL": database.asyncpg_url(db_url),
        "KORVA_DEMO_SECRET_KEY": secrets.token_urlsafe(48),
        "KORVA_BENCH_REFERENCE_SECRET": secrets.token_urlsafe(48),
        "KORVA_BENCH_AUDIT_COUNT_FILE": str(workdir / "audit-count"),
    }
    env.update(extra)
    return env


@contextmanager
def _service(env: dict[str, str], log: Path) -> Iterator[RunningServer]:
    with serve("service_app:create_app", env, app_dirs=(EXAMPLES, HERE), log_path=log) as running:
        yield running


class _Credentials:
    """A user with a session, a scoped API key, a DPoP-bound key and a PyJWT token."""

    def __init__(self, base_url: str, reference_secret: str) -> None:
        import httpx
        import jwt

        from korva.client import DPoPClient

        email = f"bench-{secrets.token_hex(3)}@example.com"
        with httpx.Client(base_url=base_url, timeout=60) as client:
            user = client.post("/auth/signup", json={"email": email, "password": PASSWORD})
            user.raise_for_status()
            signin = client.post("/auth/signin", json={"email": email, "password": PASSWORD})
            signin.raise_for_status()
            self.session = signin.json()["access_token"]
            self.user_id = user.json()["id"]
            auth = {"Authorization": f"Bearer {self.session}"}
            key = client.post(
                "/api-keys", headers=auth, json={"name": "bench", "scopes": ["reports:read"]}
            )
            key.raise_for_status()
            self.api_key = key.json()["key"]
            self.dpop = DPoPClient()
            bound = client.post(
                "/api-keys",
                headers=auth,
                json={
                    "name": "bench-bound",
                    "scopes": ["reports:read"],
                    "dpop_jkt": self.dpop.jwk_thumbprint,
                },
            )
            bound.raise_for_status()
            self.bound_key = bound.json()["key"]
            # The first use of a key pays the slow hash; later ones hit the verification memo.
            client.get("/reports", headers={"X-API-Key": self.api_key}).raise_for_status()
            # The bound key's without a proof (verified, then refused for the missing proof): a
            # proof sent along would have aged during that hash, past a short proof window on a
            # busy machine.
            unproven = client.get("/reports/dpop", headers={"X-API-Key": self.bound_key})
            if unproven.status_code != 401:
                raise RuntimeError(f"the bound key without a proof answered {unproven.text}")
            url = base_url + "/reports/dpop"
            proof = self.dpop.create_proof("GET", url, access_token=self.bound_key)
            client.get(
                "/reports/dpop", headers={"X-API-Key": self.bound_key, "DPoP": proof}
            ).raise_for_status()
        self.reference = jwt.encode(
            {"sub": user.json()["id"], "email": email, "exp": int(time.time()) + 3600},
            reference_secret,
            algorithm="HS256",
        )
        self._base_url = base_url

    def new_key(self) -> str:
        """A fresh API key with the route's scope, never used yet."""
        import httpx

        key = httpx.post(
            self._base_url + "/api-keys",
            headers={"Authorization": f"Bearer {self.session}"},
            json={"name": "bench-cold", "scopes": ["reports:read"]},
            timeout=60,
        )
        key.raise_for_status()
        return key.json()["key"]


# -- load --------------------------------------------------------------------------------------


def _cpu_seconds(pid: int) -> float:
    """User plus system CPU time of process `pid` (all its threads) from /proc."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _settle(pid: int, limit: float = 120.0) -> None:
    """Wait (bounded) until process `pid` is idle: less than 20 ms of CPU in half a second."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        before = _cpu_seconds(pid)
        time.sleep(0.5)
        if _cpu_seconds(pid) - before < 0.02:
            return


class _DatabaseCpu:
    """CPU time of the PostgreSQL backends serving one database (from /proc, same machine)."""

    def __init__(self, db_url: str) -> None:
        import psycopg2

        self.name = database.database_name(db_url)
        self.admin = psycopg2.connect(
            database.with_database(database.libpq_url(db_url), "postgres")
        )
        self.admin.autocommit = True

    def sample(self) -> dict[int, float]:
        with self.admin.cursor() as cur:
            cur.execute("SELECT pid FROM pg_stat_activity WHERE datname = %s", (self.name,))
            pids = [pid for (pid,) in cur.fetchall()]
        found = {}
        for pid in pids:
            try:
                found[pid] = _cpu_seconds(pid)
            except OSError:  # ended meanwhile, or not on this machine
                pass
        return found

    @staticmethod
    def spent(before: dict[int, float], after: dict[int, float]) -> float:
        return sum(cpu - before.get(pid, 0.0) for pid, cpu in after.items())

    def close(self) -> None:
        self.admin.close()


# Wrong keys: the preview of a real key and random characters after it, a new one per request
# (concurrent requests presenting one key would share its verification).
_WRONG_KEY_LUA = """
local preview = %s
local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16) %% 100000)
end
function request()
  local tail = {}
  for i = 1, 41 do
    local n = math.random(1, #alphabet)
    tail[i] = alphabet:sub(n, n)
  end
  return wrk.format("GET", %s, {["X-API-Key"] = preview .. table.concat(tail)})
end
"""

# id, name, path. The DPoP route comes last: each of its requests is audited, and the audit
# writer's batches would still be running (and weigh on the event loop) during a route measured
# after it.
ROUTES = (
    ("unprotected", "unprotected", "/health"),
    ("floor", "floor: one prepared primary-key SELECT (asyncpg pool)", "/floor"),
    ("reference", "PyJWT reference (bearer JWT in a dependency)", "/reference"),
    ("session", "session token", "/me"),
    ("api_key", "API key", "/reports"),
    ("wrong_key", "API key: wrong key with a real key's preview", "/reports"),
    ("wrong_key_legacy", "  same, real key stored without a digest", "/reports"),
    ("dpop", "DPoP-bound API key", "/reports/dpop"),
)
# The wrong key of a key stored without a digest costs two slow hashes per request: a shorter run.
LEGACY_SECONDS = 3.0


def _write_proofs(workdir: Path, creds: _Credentials, url: str, count: int, tag: str) -> Path:
    proof_dir = workdir / f"proofs-{tag}"
    proof_dir.mkdir()
    per_thread = count // WRK_THREADS + 1
    for thread in range(1, WRK_THREADS + 1):
        lines = (
            creds.dpop.create_proof("GET", url, access_token=creds.bound_key)
            for _ in range(per_thread)
        )
        (proof_dir / f"proofs_{thread}.txt").write_text("\n".join(lines) + "\n")
    return proof_dir


def _legacy_key(db_url: str, creds: _Credentials) -> str:
    """A key as stored before digests existed: issued, then its digest removed."""
    import psycopg2

    key = creds.new_key()
    digest = hashlib.sha256(key.encode()).hexdigest()
    with psycopg2.connect(database.libpq_url(db_url)) as conn, conn.cursor() as cur:
        cur.execute("UPDATE korva.api_keys SET key_digest = NULL WHERE key_digest = %s", (digest,))
        assert cur.rowcount == 1
    return key


def _script(
    route: str, workdir: Path, creds: _Credentials, base: str, tag: str, **ctx: Any
) -> Path:
    """The Lua script of one wrk run of `route` (`tag` names the run)."""
    path = next(p for r, _n, p in ROUTES if r == route)
    if route == "dpop":
        # One proof per request, made beforehand (a used proof is a replay and would fail).
        proofs = _write_proofs(workdir, creds, base + path, ctx["proofs"], tag)
        text = _proof_script(proofs, path, creds.bound_key)
    elif route in ("wrong_key", "wrong_key_legacy"):
        real = creds.api_key if route == "wrong_key" else ctx["legacy_key"]
        text = _WRONG_KEY_LUA % (_lua_string(real[:8]), _lua_string(path)) + _DONE_LUA
    else:
        headers = {
            "unprotected": {},
            "floor": {},
            "reference": {"Authorization": f"Bearer {creds.reference}"},
            "session": {"Authorization": f"Bearer {creds.session}"},
            "api_key": {"X-API-Key": creds.api_key},
        }[route]
        text = _headers_script(headers)
    file = workdir / f"{route}-{tag}.lua"
    file.write_text(text)
    return file


# Routes measured in alternating rounds (machines here are noisy: each round of each route sees
# about the same conditions), then the two wrong-key rows once each.
ALTERNATING = ("unprotected", "floor", "reference", "session", "api_key", "dpop")


def load(seconds: float, warmup: float, rounds: int) -> dict[str, Any]:
    import httpx

    workdir = Path(tempfile.mkdtemp(prefix="korva-bench-"))
    per_round = seconds / rounds
    try:
        with _database() as db_url:
            # The pool sized for the concurrency, as a deployment would size it: with the default
            # (5 + 10 overflow) under 50 connections the pool keeps opening and closing them.
            env = _service_env(db_url, workdir, KORVA_DEMO_POOL_SIZE=str(CONNECTIONS))
            log = workdir / "load.log"
            db_cpu = _DatabaseCpu(db_url)
            try:
                with _service(env, log) as running:
                    base = running.base_url
                    pid = running.process.pid
                    creds = _Credentials(base, env["KORVA_BENCH_REFERENCE_SECRET"])
                    ctx: dict[str, Any] = {"legacy_key": _legacy_key(db_url, creds)}
                    runs: dict[str, list[dict[str, Any]]] = {route: [] for route, *_ in ROUTES}

                    def measure(route: str, run_for: float, tag: str) -> None:
                        path = next(p for r, _n, p in ROUTES if r == route)
                        url = base + (f"{path}?user={creds.user_id}" if route == "floor" else path)
                        if route == "dpop":
                            # Enough for half again the API key route's rate.
                            rate = runs["api_key"][-1]["rps"] if runs["api_key"] else 3000
                            ctx["proofs"] = int(rate * 1.5 * run_for) + 1000
                        script = _script(route, workdir, creds, base, tag, **ctx)
                        httpx.get(base + "/_bench/lag")  # start the lag window with the run
                        cpu_before, db_before = _cpu_seconds(pid), db_cpu.sample()
                        result = _wrk(url, script, run_for)
                        result["cpu_s"] = _cpu_seconds(pid) - cpu_before
                        result["db_cpu_s"] = db_cpu.spent(db_before, db_cpu.sample())
                        result["lag"] = httpx.get(base + "/_bench/lag").json()
                        runs[route].append(result)

                    for route in ALTERNATING:
                        measure(route, warmup, "warmup")
                        runs[route].clear()
                    for index in range(rounds):
                        for route in ALTERNATING:
                            measure(route, per_round, f"round{index}")
                    # The floor's pool and the provider's together come near the server's
                    # connection limit (other clients share it): the burst of first validations
                    # below could be refused a connection.
                    httpx.post(base + "/_bench/floor/close").raise_for_status()
                    for route in ("wrong_key", "wrong_key_legacy"):
                        measure(
                            route,
                            LEGACY_SECONDS if route == "wrong_key_legacy" else seconds / 2,
                            "run",
                        )
                    # Slow hashes of the preview path still running for requests that wrk
                    # gave up on would be counted against the first validations.
                    _settle(pid)
                    first_uses = _first_validations(base, pid, creds)
            finally:
                db_cpu.close()
            service_log = log.read_text(errors="replace")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    rows = [_combine(route, name, path, runs[route]) for route, name, path in ROUTES]
    by_id = {row["id"]: row for row in rows}
    base_rps = by_id["unprotected"]["rps"]
    for row in rows:
        row["fraction"] = row["rps"] / base_rps
    ratios = {
        "session_over_floor": _round_ratio(runs["session"], runs["floor"]),
        "api_key_over_floor": _round_ratio(runs["api_key"], runs["floor"]),
        "dpop_over_api_key": _round_ratio(runs["dpop"], runs["api_key"]),
        "burst_over_single_cpu": first_uses["burst_cpu_s"] / first_uses["single_cpu_s"],
        "burst_over_single_wall": first_uses["burst_wall_s"] / first_uses["single_wall_s"],
    }
    return {
        "seconds": seconds,
        "rounds": rounds,
        "connections": CONNECTIONS,
        "rows": rows,
        "ratios": ratios,
        "first_validations": first_uses,
        "audit_lost": service_log.count("Audit event lost"),
        "audit_queue_full": service_log.count("Audit queue full"),
    }


def _cpu_per_request(run: dict[str, Any]) -> float:
    return run["cpu_s"] / max(run["requests"], 1)


def _round_ratio(runs: list[dict[str, Any]], base: list[dict[str, Any]]) -> float:
    """The median over the rounds of one route's CPU per request over another's in the same
    round: a drift of the machine's speed during the run cancels out."""
    return statistics.median(
        _cpu_per_request(run) / _cpu_per_request(other)
        for run, other in zip(runs, base, strict=True)
    )


def _combine(route: str, name: str, path: str, runs: list[dict[str, Any]]) -> dict[str, Any]:
    """One row from a route's runs: totals for rates and CPU, medians for latencies and lag."""
    requests = sum(r["requests"] for r in runs)
    duration = sum(r["duration_us"] for r in runs) / 1e6

    def median(values: list[float]) -> float:
        return statistics.median(values) if values else 0.0

    return {
        "id": route,
        "name": name,
        "path": path,
        "runs": len(runs),
        "requests": requests,
        "rps": requests / duration,
        "p50_us": median([r["p50_us"] for r in runs]),
        "p99_us": median([r["p99_us"] for r in runs]),
        "non2xx": sum(r["non2xx"] for r in runs),
        "socket_errors": sum(r["socket_errors"] for r in runs),
        "cpu_us": sum(r["cpu_s"] for r in runs) / max(requests, 1) * 1e6,
        "cpu_us_rounds": [_cpu_per_request(r) * 1e6 for r in runs],
        "db_cpu_us": sum(r["db_cpu_s"] for r in runs) / max(requests, 1) * 1e6,
        "lag": {
            "p99_ms": median([r["lag"]["p99_ms"] for r in runs]),
            "max_ms": max((r["lag"]["max_ms"] for r in runs), default=0.0),
        },
    }


# -- first validations of one key ---------------------------------------------------------------

BURST = 50
SINGLES = 5
BURSTS = 3


def _first_validations(base: str, pid: int, creds: _Credentials) -> dict[str, Any]:
    """Server CPU and wall time of one first validation of a key (the verification memo knows
    nothing of it yet), against a burst of 50 concurrent first validations of one key."""
    import httpx

    def one(key: str) -> tuple[float, float]:
        cpu, start = _cpu_seconds(pid), time.perf_counter()
        httpx.get(base + "/reports", headers={"X-API-Key": key}, timeout=60).raise_for_status()
        return _cpu_seconds(pid) - cpu, time.perf_counter() - start

    async def burst(key: str) -> tuple[float, float]:
        limits = httpx.Limits(max_connections=BURST)
        async with httpx.AsyncClient(base_url=base, timeout=60, limits=limits) as client:
            # Connections opened first, so the burst measures validations, not handshakes.
            await asyncio.gather(*(client.get("/health") for _ in range(BURST)))
            cpu, start = _cpu_seconds(pid), time.perf_counter()
            answers = await asyncio.gather(
                *(client.get("/reports", headers={"X-API-Key": key}) for _ in range(BURST))
            )
            spent = _cpu_seconds(pid) - cpu, time.perf_counter() - start
        assert {a.status_code for a in answers} == {200}, {a.status_code for a in answers}
        return spent

    singles = [one(creds.new_key()) for _ in range(SINGLES)]
    bursts = [asyncio.run(burst(creds.new_key())) for _ in range(BURSTS)]
    return {
        "single_cpu_s": sum(c for c, _ in singles) / SINGLES,
        "single_wall_s": sum(w for _, w in singles) / SINGLES,
        "burst_cpu_s": sum(c for c, _ in bursts) / BURSTS,
        "burst_wall_s": sum(w for _, w in bursts) / BURSTS,
        "burst": BURST,
    }


# -- DPoP replay stores under load ---------------------------------------------------------------

DPOP_STORES = (("in process", "memory"), ("PostgreSQL", "postgresql"), ("Redis", "redis"))
DPOP_WINDOW = (4, 1)  # max_proof_age, iat_leeway: an entry leaves 6 s after its proof's iat
# Proofs made per wrk thread for each second of the run: several times what one thread sends.
PROOFS_PER_THREAD_SECOND = 500


def _redis_answers() -> bool:
    import socket

    try:
        with socket.create_connection(("127.0.0.1", 6379), timeout=1):
            return True
    except OSError:
        return False


def _timed_proofs(workdir: Path, creds: _Credentials, url: str, seconds: float) -> Path:
    """Proofs for every second from a moment after they are made until the run is over; returns
    once that moment has come."""
    from korva._engine import dpop_create_proof

    client = creds.dpop
    key = client._private_key  # the bench signs with a chosen iat; a client uses the clock

    def sign(iat: int) -> str:
        return dpop_create_proof(
            key, client.algorithm, client.jwk, "GET", url, iat, creds.bound_key, None
        )

    seconds_covered = int(seconds) + 4
    count = WRK_THREADS * PROOFS_PER_THREAD_SECOND * seconds_covered
    started = time.perf_counter()
    for _ in range(200):
        sign(0)
    per_proof = (time.perf_counter() - started) / 200
    proof_dir = workdir / f"timed-{secrets.token_hex(3)}"
    proof_dir.mkdir()
    for _plan in range(3):
        first = int(time.time()) + int(per_proof * count * 1.5) + 2
        started = time.perf_counter()
        for thread in range(1, WRK_THREADS + 1):
            lines = (
                f"{iat} {sign(iat)}"
                for iat in range(first, first + seconds_covered)
                for _ in range(PROOFS_PER_THREAD_SECOND)
            )
            (proof_dir / f"proofs_{thread}.txt").write_text("\n".join(lines) + "\n")
        if time.time() < first:
            break
        # Signing took longer than planned (a machine that got busier): the run would start
        # after its first proofs' second and run out of proofs before its end. Plan again at
        # the rate just seen.
        per_proof = (time.perf_counter() - started) / count
    time.sleep(max(0.0, first - time.time()))
    return proof_dir


def dpop_stores(seconds: float) -> dict[str, Any]:
    import httpx

    path = "/reports/dpop"
    rows: list[dict[str, Any]] = []
    workdir = Path(tempfile.mkdtemp(prefix="korva-bench-"))
    try:
        for name, kind in DPOP_STORES:
            if kind == "redis" and not _redis_answers():
                rows.append({"name": name, "store": kind, "skipped": "no Redis on 127.0.0.1:6379"})
                continue
            with _database() as db_url:
                env = _service_env(
                    db_url,
                    workdir,
                    KORVA_DEMO_POOL_SIZE=str(CONNECTIONS),
                    KORVA_DEMO_DPOP_STORE=kind,
                    KORVA_DEMO_DPOP_NONCE_SECRET=secrets.token_urlsafe(32),
                    KORVA_DEMO_DPOP_MAX_PROOF_AGE=str(DPOP_WINDOW[0]),
                    KORVA_DEMO_DPOP_IAT_LEEWAY=str(DPOP_WINDOW[1]),
                )
                with _service(env, workdir / f"dpop-{kind}.log") as running:
                    creds = _Credentials(running.base_url, env["KORVA_BENCH_REFERENCE_SECRET"])
                    url = running.base_url + path
                    proofs = _timed_proofs(workdir, creds, url, seconds)
                    script = workdir / f"dpop-{kind}.lua"
                    script.write_text(_timed_proof_script(proofs, path, creds.bound_key))
                    # Refusals of the priming requests (see _Credentials) are not the run's.
                    primed = httpx.get(running.base_url + "/_bench/dpop").json()["refusals"]
                    result = _wrk(url, script, seconds)
                    result["held"] = httpx.get(running.base_url + "/_bench/dpop").json()
            result.update(name=name, store=kind)
            # A proof whose window had closed by the time the service came to it is refused
            # as it should be (a busy machine can hold a request longer than a short window);
            # any other refusal is of a fresh proof, and so is a failed answer the service did
            # not count as a refusal. (The service also counts the answers wrk no longer waited
            # for: its count can pass wrk's.)
            refusals = {k: v - primed[k] for k, v in result["held"]["refusals"].items()}
            result["late"] = refusals["window_closed"]
            unexplained = result["non2xx"] - refusals["window_closed"] - refusals["other"]
            result["refused"] = refusals["other"] + max(0, unexplained)
            rows.append(result)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    measured = [row for row in rows if "rps" in row]
    base = next((row["rps"] for row in measured if row["store"] == "memory"), None)
    for row in measured:
        row["of_in_process"] = row["rps"] / base if base else None
    refused = {row["store"]: row["refused"] for row in measured if row["refused"]}
    assert not refused, f"fresh DPoP proofs refused under load: {refused}"
    return {"seconds": seconds, "window_s": sum(DPOP_WINDOW), "rows": rows}


def print_dpop_stores(result: dict[str, Any]) -> None:
    print()
    print(
        f"DPoP replay stores: the DPoP-bound route, wrk {CONNECTIONS} connections, "
        f"{result['seconds']:.0f} s each (proof window {result['window_s']} s), fresh proofs only"
    )
    print(
        f"  {'store':<12} {'req/s':>8} {'p99':>8} {'of in process':>14} {'refused':>8} {'late':>6}"
    )
    for row in result["rows"]:
        if "skipped" in row:
            print(f"  {row['name']:<12} skipped: {row['skipped']}")
            continue
        share = row["of_in_process"]
        print(
            f"  {row['name']:<12} {row['rps']:8.0f} {row['p99_us'] / 1e3:6.2f}ms "
            f"{(f'{share:.2f}x' if share else '-'):>14} {row['refused']:8d} {row['late']:6d}"
        )
        held = row["held"]
        if "entries" in held:
            print(
                f"  {'':<12} the in-process store held {held['entries']} entries "
                f"({held['memory_bytes'] / 2**20:.1f} MiB) at the end"
            )


def print_load(result: dict[str, Any]) -> None:
    print()
    print(
        f"Demo service under load: uvicorn, 1 worker; wrk {CONNECTIONS} connections, "
        f"{result['seconds']:.0f} s per route in {result['rounds']} alternating rounds; CPU per "
        "request of the service process and of its database backends"
    )
    title = (
        f"  {'route':<52} {'req/s':>7} {'p50':>8} {'p99':>8} {'CPU/req':>8} {'db/req':>7} "
        f"{'of unprot.':>10} {'non-2xx':>8} {'loop lag p99/max':>17}"
    )
    print(title)
    for row in result["rows"]:
        lag = row["lag"]
        print(
            f"  {row['name'][:52]:<52} {row['rps']:7.0f} {row['p50_us'] / 1e3:6.2f}ms "
            f"{row['p99_us'] / 1e3:6.2f}ms {row['cpu_us']:6.0f}us {row['db_cpu_us']:5.0f}us "
            f"{row['fraction']:9.2f}x {row['non2xx']:8d} "
            f"{lag['p99_ms']:7.2f}/{lag['max_ms']:.2f}ms"
        )
    by_id = {row["id"]: row for row in result["rows"]}
    ratios = result["ratios"]
    print(
        "  CPU per request in each round: "
        + "; ".join(
            f"{row['id']} " + "/".join(f"{c:.0f}" for c in row["cpu_us_rounds"])
            for row in result["rows"]
            if row["id"] in ALTERNATING
        )
    )
    print(
        f"  CPU per request over the floor (median of the rounds' ratios): session "
        f"{ratios['session_over_floor']:.2f}x "
        f"(goal <= 1.5x), API key {ratios['api_key_over_floor']:.2f}x (goal <= 1.7x); "
        f"DPoP-bound over API key {ratios['dpop_over_api_key']:.2f}x (goal <= 1.6x)"
    )
    wrong, legacy = by_id["wrong_key"], by_id["wrong_key_legacy"]
    print(
        f"  a wrong key sharing a real key's preview: {wrong['rps']:.0f} req/s "
        f"({wrong['fraction']:.2f}x unprotected) when that key is found by its digest, "
        f"{legacy['rps']:.0f} req/s when it is stored without one (the preview path)"
    )
    first = result["first_validations"]
    print(
        f"  first validations of a key: one {first['single_cpu_s'] * 1e3:.0f} ms CPU, "
        f"{first['single_wall_s'] * 1e3:.0f} ms; {first['burst']} at once "
        f"{first['burst_cpu_s'] * 1e3:.0f} ms CPU ({ratios['burst_over_single_cpu']:.2f}x, "
        f"goal <= 2x), all answered in {first['burst_wall_s'] * 1e3:.0f} ms "
        f"({ratios['burst_over_single_wall']:.2f}x)"
    )
    print(
        f"  service log: 'Audit event lost' {result['audit_lost']} times, 'Audit queue full, "
        f"flushing immediately' {result['audit_queue_full']} times"
    )


# -- fault -------------------------------------------------------------------------------------


class _Outage:
    """Refuse new connections to the database and terminate its open ones, until ended."""

    def __init__(self, db_url: str) -> None:
        import psycopg2

        self.name = database.database_name(db_url)
        self.admin = psycopg2.connect(
            database.with_database(database.libpq_url(db_url), "postgres")
        )
        self.admin.autocommit = True
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def _terminate(self) -> None:
        with self.admin.cursor() as cur:
            cur.execute(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                "WHERE datname = %s AND pid <> pg_backend_pid()",
                (self.name,),
            )

    def begin(self) -> None:
        with self.admin.cursor() as cur:
            cur.execute(f'ALTER DATABASE "{self.name}" ALLOW_CONNECTIONS false')
        self._terminate()

    def end(self) -> None:
        with self.admin.cursor() as cur:
            cur.execute(f'ALTER DATABASE "{self.name}" ALLOW_CONNECTIONS true')

    def close(self) -> None:
        try:
            self.end()
        finally:
            self.admin.close()


async def _drive(
    base: str,
    creds: _Credentials,
    workers: int,
    phases: tuple[float, float, float],
    outage: _Outage,
    timeout: float,
) -> tuple[list[tuple[float, float, str, int, str]], float, float, int]:
    import httpx

    before, during, after = phases
    records: list[tuple[float, float, str, int, str]] = []
    closed = [0]
    start = time.monotonic()
    stop_at = start + before + during + after
    routes = ("/me", "/reports", "/reports/dpop")

    async def worker(index: int, client: httpx.AsyncClient) -> None:
        n = index
        while time.monotonic() < stop_at:
            path = routes[n % len(routes)]
            n += 1
            if path == "/me":
                headers = {"Authorization": f"Bearer {creds.session}"}
            elif path == "/reports":
                headers = {"X-API-Key": creds.api_key}
            else:
                proof = creds.dpop.create_proof("GET", base + path, access_token=creds.bound_key)
                headers = {"X-API-Key": creds.bound_key, "DPoP": proof}
            sent = time.monotonic()
            status, body = 0, ""
            # A request sent on a connection the service has closed fails, and is retried once
            # on a new connection, as an HTTP client does for an idempotent request on a stale
            # keep-alive connection. The service answers an outage 503 and keeps the connection;
            # uvicorn closes one only after an unhandled exception, which the count would show.
            for _attempt in range(2):
                try:
                    response = await client.get(path, headers=headers)
                    status, body = response.status_code, response.text
                    break
                except httpx.TimeoutException:
                    status, body = 0, "client timeout"
                    break
                except httpx.TransportError as exc:
                    closed[0] += 1
                    status, body = -1, f"connection error: {type(exc).__name__}"
            records.append((sent - start, time.monotonic() - sent, path, status, body))

    async def fault() -> tuple[float, float]:
        await asyncio.sleep(before)
        began = time.monotonic() - start
        await asyncio.to_thread(outage.begin)
        await asyncio.sleep(during)
        await asyncio.to_thread(outage.end)
        return began, time.monotonic() - start

    limits = httpx.Limits(max_connections=workers)
    async with httpx.AsyncClient(base_url=base, timeout=timeout, limits=limits) as client:
        window, *_ = await asyncio.gather(fault(), *(worker(i, client) for i in range(workers)))
    return records, window[0], window[1], closed[0]


def fault(phases: tuple[float, float, float], workers: int = 16) -> dict[str, Any]:
    import psycopg2

    pool_timeout = 5
    workdir = Path(tempfile.mkdtemp(prefix="korva-bench-"))
    try:
        with _database() as db_url:
            # A queue that holds every event of the outage: 500 x 10.
            env = _service_env(
                db_url,
                workdir,
                KORVA_DEMO_POOL_TIMEOUT=str(pool_timeout),
                KORVA_DEMO_AUDIT_BATCH_SIZE="500",
                KORVA_DEMO_AUDIT_FLUSH_SECONDS="0.5",
            )
            log = workdir / "fault.log"
            outage = _Outage(db_url)
            try:
                with _service(env, log) as running:
                    creds = _Credentials(running.base_url, env["KORVA_BENCH_REFERENCE_SECRET"])
                    records, began, ended, closed = asyncio.run(
                        _drive(running.base_url, creds, workers, phases, outage, pool_timeout + 10)
                    )
            finally:
                outage.close()
            emitted = int((workdir / "audit-count").read_text())
            with psycopg2.connect(database.libpq_url(db_url)) as conn, conn.cursor() as cur:
                cur.execute("SELECT count(*) FROM korva.audit_events")
                rows = cur.fetchone()[0]
            service_log = log.read_text(errors="replace")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    def phase(t: float) -> str:
        return "before" if t < began else "during" if t < ended else "after"

    statuses: dict[str, dict[str, Counter[int]]] = {}
    recovered: dict[str, float | None] = {}
    for t, _latency, path, status, _body in records:
        statuses.setdefault(path, {}).setdefault(phase(t), Counter())[status] += 1
        if t >= ended and 200 <= status < 300 and recovered.get(path) is None:
            recovered[path] = t - ended
    error_bodies = Counter(body[:120] for *_, status, body in records if status >= 500)
    late_failures = sum(
        1 for t, _l, _p, status, _b in records if t >= ended + 1.0 and not 200 <= status < 300
    )
    # A session route must not tell its clients that their sessions are gone while the database
    # is out of reach (they would sign their users out): 5xx during the outage, 2xx after it.
    session_during = statuses.get("/me", {}).get("during", Counter())
    assert not session_during.get(401), (
        f"session route answered 401 during the outage: {session_during}"
    )
    assert any(status >= 500 for status in session_during), (
        f"session route answered no 5xx during the outage: {session_during}"
    )
    assert recovered.get("/me") is not None, "session route did not recover after the outage"
    return {
        "phases_s": phases,
        "outage_s": ended - began,
        "requests": len(records),
        "statuses": {
            path: {ph: dict(counter) for ph, counter in by_phase.items()}
            for path, by_phase in statuses.items()
        },
        "error_bodies": dict(error_bodies),
        "retried_after_close": closed,
        "traceback_in_a_body": any("Traceback" in body for *_, body in records),
        "max_latency_s": max(latency for _t, latency, *_ in records),
        "pool_timeout_s": pool_timeout,
        "recovery_s": recovered,
        "failures_1s_after_recovery": late_failures,
        "audit_emitted": emitted,
        "audit_rows": rows,
        "audit_lost_lines": service_log.count("Audit event lost"),
    }


def print_fault(result: dict[str, Any]) -> None:
    print()
    print(
        f"Database outage under load: {result['outage_s']:.1f} s without connections "
        f"(open ones terminated, new ones refused), {result['requests']} requests"
    )
    for path, by_phase in result["statuses"].items():
        parts = []
        # "before" counts requests sent before the cut, some still in flight when it came.
        for ph in ("before", "during", "after"):
            counts = by_phase.get(ph, {})
            parts.append(f"{ph} " + ", ".join(f"{s}x{n}" for s, n in sorted(counts.items())))
        recovery = result["recovery_s"].get(path)
        rec = f"{recovery:.2f} s" if recovery is not None else "never"
        print(f"  {path:<14} " + "; ".join(parts) + f"; first 2xx after the outage: {rec}")
    bodies = "; ".join(f"{body!r} x{n}" for body, n in result["error_bodies"].items()) or "none"
    print(f"  5xx bodies: {bodies}; a traceback in a body: {result['traceback_in_a_body']}")
    print(
        f"  requests retried on a new connection after the service closed theirs (uvicorn "
        f"does after an unhandled exception; 0 expected): {result['retried_after_close']}"
    )
    print(
        f"  slowest answer {result['max_latency_s']:.2f} s (pool timeout "
        f"{result['pool_timeout_s']} s); failures from 1 s after the outage: "
        f"{result['failures_1s_after_recovery']}"
    )
    print(
        f"  audit: {result['audit_emitted']} events emitted, {result['audit_rows']} rows after "
        f"close, 'Audit event lost' logged {result['audit_lost_lines']} times"
    )


def run(quick: bool) -> dict[str, Any]:
    seconds, warmup, rounds = (6.0, 1.0, 3) if quick else (10.0, 2.0, 5)
    loaded: dict[str, Any] = {}
    if shutil.which("wrk") is None:
        print()
        print("Demo service under load: skipped, wrk is not installed (apt-get install wrk)")
    else:
        loaded = load(seconds, warmup, rounds)
        print_load(loaded)
    stores: dict[str, Any] = {}
    if shutil.which("wrk") is not None:
        stores = dpop_stores(8.0 if quick else 15.0)
        print_dpop_stores(stores)
    faulted = fault((2.0, 2.0, 3.0) if quick else (3.0, 3.0, 5.0))
    print_fault(faulted)
    return {"load": loaded, "dpop_stores": stores, "fault": faulted}


if __name__ == "__main__":
    run("--quick" in sys.argv)
