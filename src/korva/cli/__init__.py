"""Administration tools: secret backends and the ``korva`` command line."""

from __future__ import annotations

from typing import Any

__all__ = ["cli"]


def __getattr__(name: str) -> Any:
    # Loaded on first use, so that `python -m korva.cli.main` and the secret backends alone do
    # not import the command module ahead of time.
    if name == "cli":
        from korva.cli.main import cli

        return cli
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
