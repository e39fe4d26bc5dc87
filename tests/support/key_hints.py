"""The key-generation hints korva's messages, descriptions and commands show, run as a user would
run them on an install of korva alone: in a fresh interpreter where the cryptography package
cannot be imported (no extra brings it).

    for code in hints_in(text):          # each `... generate_key()` statement the text names
        key = run_hint(code)             # the key it made, accepted by both encryption backends
    key = run_command('python -c "..."', tmp_path)   # a shell command, its output
"""

from __future__ import annotations

import os
import re
import shlex
import sys
from pathlib import Path

from support.processes import run
from support.waiting import HANG_SECONDS

__all__ = ["HINT", "hints_in", "run_command", "run_hint"]

# A statement that makes a key, with the import it starts with when it has one.
HINT = re.compile(r"(?:from [\w.]+ import \w+; )?[\w.]*generate_key\(\)(?:\.decode\(\))?")

_RUNNER = """\
import ast, sys

sys.modules["cryptography"] = None  # as on an install without the package
tree = ast.parse(sys.argv[1])
last = tree.body.pop()
namespace = {}
exec(compile(tree, "<hint>", "exec"), namespace)
key = eval(compile(ast.Expression(last.value), "<hint>", "eval"), namespace)

from korva.providers.native.crypto import AesGcmEncryption, VersionedFernet

VersionedFernet.from_single_key(key)
AesGcmEncryption({1: key}, 1)
print(key)
"""


def hints_in(text: str) -> list[str]:
    return HINT.findall(text)


def run_hint(code: str) -> str:
    """Runs `code` (statements, the last an expression giving the key) without the
    cryptography package; the key it made, once both backends accepted it."""
    done = run([sys.executable, "-c", _RUNNER, code], timeout=HANG_SECONDS)
    assert done.returncode == 0, f"{code!r} failed:\n{done.stderr}"
    return done.stdout.strip()


def run_command(command: str, tmp_path: Path) -> str:
    """A `python -c "..."` command as a shell would run it, with this interpreter and without the
    cryptography package: its standard output, stripped."""
    (tmp_path / "sitecustomize.py").write_text("import sys\nsys.modules['cryptography'] = None\n")
    path = os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")]))
    python, *args = shlex.split(command)
    assert python == "python", command
    done = run([sys.executable, *args], timeout=HANG_SECONDS, env=dict(os.environ, PYTHONPATH=path))
    assert done.returncode == 0, f"{command} failed:\n{done.stderr}"
    return done.stdout.strip()
