"""The built wheel, repaired for other machines, and one fresh virtual environment it is installed
in (with FastAPI, Django, REST framework, mypy and pyright at the versions of the test
environment), shared by the packaging tests. Building reuses the set-up's build directory, so it
is quick after scripts/setup.
"""

from __future__ import annotations

import sys
from importlib import metadata
from pathlib import Path

import pytest
from support.packaging import clean_env
from support.processes import run

ROOT = Path(__file__).resolve().parents[2]
# What the applications in these tests install beside korva.
# pyright's Node.js comes as a package too, so nothing is downloaded when it first runs.
APP_PACKAGES = ("mypy", "pyright[nodejs]", "fastapi", "django")


@pytest.fixture(scope="session")
def wheel(tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("wheel")
    # pip, cmake and the compilers are the script's children: a timeout stops them all.
    built = run(["bash", str(ROOT / "scripts" / "wheel"), str(out)], cwd=ROOT, timeout=1800)
    assert built.returncode == 0, built.stdout + built.stderr
    return Path(built.stdout.strip().splitlines()[-1])


def _constraints(path: Path) -> Path:
    # The versions this suite runs with, so the fresh environment resolves to known releases
    # (and to files the package cache already holds).
    pins = sorted(
        {
            f"{dist.metadata['Name']}=={dist.version}"
            for dist in metadata.distributions()
            if dist.metadata["Name"] and dist.metadata["Name"].lower() != "korva"
        }
    )
    path.write_text("\n".join(pins) + "\n")
    return path


@pytest.fixture(scope="session")
def fresh_venv(wheel: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The python of a new virtual environment with the repaired wheel installed."""
    home = tmp_path_factory.mktemp("venv")
    base = getattr(sys, "_base_executable", sys.executable)
    created = run([base, "-m", "venv", str(home / "env")], env=clean_env(), timeout=600)
    assert created.returncode == 0, created.stdout + created.stderr
    python = home / "env" / "bin" / "python"
    constraints = _constraints(home / "constraints.txt")
    installed = run(
        [
            str(python),
            "-m",
            "pip",
            "install",
            "-q",
            "-c",
            str(constraints),
            f"{wheel}[postgresql,fastapi,django,drf]",
            *APP_PACKAGES,
        ],
        env=clean_env(),
        timeout=1200,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return python
