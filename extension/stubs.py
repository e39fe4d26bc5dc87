"""Build step: type stubs for every importable korva module, generated from src/korva.

The Python layer lives inside the extension module, where no type checker or editor can read it;
the installed distribution carries these stubs (with the docstrings) beside the module instead.
Only .pyi files: nothing importable, so the embedded modules still answer every import.
mypy's stubgen writes them from a copy of the sources with the engine's own stub in place; this
script then mends what stubgen gets wrong for this package:

- pydantic records: stubgen keeps field defaults only where it sees a dataclass transform, so it
  analyses pydantic too (every other import stays skipped, which keeps it fast); a field's
  arguments that name a private constant the stub lacks are dropped (a default becomes `...`),
  and the `model_config` that BaseModel already declares is left to it;
- the root resolves `__version__` lazily: its stub declares it;
- names imported only under TYPE_CHECKING are no attributes at run time: not re-exported;
- where stubgen writes Incomplete, the type the source implies: a constant made by calling one of
  the module's classes, an attribute `__init__` stores from an annotated parameter;
- async generators are stubbed as plain defs returning the iterator (as stubs must);
- a protocol stays `@runtime_checkable` (and a class `@final`), as stubgen drops both;
- a definition's deliberate `# type: ignore[...]` comes along, and `@computed_field` above
  `@property` goes, so no application's checker sees errors inside korva's stubs;
- the deprecated `korva.providers.postgresql` serves `korva.providers.native` under old names
  (its literal `_RENAMED*` table) and old module paths: its stubs forward the same way instead
  of typing everything as `object`.

Usage: stubs.py SRC_DIR ENGINE_STUB OUT_DIR
"""

from __future__ import annotations

import ast
import builtins
import io
import os
import re
import shutil
import sys
import tempfile
import tokenize
from pathlib import Path

ROOT = "korva"
# The deprecated package's meta-path finder serves `<old>.<rest>` as the module `<new>.<rest>`.
FORWARDED_PACKAGES = {"korva.providers.postgresql": "korva.providers.native"}
# Packages stubgen must analyse so the records' dataclass transform is visible.
ANALYSED_PACKAGES = ("pydantic",)


def _module_name(path: Path, src: Path) -> str:
    parts = list(path.relative_to(src).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def _stub_path(out: Path, module: str, is_package: bool) -> Path:
    base = out.joinpath(*module.split("."))
    return base / "__init__.pyi" if is_package else base.with_suffix(".pyi")


def run_stubgen(files: list[str], out_dir: str) -> None:
    """stubgen's own driver (mypy.stubgen.generate_stubs), with pydantic analysed too."""
    import importlib.util

    import mypy.stubgen as stubgen

    for package in ANALYSED_PACKAGES:
        if importlib.util.find_spec(package) is None:
            # Without it every record field would read as required.
            raise SystemExit(f"stubs.py: {package} must be installed where the build runs")
    options = stubgen.parse_options(["--include-docstrings", "--quiet", "-o", out_dir, *files])
    mypy_options = stubgen.mypy_options(options)
    for package in ANALYSED_PACKAGES:
        for pattern in (package, package + ".*"):
            mypy_options.per_module_options[pattern] = {"follow_imports": "silent"}
    py_modules, pyc_modules, _ = stubgen.collect_build_targets(options, mypy_options)
    if pyc_modules:
        raise SystemExit(f"no source for {[m.module for m in pyc_modules]}")
    stubgen.generate_asts_for_modules(py_modules, False, mypy_options, False)
    names = sorted(m.module for m in py_modules)
    for mod in py_modules:
        assert mod.path is not None
        is_package = os.path.basename(mod.path) == "__init__.py"
        target = _stub_path(Path(out_dir), mod.module, is_package)
        target.parent.mkdir(parents=True, exist_ok=True)
        stubgen.generate_stub_for_py_module(
            mod,
            str(target),
            parse_only=False,
            inspect=False,
            include_private=False,
            export_less=False,
            include_docstrings=True,
            all_modules=names,
        )


# -- mends -----------------------------------------------------------------------------------


def _literal_all(tree: ast.Module) -> list[str] | None:
    for node in tree.body:
        if (
            isinstance(node, ast.Assign)
            and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets)
            and isinstance(node.value, ast.List | ast.Tuple)
        ):
            names = [_text(e) for e in node.value.elts]
            if None not in names:
                return [n for n in names if n is not None]
    return None


