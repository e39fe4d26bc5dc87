"""Helpers for the command line tests: running `korva` in-process (click's runner, standard output
and standard error apart) or as a real process, and the environment both need.

    from support.cli import korva, korva_process

    result = korva(["list-keys", "--database-url", url])      # click.testing.Result
    proc = korva_process(["-v", "bootstrap", ...], env)       # subprocess.CompletedProcess
"""

from __future__ import annotations

import os
import subprocess
import sys
import types
from collections.abc import Mapping, Sequence

from click.testing import CliRunner, Result

__all__ = [
    "CLI_ENV_NAMES",
    "ensure_api_key_provider",
    "korva",
    "korva_process",
    "streams",
]

# Variables that change what a `korva` run does; the tests set them explicitly or not at all.
CLI_ENV_NAMES = (
    "KORVA_DATABASE_URL",
    "KORVA_DATABASE_URL_SECRET",
    "KORVA_ALLOW_INSECURE_FILE_SECRET",
    "KORVA_SECRET_KEY",
    "KORVA_ENCRYPTION_KEY",
    "ENV",
    "ENVIRONMENT",
)

_PROVIDER_MODULE = "korva.providers.native.api_key_provider"


def _provider_module_missing() -> bool:
    """Whether the real provider module is absent (the stand-in below does not count)."""
    import importlib.util

    loaded = sys.modules.get(_PROVIDER_MODULE)
    if loaded is not None:
        return bool(getattr(loaded, "_test_stand_in", False))
    try:
        return importlib.util.find_spec(_PROVIDER_MODULE) is None
    except (ImportError, ValueError):
        return True


def ensure_api_key_provider() -> None:
    """Make `korva.providers.native.api_key_provider` importable.

    Until the assembled provider module exists on this branch, a module of the same name holds
    a provider composed of the native base, API key and audit mixins.
    """
    if _PROVIDER_MODULE in sys.modules or not _provider_module_missing():
        return
    from korva.providers.native.mixins.api_key import NativeApiKeyMixin
    from korva.providers.native.mixins.audit import NativeAuditMixin
    from korva.providers.native.mixins.base import NativeBaseMixin

    module = types.ModuleType(_PROVIDER_MODULE)
    module._test_stand_in = True  # type: ignore[attr-defined]

    class NativeApiKeyProvider(NativeBaseMixin, NativeApiKeyMixin, NativeAuditMixin):
        """API keys only, on the native base."""

    NativeApiKeyProvider.__module__ = _PROVIDER_MODULE
    module.NativeApiKeyProvider = NativeApiKeyProvider  # type: ignore[attr-defined]
    sys.modules[_PROVIDER_MODULE] = module


def korva(
    args: Sequence[str], input: str | None = None, env: Mapping[str, str] | None = None
) -> Result:
    """One in-process run of `korva` with `args`; exceptions end up in `result.exception`."""
    from korva.cli.main import cli

    ensure_api_key_provider()
    return CliRunner().invoke(cli, list(args), input=input, env=dict(env or {}))


def streams(result: Result | subprocess.CompletedProcess[str]) -> str:
    """Standard output and standard error of a run, for checks that neither holds a value."""
    if isinstance(result, Result):
        return result.stdout + "\n" + result.stderr
    return result.stdout + "\n" + result.stderr


_LAUNCHER = (
    "import sys\n"
    "from support.cli import ensure_api_key_provider\n"
    "ensure_api_key_provider()\n"
    "from korva.cli.main import main\n"
    "sys.argv[0] = 'korva'\n"
    "main()\n"
)


def korva_process(
    args: Sequence[str], env: Mapping[str, str], timeout: float = 120
) -> subprocess.CompletedProcess[str]:
    """`korva` as a real process with `args` and exactly the environment `env` (on top of the
    interpreter's own search path and the development source tree)."""
    full_env = {
        name: value
        for name, value in os.environ.items()
        if name not in CLI_ENV_NAMES and not name.startswith(("AWS_", "KORVA_"))
    }
    for name in ("PYTHONPATH", "KORVA_DEV_SRC"):
        if name in os.environ:
            full_env[name] = os.environ[name]
    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    full_env["PYTHONPATH"] = os.pathsep.join(
        [p for p in (full_env.get("PYTHONPATH", ""), tests_dir) if p]
    )
    full_env.update(env)
    if _provider_module_missing():
        command = [sys.executable, "-c", _LAUNCHER, *args]
    else:
        command = [sys.executable, "-m", "korva.cli.main", *args]
    return subprocess.run(
        command, env=full_env, capture_output=True, text=True, timeout=timeout, check=False
    )
