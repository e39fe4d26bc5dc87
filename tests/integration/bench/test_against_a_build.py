"""`scripts/bench --against REV` (bench/run.py, bench/bench_builds.py): a run that meets a service
which never answers says what it was doing, ends with a message that names the bound it reached
and the option that raises it (no traceback), and keeps the figures measured before."""

import importlib.util
import json
import os
import re
import shutil
import signal
import sys
import uuid
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[3] / "bench"
# A service that never opens its port; its last argument marks it as this test's.
STAND_IN = "import time; time.sleep(3600)"


def _stand_ins(mark: str) -> list[int]:
    """The processes whose command line ends with `mark`."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "cmdline").read_bytes().endswith(
                mark.encode() + b"\0"
            ):
                found.append(int(entry.name))
        except OSError:  # ended meanwhile
            pass
    return found


@pytest.fixture
def bench(monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH))
    import bench_builds

    spec = importlib.util.spec_from_file_location("bench_run", BENCH / "run.py")
    assert spec is not None and spec.loader is not None
    run = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(run)
    return run, bench_builds


def test_a_service_that_never_answers_stops_the_run_with_its_bound_named_and_figures_kept(
    bench, pg_url, tmp_path, monkeypatch, capsys
):
    run, builds = bench
    monkeypatch.setenv(
        "KORVA_TEST_DATABASE_URL", os.environ.get("KORVA_TEST_DATABASE_URL") or pg_url
    )
    # The other build: this one under another name (nothing to export or build).
    monkeypatch.setattr(
        builds, "other_build", lambda rev: builds.Build(f"{rev} (here)", None, None)
    )
    # The instruction counts, as a part that measured them leaves them.
    counts = {route: [1000.0 + i, 1010.0 + i] for i, (route, *_) in enumerate(builds.ROUTES)}

    def counted(found_builds, processes, requests, repeats, bounds, found):
        found.update(
            requests=requests,
            repeats=repeats,
            processes=processes,
            runs={b.name: {r: list(v) for r, v in counts.items()} for b in found_builds},
        )

    monkeypatch.setattr(builds, "instructions", counted)
    real_which = shutil.which
    tools = ("valgrind", "callgrind_control", "wrk")
    monkeypatch.setattr(
        shutil, "which", lambda name, *a, **k: name if name in tools else real_which(name, *a, **k)
    )
    # Unique across test sessions: two runs of this test at once must not find (and kill) each
    # other's stand-in.
    mark = f"stand-in-{uuid.uuid4().hex}"
    monkeypatch.setattr(builds, "_command", lambda port: [sys.executable, "-c", STAND_IN, mark])

    out_file = tmp_path / "results" / "latest.json"
    try:
        status = run.main(
            ["--against", "HEAD", "--quick", "--start-timeout", "2", "--answer-timeout", "30"]
            + ["--out", str(out_file)]
        )
        printed = capsys.readouterr()
        # The bench stopped its stand-in before it returned.
        assert _stand_ins(mark) == []
    finally:
        for pid in _stand_ins(mark):
            os.kill(pid, signal.SIGKILL)

    assert status == 1
    assert "Traceback" not in printed.out + printed.err
    # What it was doing, as it went.
    stamped = re.compile(r"^\[ *\d+:\d\d\] ", re.MULTILINE)
    assert stamped.search(printed.out)
    assert re.search(r"\] CPU per request under wrk: ", printed.out)
    assert re.search(r"\] this build \(\w+\): starting its service$", printed.out, re.MULTILINE)
    # What stopped it: which service, what it waited for, how long, and how to wait longer.
    stop = printed.err.split("the run stopped before its end: ", 1)[1].split("\n(", 1)[0]
    assert stop.startswith("this build (")
    assert "timed out waiting for its service: it did not answer GET /health within 2 s" in stop
    assert "the bound --start-timeout sets" in stop and "--start-timeout SECONDS" in stop
    # The figures measured before: printed, and written with what stopped the run.
    session_line = next(line for line in printed.out.splitlines() if "session token" in line)
    assert "1,006" in session_line and "1.000x" in session_line
    saved = json.loads((tmp_path / "results" / "builds.json").read_text())
    assert saved["stopped"] == stop
    assert saved["instructions"]["runs"]["HEAD (here)"] == counts
    rows = {row["id"]: row for row in saved["rows"]}
    assert rows["delegation_session"]["instructions_ratio"] == 1.0
    assert "cpu_ratio" not in rows["session"]


def test_a_stopped_run_pairs_only_the_rounds_both_builds_ended(bench):
    _run, builds = bench
    this, other = builds.Build("this", None, None), builds.Build("other", None, None)
    timed = {
        "rounds": 4,
        "seconds": 1.0,
        "runs": {
            "this": {"session": [2.0, 3.0, 9.0], "api_key": []},
            "other": {"session": [1.0, 2.0], "api_key": []},
        },
    }
    rows = {row["id"]: row for row in builds.summarize([this, other], {}, timed)["rows"]}
    assert rows["session"]["cpu_ratio_range"] == (1.5, 2.0)
    assert "cpu_ratio" not in rows["api_key"] and "cpu_ratio" not in rows["delegation"]