def _text(node: ast.expr | None) -> str | None:
    return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None


def _is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def _annotation_only_imports(tree: ast.Module) -> set[str]:
    """Names bound by imports under `if TYPE_CHECKING:` and by no import at run time."""
    checking: set[str] = set()
    runtime: set[str] = set()

    def visit(body: list[ast.stmt], guarded: bool) -> None:
        for node in body:
            if isinstance(node, ast.Import | ast.ImportFrom):
                names = [a.asname or a.name.partition(".")[0] for a in node.names]
                (checking if guarded else runtime).update(names)
            elif isinstance(node, ast.If):
                visit(node.body, guarded or _is_type_checking(node.test))
                visit(node.orelse, guarded)
            elif isinstance(node, ast.Try):
                for block in (node.body, node.orelse, node.finalbody):
                    visit(block, guarded)
                for handler in node.handlers:
                    visit(handler.body, guarded)

    visit(tree.body, False)
    return checking - runtime


def _async_generators(tree: ast.Module) -> set[str]:
    """Qualified names ("Class.method") of the module's async generator functions."""
    found: set[str] = set()

    def yields(func: ast.AsyncFunctionDef) -> bool:
        todo: list[ast.AST] = list(func.body)
        while todo:
            node = todo.pop()
            if isinstance(node, ast.Yield | ast.YieldFrom):
                return True
            if not isinstance(
                node, ast.FunctionDef | ast.AsyncFunctionDef | ast.Lambda | ast.ClassDef
            ):
                todo.extend(ast.iter_child_nodes(node))
        return False

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                visit(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.AsyncFunctionDef) and yields(node):
                found.add(prefix + node.name)

    visit(tree.body, "")
    return found


# Class decorators that change what a type checker allows (stubgen keeps only dataclass ones).
TYPING_CLASS_DECORATORS = frozenset({"runtime_checkable", "final"})


def _typing_class_decorators(tree: ast.Module) -> dict[str, list[str]]:
    """The typing decorators of each class, by qualified name."""
    found: dict[str, list[str]] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                names = [_decorator_name(d) for d in node.decorator_list]
                kept = [n for n in names if n in TYPING_CLASS_DECORATORS]
                if kept:
                    found[prefix + node.name] = kept
                visit(node.body, prefix + node.name + ".")

    visit(tree.body, "")
    return found


def _decorator_name(node: ast.expr) -> str:
    if isinstance(node, ast.Call):
        node = node.func
    if isinstance(node, ast.Name):
        return node.id
    return node.attr if isinstance(node, ast.Attribute) else ""


def _assigned_types(tree: ast.Module) -> dict[str, ast.expr]:
    """What the source says a name's type is where stubgen, seeing no annotation, writes
    Incomplete: by qualified name, the class a module or class constant is an instance of
    (`NAME = Cls(...)`), and the annotation of the parameter an `__init__` stores unchanged
    (`self.name = name`)."""
    found: dict[str, ast.expr] = {}

    def constants(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if (
                isinstance(node, ast.Assign)
                and len(node.targets) == 1
                and isinstance(node.targets[0], ast.Name)
                and isinstance(node.value, ast.Call)
                and isinstance(node.value.func, ast.Name)
            ):
                found.setdefault(prefix + node.targets[0].id, node.value.func)
            elif isinstance(node, ast.ClassDef):
                constants(node.body, prefix + node.name + ".")
                for item in node.body:
                    if isinstance(item, ast.FunctionDef) and item.name == "__init__":
                        stored(item, prefix + node.name + ".")

    def stored(init: ast.FunctionDef, prefix: str) -> None:
        params = {a.arg: a.annotation for a in [*init.args.args, *init.args.kwonlyargs]}
        for node in ast.walk(init):
            if not (isinstance(node, ast.Assign) and len(node.targets) == 1):
                continue
            target, value = node.targets[0], node.value
            if (
                isinstance(target, ast.Attribute)
                and isinstance(target.value, ast.Name)
                and target.value.id == "self"
                and isinstance(value, ast.Name)
                and (annotation := params.get(value.id)) is not None
            ):
                if isinstance(annotation, ast.Constant) and isinstance(annotation.value, str):
                    annotation = ast.parse(annotation.value, mode="eval").body
                found.setdefault(prefix + target.attr, annotation)

    constants(tree.body, "")
    return found


_IGNORE = re.compile(r"#\s*type:\s*ignore(\[[^\]]*\])?")


def _definition_ignores(tree: ast.Module, source: bytes) -> dict[str, str]:
    """The `# type: ignore[...]` comments on each definition's header, by qualified name.

    The stub states the same definition, so it keeps the same deliberate exceptions (an override
    that narrows a signature, say) instead of reporting them to every application's checker.
    """
    comments: dict[int, str] = {}
    for token in tokenize.tokenize(io.BytesIO(source).readline):
        if token.type == tokenize.COMMENT and (match := _IGNORE.search(token.string)):
            comments[token.start[0]] = match.group(0)
    found: dict[str, str] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef):
                header = range(node.lineno, node.body[0].lineno)
                ignores = [comments[line] for line in header if line in comments]
                if ignores:
                    found[prefix + node.name] = ignores[0]
                if isinstance(node, ast.ClassDef):
                    visit(node.body, prefix + node.name + ".")

    visit(tree.body, "")
    return found


