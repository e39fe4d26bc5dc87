"""The shipped type stubs describe every public name of the private engine module."""

import ast
from pathlib import Path

import korva._engine as engine

STUBS = Path(__file__).resolve().parents[2] / "extension" / "_engine.pyi"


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
