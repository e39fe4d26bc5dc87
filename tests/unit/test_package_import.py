"""The one extension module serves the whole package."""

import importlib
import pkgutil
import subprocess
import sys
import textwrap

import pytest
from support.waiting import HANG_SECONDS


def _run(code: str) -> str:
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        check=True,
        timeout=HANG_SECONDS,
    )
    return out.stdout.strip()


def test_root_is_the_extension_and_a_package():
    import korva

    assert korva.__file__.endswith(".so")
    assert korva.__path__ and korva.__spec__.submodule_search_locations == korva.__path__
    assert isinstance(korva.__version__, str) and korva.__version__


def test_import_root_loads_no_optional_parts():
    loaded = _run(
        """
        import sys, korva
        print(" ".join(sorted(m for m in sys.modules if m.startswith("korva"))))
        """
    ).split()
    for forbidden in (
        "korva.providers",
        "korva.fastapi",
        "korva.django",
        "korva.cli",
        "korva.dpop",
    ):
        assert not any(m == forbidden or m.startswith(forbidden + ".") for m in loaded), loaded


def test_embedded_modules_are_real_modules():
    mod = importlib.import_module("korva.core.scope_utils")
    assert sys.modules["korva.core.scope_utils"] is mod
    assert mod.__spec__.name == "korva.core.scope_utils"
    assert mod.__loader__.get_source("korva.core.scope_utils").startswith('"""')
    assert mod.__file__.endswith("korva/core/scope_utils.py")
    pkg = importlib.import_module("korva.core")
    assert pkg.__path__ and pkg.__file__.endswith("korva/core/__init__.py")


def test_iter_modules_lists_embedded_children():
    import korva.core

    names = {m.name: m.ispkg for m in pkgutil.iter_modules(korva.core.__path__)}
    assert names["scope_utils"] is False
    assert names["types"] is True


def test_engine_is_private_submodule():
    import korva._engine as engine

    import korva

    assert sys.modules["korva._engine"] is engine
    assert "_engine" not in korva.__all__


def test_unknown_submodule_is_import_error():
    with pytest.raises(ImportError) as info:
        importlib.import_module("korva.core.no_such_module")
    assert "korva.core.no_such_module" in str(info.value)


def test_traceback_inside_embedded_function_shows_its_line():
    # The loader's source lines back every frame of an embedded module.
    import linecache

    import korva.core.scope_utils as mod

    linecache.clearcache()
    assert linecache.getline(mod.__file__, 1, vars(mod)).startswith('"""')
