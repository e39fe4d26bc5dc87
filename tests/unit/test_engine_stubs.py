"""The shipped type stub of the private engine module is exactly what nanobind's stub generator
makes from the built module, so every signature it states is the module's own."""

import ast
import os
import subprocess
import sys
from pathlib import Path

import korva._engine as engine
from support.waiting import HANG_SECONDS

STUBS = Path(__file__).resolve().parents[2] / "extension" / "_engine.pyi"


def test_generated_stub_matches_the_shipped_one(tmp_path):
    out = tmp_path / "_engine.pyi"
    subprocess.run(
        [sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "korva._engine", "-o", str(out)],
        check=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
        timeout=HANG_SECONDS,
    )
    assert out.read_text() == STUBS.read_text(), (
        "extension/_engine.pyi is out of date: copy the stub the build generates "
        "(_engine.pyi in the build directory) over it"
    )


def test_every_engine_name_has_a_stub():
    tree = ast.parse(STUBS.read_text())
    stubbed = {
        node.name
        for node in tree.body
        if isinstance(node, ast.FunctionDef | ast.ClassDef | ast.AsyncFunctionDef)
    }
    public = {name for name in dir(engine) if not name.startswith("_")}
    assert public - stubbed == set()
    assert stubbed - public == set()
