"""The empty package roots korva.providers and korva.utils."""

import subprocess
import sys
import textwrap

import pytest
from support.waiting import HANG_SECONDS


@pytest.mark.parametrize("name", ["korva.providers", "korva.utils"])
def test_empty_roots(name):
    code = textwrap.dedent(
        f"""
        import sys, importlib
        mod = importlib.import_module({name!r})
        ns = {{}}
        exec("from {name} import *", ns)
        public = sorted(k for k in vars(mod) if not k.startswith("__"))
        print(repr(mod.__doc__ is not None and mod.__doc__.strip() != ""))
        print(repr(mod.__all__), repr(mod.__annotations__ == {{"__all__": list[str]}}))
        print(sorted(k for k in ns if k != "__builtins__"), public)
        print(sorted(m for m in sys.modules if m.startswith({name!r} + ".")))
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        timeout=HANG_SECONDS,
    )
    assert out.stdout.splitlines() == ["True", "[] True", "[] []", "[]"]
