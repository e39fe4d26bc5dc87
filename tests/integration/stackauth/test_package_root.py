"""The package root: eager names, lazily loaded agent classes. Import behaviour runs in a fresh
interpreter so that modules loaded by other tests do not hide it."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest
from support.waiting import HANG_SECONDS


def _run(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=os.environ.copy(),
        timeout=HANG_SECONDS,
        check=False,
    )


def test_import_does_not_load_the_agent_modules() -> None:
    done = _run(
        """
        import sys
        import korva.providers.stackauth as pkg
        from korva.providers.stackauth import StackAuthProvider, StackAuthConfig, map_stack_auth_user_to_user
        loaded = sorted(m for m in sys.modules if m.startswith("korva.providers.stackauth."))
        print(loaded)
        print("sqlalchemy" in sys.modules, "korva.providers.native" in sys.modules)
        print(len(pkg.__all__), "StackAuthAgentProvider" in dir(pkg))
        """
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == str(
        [
            "korva.providers.stackauth._answers",
            "korva.providers.stackauth._pages",
            "korva.providers.stackauth.client",
            "korva.providers.stackauth.config",
            "korva.providers.stackauth.mappers",
            "korva.providers.stackauth.provider",
            "korva.providers.stackauth.types",
        ]
    )
    assert lines[1:] == ["False False", "12 False"]


def test_unknown_names() -> None:
    import korva.providers.stackauth as pkg

    with pytest.raises(AttributeError) as info:
        pkg.__version__  # noqa: B018
    assert str(info.value) == "module 'korva.providers.stackauth' has no attribute '__version__'"
    with pytest.raises(AttributeError):
        pkg.stackauthagentprovider  # noqa: B018


def test_agent_classes_load_on_demand() -> None:
    done = _run(
        """
        import sys
        import korva.providers.stackauth as pkg
        first = pkg.StackAuthAgentProvider
        print(first is pkg.StackAuthAgentProvider, "StackAuthAgentProvider" in vars(pkg))
        print(pkg.StackAuthAgentMixin in first.__mro__)
        from korva.providers.stackauth import *  # noqa: F403
        print(sorted(n for n in pkg.__all__ if n not in globals()))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["True False", "True", "[]"]


def test_missing_agent_dependency_is_reported_unchanged() -> None:
    # An installation without the database stack: the provider works, the agent names raise
    # the interpreter's own error for the missing library, even under hasattr.
    done = _run(
        """
        import sys

        class NoDatabaseStack:
            def find_spec(self, name, path=None, target=None):
                if name == "sqlalchemy" or name.startswith("sqlalchemy."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        sys.meta_path.insert(0, NoDatabaseStack())
        from korva.providers.stackauth import StackAuthConfig, StackAuthProvider
        StackAuthProvider(StackAuthConfig(project_id="p", publishable_client_key="k"))
        import korva.providers.stackauth as pkg
        for probe in (lambda: pkg.StackAuthAgentMixin, lambda: hasattr(pkg, "StackAuthAgentProvider")):
            try:
                probe()
            except ModuleNotFoundError as exc:
                print(type(exc).__name__, exc.name)
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ModuleNotFoundError sqlalchemy"] * 2
