"""The command line's modules import one another without a circle, counting the imports made
inside functions too: a command module that reaches back for the group's module (to honour a
replacement put there) would close one."""

from __future__ import annotations

import ast
import importlib
import pkgutil


def _imports(name: str, modules: set[str]) -> set[str]:
    """The modules of `modules` that the source of `name` imports, wherever the import stands."""
    module = importlib.import_module(name)
    source = module.__loader__.get_source(name)
    found: set[str] = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            found.add(node.module)
            found.update(f"{node.module}.{alias.name}" for alias in node.names)
    return (found & modules) - {name}


def _circle(graph: dict[str, set[str]]) -> list[str] | None:
    """One circle of `graph` (its modules in import order), or None."""
    done: set[str] = set()

    def visit(name: str, path: list[str]) -> list[str] | None:
        if name in path:
            return path[path.index(name) :] + [name]
        if name in done:
            return None
        for imported in sorted(graph[name]):
            circle = visit(imported, [*path, name])
            if circle is not None:
                return circle
        done.add(name)
        return None

    for name in sorted(graph):
        circle = visit(name, [])
        if circle is not None:
            return circle
    return None


def test_the_command_modules_import_one_another_without_a_circle() -> None:
    import korva.cli

    # The package itself loads the group's module on first use of `korva.cli.cli`; what counts
    # is how the modules beneath it import one another.
    modules = {f"korva.cli.{info.name}" for info in pkgutil.iter_modules(korva.cli.__path__)}
    assert {"korva.cli.main", "korva.cli._keys", "korva.cli._rotate"} <= modules
    graph = {name: _imports(name, modules) for name in modules}
    assert _circle(graph) is None, " -> ".join(_circle(graph) or [])
