"""An application's type checker (mypy or pyright) sees korva through the installed wheel: its
public API is typed (records, the gateway, the framework integrations, the lazy root), a misuse is
reported where it is written, and the stubs that carry those types shadow nothing at run time."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest
from support.packaging import clean_env
from support.processes import run

APP = Path(__file__).parent / "app"
APP_FILES = ("fastapi_app.py", "django_views.py")
# Applications written for pyright's strict mode: every gate factory of korva.fastapi, and the
# README's REST framework lines with every class factory of korva.django.drf.
GATES_APP = "fastapi_gates.py"
DRF_APP = "drf_views.py"


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("mypy-cache")


def _app(tmp_path: Path) -> Path:
    app = tmp_path / "app"
    shutil.copytree(APP, app, ignore=shutil.ignore_patterns("__pycache__"))
    return app


def _mypy(python: Path, app: Path, cache: Path, *files: str) -> tuple[int, list[str]]:
    done = subprocess.run(
        [str(python), "-m", "mypy", "--cache-dir", str(cache), "--no-error-summary", *files],
        cwd=app,
        capture_output=True,
        text=True,
        env=clean_env(),
        timeout=600,
    )
    assert not done.stderr.strip(), done.stderr
    return done.returncode, done.stdout.splitlines()


def _pyright(python: Path, app: Path, *files: str) -> tuple[int, list[str]]:
    """pyright's findings written as mypy writes its own: `file:line: severity: message  [rule]`.
    Its JSON report needs no look-up of newer releases, and the package brings pyright itself
    and the Node.js that runs it, so nothing is fetched."""
    # The pyright command runs Node.js as its child: a timeout stops both.
    done = run(
        [str(python.parent / "pyright"), "--outputjson", "--pythonpath", str(python), *files],
        cwd=app,
        env=clean_env(PYRIGHT_PYTHON_IGNORE_WARNINGS="1"),
        timeout=600,
    )
    assert not done.stderr.strip(), done.stderr
    report = json.loads(done.stdout)
    return done.returncode, [
        f"{Path(d['file']).name}:{d['range']['start']['line'] + 1}: {d['severity']}: "
        f"{d['message'].splitlines()[0]}  [{d.get('rule', '')}]"
        for d in report["generalDiagnostics"]
    ]


def _check(
    checker: str, python: Path, app: Path, cache: Path, files: tuple[str, ...] = APP_FILES
) -> tuple[int, list[str]]:
    if checker == "mypy":
        return _mypy(python, app, cache, *files)
    return _pyright(python, app, *files)


CHECKERS = ["mypy", "pyright"]


@pytest.mark.parametrize("checker", CHECKERS)
def test_applications_type_check_clean(fresh_venv, tmp_path, mypy_cache, checker):
    # mypy in strict mode, pyright in its standard mode (the apps' mypy.ini, pyrightconfig.json).
    code, out = _check(checker, fresh_venv, _app(tmp_path), mypy_cache)
    assert (code, out) == (0, [])


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("strict_app", [GATES_APP, DRF_APP])
def test_every_factory_is_fully_typed(fresh_venv, tmp_path, mypy_cache, strict_app, checker):
    # The application asks pyright for its strict mode, where a dependency or permission class
    # of partially unknown type is an error wherever it is declared; mypy reads it strictly as
    # the others.
    app = _app(tmp_path)
    assert (app / strict_app).read_text().startswith("# pyright: strict\n")
    code, out = _check(checker, fresh_venv, app, mypy_cache, (strict_app,))
    assert (code, out) == (0, [])


# (file, the line the misuse follows, the misuse, the error code mypy gives it, pyright's rule)
MISUSES = [
    (
        "fastapi_app.py",
        "    found: User = result.value",
        "    count: int = gateway",
        "assignment",
        "reportAssignmentType",
    ),
    (
        "fastapi_app.py",
        "    found: User = result.value",
        "    await gateway.get_user(42, ORG)",
        "arg-type",
        "reportArgumentType",
    ),
    (
        "fastapi_app.py",
        "    found: User = result.value",
        '    User(id="u-1")',
        "call-arg",
        "reportCallIssue",
    ),
    (
        "fastapi_app.py",
        "import korva",
        "from korva import IAMGatewy",
        "attr-defined",
        "reportAttributeAccessIssue",
    ),
    (
        "fastapi_app.py",
        'ORG = "org-1"',
        'admin_only = require_standard_role("org_admin")',
        "arg-type",
        "reportArgumentType",
    ),
    # Providers name these parameters as they like: the protocol takes them by position only.
    (
        "fastapi_app.py",
        "async def needs_second_factor(provider: AuthenticationProvider, user: User) -> bool:",
        "    await provider.is_mfa_required(user.id, organization_id=ORG)",
        "call-arg",
        "reportCallIssue",
    ),
    (
        "django_views.py",
        "    gateway = get_iam_gateway()",
        '    run_sync(gateway.check_permission(user.id, "users:read"))',
        "call-arg",
        "reportCallIssue",
    ),
    (
        "django_views.py",
        "    gateway = get_iam_gateway()",
        "    name: int = user.email",
        "assignment",
        "reportAssignmentType",
    ),
]


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize(("file", "after", "misuse", "mypy_code", "pyright_rule"), MISUSES)
def test_planted_misuse_is_reported_at_its_line(
    fresh_venv, tmp_path, mypy_cache, file, after, misuse, mypy_code, pyright_rule, checker
):
    app = _app(tmp_path)
    lines = (app / file).read_text().splitlines()
    assert lines.count(after) == 1, after
    at = lines.index(after) + 1
    lines.insert(at, misuse)
    (app / file).write_text("\n".join(lines) + "\n")

    status, out = _check(checker, fresh_venv, app, mypy_cache)
    errors = [line for line in out if ": error:" in line]
    code = mypy_code if checker == "mypy" else pyright_rule
    assert status == 1
    assert len(errors) == 1, out
    assert errors[0].startswith(f"{file}:{at + 1}: error:") and errors[0].endswith(f"[{code}]")


REVEALS = """\
from typing import reveal_type