def _bound_names(stub: ast.Module) -> set[str]:
    names: set[str] = set(dir(builtins))
    for node in stub.body:
        if isinstance(node, ast.Import | ast.ImportFrom):
            names.update(a.asname or a.name.partition(".")[0] for a in node.names)
        elif isinstance(node, ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return names


def _refers_only_to(node: ast.AST, names: set[str]) -> bool:
    return all(n.id in names for n in ast.walk(node) if isinstance(n, ast.Name))


class StubEditor:
    """Edits one generated stub by spans and whole lines, keeping the rest as stubgen wrote it."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.text = path.read_text()
        self.tree = ast.parse(self.text)
        self._starts = [0]
        for line in self.text.splitlines(keepends=True):
            self._starts.append(self._starts[-1] + len(line))
        self._edits: list[tuple[int, int, str]] = []

    def _offset(self, line: int, col: int) -> int:
        # ast columns count UTF-8 bytes.
        start = self._starts[line - 1]
        raw = self.text[start : self._starts[line]].encode()
        return start + len(raw[:col].decode())

    def line(self, number: int) -> str:
        return self.text[self._starts[number - 1] : self._starts[number]]

    def replace(self, node: ast.expr | ast.stmt, text: str) -> None:
        assert node.end_lineno is not None and node.end_col_offset is not None
        start = self._offset(node.lineno, node.col_offset)
        end = self._offset(node.end_lineno, node.end_col_offset)
        self._edits.append((start, end, text))

    def replace_line(self, number: int, text: str) -> None:
        self._edits.append((self._starts[number - 1], self._starts[number], text))

    def insert_before(self, number: int, text: str) -> None:
        self._edits.append((self._starts[number - 1], self._starts[number - 1], text))

    def delete(self, node: ast.expr | ast.stmt) -> None:
        self._edits.append((self._starts[node.lineno - 1], self._starts[node.end_lineno or 0], ""))

    def save(self) -> None:
        text = self.text
        for start, end, new in sorted(self._edits, reverse=True):
            text = text[:start] + new + text[end:]
        if text != self.text:
            self.path.write_text(text)


_DEFAULT_KEYWORDS = frozenset({"default", "default_factory", "factory"})


def mend_stub(stub: Path, source: bytes, known_names: dict[str, set[str]]) -> None:
    tree = ast.parse(source)
    editor = StubEditor(stub)
    annotation_only = _annotation_only_imports(tree) - set(_literal_all(tree) or ())
    async_generators = _async_generators(tree)
    ignores = _definition_ignores(tree, source)
    class_decorators = _typing_class_decorators(tree)
    assigned = _assigned_types(tree)

    # Names stubgen imports from another korva module but that module's stub lacks.
    missing: set[str] = set()
    for node in editor.tree.body:
        if isinstance(node, ast.ImportFrom) and (node.module or "").startswith(ROOT + "."):
            declared = known_names.get(node.module or "", set())
            missing.update(
                alias.asname or alias.name
                for alias in node.names
                if alias.name != "*" and alias.name not in declared
            )
    defined = _bound_names(editor.tree) - missing

    def mend_import(node: ast.ImportFrom) -> None:
        kept = [a for a in node.names if (a.asname or a.name) not in missing]
        changed = len(kept) != len(node.names)
        for alias in kept:
            if alias.asname == alias.name and alias.name in annotation_only:
                # Only the annotations need it: it is no attribute of the module at run time.
                alias.asname = None
                changed = True
        if not changed:
            return
        if kept:
            node.names = kept
            editor.replace(node, ast.unparse(node))
        else:
            editor.delete(node)

    def mend_field(call: ast.Call) -> None:
        # A field specifier's arguments may name private constants that the stub does not
        # declare: keep the arguments that resolve; an unresolved default becomes `...`.
        arguments = [*call.args, *call.keywords]
        if all(_refers_only_to(a, defined) for a in arguments):
            return
        defaults = [
            a for a in arguments if not isinstance(a, ast.keyword) or a.arg in _DEFAULT_KEYWORDS
        ]
        if not all(_refers_only_to(a, defined) for a in defaults):
            editor.replace(call, "...")
            return
        call.keywords = [k for k in call.keywords if _refers_only_to(k, defined)]
        editor.replace(call, ast.unparse(call))

    def mend_definition(node: ast.FunctionDef | ast.AsyncFunctionDef, name: str) -> None:
        line = editor.line(node.lineno)
        if isinstance(node, ast.AsyncFunctionDef) and name in async_generators:
            # An async generator's stub is a plain def that returns the async iterator.
            line = line.replace("async def ", "def ", 1)
        if name in ignores:
            line = line.rstrip("\n") + "  " + ignores[name] + "\n"
        if line != editor.line(node.lineno):
            editor.replace_line(node.lineno, line)
        names = [_decorator_name(d) for d in node.decorator_list]
        for i, decorator in enumerate(node.decorator_list[:-1]):
            # mypy takes no decorator above @property, and the property is what callers see.
            if names[i] == "computed_field" and names[i + 1] == "property":
                editor.delete(decorator)

    needed_imports: set[str] = set()
    classes = {n.name for n in editor.tree.body if isinstance(n, ast.ClassDef)}

    def mend_incomplete(annotation: ast.Name, name: str) -> None:
        known = assigned.get(name)
        if known is None or not _refers_only_to(known, defined):
            return
        if "." not in name and not (isinstance(known, ast.Name) and known.id in classes):
            # A module constant made by calling a function, or a class stubbed elsewhere.
            return
        editor.replace(annotation, ast.unparse(known))

    def mend_class(node: ast.ClassDef, name: str) -> None:
        present = {_decorator_name(d) for d in node.decorator_list}
        first = node.decorator_list[0].lineno if node.decorator_list else node.lineno
        indent = " " * node.col_offset
        if name in ignores:
            line = editor.line(node.lineno)
            editor.replace_line(node.lineno, line.rstrip("\n") + "  " + ignores[name] + "\n")
        for decorator in class_decorators.get(name, []):
            if decorator not in present:
                editor.insert_before(first, f"{indent}@{decorator}\n")
                if decorator not in defined:
                    needed_imports.add(decorator)

    def visit(body: list[ast.stmt], prefix: str, in_class: bool) -> None:
        for node in body:
            if isinstance(node, ast.ImportFrom) and not prefix:
                mend_import(node)
            elif isinstance(node, ast.ClassDef):
                mend_class(node, prefix + node.name)
                visit(node.body, prefix + node.name + ".", True)
            elif isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef):
                mend_definition(node, prefix + node.name)
            elif in_class and isinstance(node, ast.AnnAssign) and isinstance(node.value, ast.Call):
                mend_field(node.value)
            elif (
                isinstance(node, ast.AnnAssign)
                and isinstance(node.target, ast.Name)
                and isinstance(node.annotation, ast.Name)
                and node.annotation.id == "Incomplete"
            ):
                mend_incomplete(node.annotation, prefix + node.target.id)
            elif (
                in_class
                and isinstance(node, ast.Assign)
                and [getattr(t, "id", None) for t in node.targets] == ["model_config"]
            ):
                # pydantic's BaseModel declares it; stubgen's bare `= ...` contradicts that.
                editor.delete(node)

    visit(editor.tree.body, "", False)
    if needed_imports:
        editor.insert_before(1, f"from typing import {', '.join(sorted(needed_imports))}\n")
    editor.save()


def declare_version(stub: Path) -> None:
    text = stub.read_text()
    if "__version__" not in text:
        head, sep, tail = text.partition("\n__all__ = ")
        text = head + "\n__version__: str\n" + sep + tail if sep else text + "\n__version__: str\n"
    stub.write_text(text)


def _renamed_names(tree: ast.Module) -> dict[str, str]:
    """The module's literal {old name: new name} table, if it has one."""
    for node in tree.body:
        target: ast.expr
        if isinstance(node, ast.AnnAssign):
            target, value = node.target, node.value
        elif isinstance(node, ast.Assign) and len(node.targets) == 1:
            target, value = node.targets[0], node.value
        else:
            continue
        if (
            isinstance(target, ast.Name)
            and target.id.startswith("_RENAMED")
            and isinstance(value, ast.Dict)
        ):
            pairs = [(_text(k), _text(v)) for k, v in zip(value.keys, value.values, strict=True)]
            return {k: v for k, v in pairs if k is not None and v is not None}
    return {}


def forwarding_stub(
    docstring: str | None, target: str, target_all: list[str] | None, renamed: dict[str, str]
) -> str:
    out = []
    if docstring:
        out.append('"""' + docstring.replace('"""', '\\"""') + '"""\n\n')
    out.append(f"from {target} import *\n")
    if renamed:
        aliases = ", ".join(f"{new} as {old}" for old, new in renamed.items())
        out.append(f"from {target} import {aliases}\n")
    if target_all is not None:
        names = target_all + list(renamed)
        out.append("\n__all__ = [" + ", ".join(repr(n) for n in names) + "]\n")
    return "".join(out)


def generate(src: Path, engine_stub: Path, out: Path) -> None:
    modules: dict[str, tuple[Path, bool]] = {}
    for path in sorted((src / ROOT).rglob("*.py")):
        if "__pycache__" in path.parts:
            continue
        modules[_module_name(path, src)] = (path, path.name == "__init__.py")
    trees = {name: ast.parse(path.read_bytes(), str(path)) for name, (path, _) in modules.items()}

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp) / "src"
        shutil.copytree(src / ROOT, work / ROOT, ignore=shutil.ignore_patterns("__pycache__"))
        # The engine's signatures come from its own stub, as a type checker will see them.
        shutil.copy(engine_stub, work / ROOT / "_engine.pyi")
        generated = Path(tmp) / "out"
        cwd = os.getcwd()
        os.chdir(work)
        try:
            run_stubgen([str(p.relative_to(src)) for p, _ in modules.values()], str(generated))
        finally:
            os.chdir(cwd)

        stubs = {name: _stub_path(generated, name, pkg) for name, (_, pkg) in modules.items()}
        stubs["korva._engine"] = generated / ROOT / "_engine.pyi"
        shutil.copy(engine_stub, stubs["korva._engine"])
        # What each stub declares, and for a package its submodules: an import of anything
        # else (a private name, or a public one left out of the module's __all__) is dropped.
        known_names = {
            name: _bound_names(ast.parse(path.read_text()))
            | {child.rpartition(".")[2] for child in stubs if child.rpartition(".")[0] == name}
            for name, path in stubs.items()
        }
        for name, path in stubs.items():
            if name in modules:
                mend_stub(path, modules[name][0].read_bytes(), known_names)
        declare_version(_stub_path(generated, ROOT, True))

        for old, new in FORWARDED_PACKAGES.items():
            for name, (_, is_package) in modules.items():
                if name != new and not name.startswith(new + "."):
                    continue
                old_name = old + name[len(new) :]
                tree = trees.get(old_name)
                if tree is None:
                    # A module the deprecated finder redirects wholesale.
                    text = forwarding_stub(None, name, _literal_all(trees[name]), {})
                else:
                    renamed = _renamed_names(tree)
                    if not renamed:
                        continue
                    text = forwarding_stub(
                        ast.get_docstring(tree, clean=False),
                        name,
                        _literal_all(trees[name]),
                        renamed,
                    )
                stub = _stub_path(generated, old_name, is_package)
                stub.parent.mkdir(parents=True, exist_ok=True)
                stub.write_text(text)

        tmp_out = out.with_name(out.name + ".tmp")
        shutil.rmtree(tmp_out, ignore_errors=True)
        shutil.copytree(generated, tmp_out)
        shutil.rmtree(out, ignore_errors=True)
        os.replace(tmp_out, out)


def main() -> None:
    src, engine_stub, out = sys.argv[1:4]
    generate(Path(src).resolve(), Path(engine_stub).resolve(), Path(out).resolve())


if __name__ == "__main__":
    main()