import korva
from korva import IAMGateway
from korva.core.types.inputs import PasswordCredentials
from korva.django import get_iam_gateway
from korva.fastapi import get_current_user
from korva.providers.keycloak import KeycloakConfig, KeycloakProvider
from korva.providers.native import NativeConfig, NativeProvider
from korva.providers.postgresql import PostgreSQLConfig
from korva.providers.postgresql.config import NativeConfig as OldPathConfig


async def main(url: str) -> None:
    gateway = IAMGateway.from_fullstack_provider(NativeProvider(NativeConfig(database_url=url)))
    reveal_type(gateway)
    reveal_type(await gateway.get_user("u-1", "org-1"))
    signin = PasswordCredentials(email="a@example.com", password="pw")
    reveal_type(await gateway.authenticate(signin, "org-1"))
    reveal_type(get_iam_gateway())
    reveal_type(await get_current_user(None, "org-1"))
    reveal_type(NativeConfig(database_url=url).pool_size)
    reveal_type(korva.__version__)
    reveal_type(PostgreSQLConfig(database_url=url))
    reveal_type(OldPathConfig(database_url=url))
    reveal_type(KeycloakProvider(KeycloakConfig(server_url=url, realm="r", client_id="c")).config)
"""


def test_reveal_type_shows_korvas_own_types(fresh_venv, tmp_path, mypy_cache):
    (tmp_path / "reveals.py").write_text(REVEALS)
    code, out = _mypy(fresh_venv, tmp_path, mypy_cache, "reveals.py")
    revealed = [
        line.split("Revealed type is ", 1)[1].replace("builtins.", "")
        for line in out
        if "Revealed type" in line
    ]
    assert revealed == [
        '"korva.core.gateway.IAMGateway"',
        '"korva.core.types.result.Result[korva.core.types.user.User]"',
        '"korva.core.types.result.AuthenticationResult"',
        '"korva.core.gateway.IAMGateway"',
        '"korva.core.types.user.User"',
        '"int"',
        '"str"',
        '"korva.providers.native.config.NativeConfig"',
        '"korva.providers.native.config.NativeConfig"',
        '"korva.providers.keycloak.config.KeycloakConfig"',
    ], out
    assert code == 0, out


def test_stubs_are_consistent_on_their_own(wheel, tmp_path):
    # A stub that names something it does not define reads as Any to every application: check
    # the shipped stubs as a program of their own, against this suite's packages.
    with zipfile.ZipFile(wheel) as archive:
        stubs = [n for n in archive.namelist() if n.startswith("korva/") and n.endswith(".pyi")]
        archive.extractall(tmp_path / "stubs", members=stubs)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--cache-dir",
            str(tmp_path / "cache"),
            "-p",
            "korva",
            # Django and REST framework ship no type information.
            "--disable-error-code",
            "import-untyped",
        ],
        cwd=tmp_path / "stubs",
        capture_output=True,
        text=True,
        env=clean_env(MYPYPATH=str(tmp_path / "stubs")),
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert len(stubs) > 200 and f"in {len(stubs)} source files" in done.stdout


SHADOW_CHECK = """\
import importlib, os, pkgutil, sys
import korva

site = os.path.dirname(korva.__file__)
table = korva.__loader__._table
# Every module the extension serves has a stub beside it, and no module file on disk.
for name, entry in table.items():
    origin = os.path.join(site, entry.path)
    assert os.path.isfile(origin + "i"), name
    assert not os.path.exists(origin), name
for name in ("korva.fastapi", "korva.django", "korva.providers.native", "korva.core.gateway"):
    module = importlib.import_module(name)
    assert module.__loader__ is korva.__loader__, name
    assert module.__spec__.origin == os.path.join(site, table[name].path), name
children = sorted(m.name for m in pkgutil.iter_modules(importlib.import_module("korva.core").__path__))
expected = sorted({n.split(".")[2] for n in table if n.startswith("korva.core.") })
assert children == expected, (children, expected)
print("ok", len(table))
"""


def test_stubs_shadow_no_embedded_module(fresh_venv):
    done = subprocess.run(
        [str(fresh_venv), "-c", SHADOW_CHECK],
        capture_output=True,
        text=True,
        env=clean_env(),
        timeout=120,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("ok ")
