"""Helpers of the packaging tests, which run programs in a fresh virtual environment."""

from __future__ import annotations

import os


def clean_env(**extra: str) -> dict[str, str]:
    """The environment of a process in the fresh venv: none of this suite's Python settings
    (no developer source tree, no extra path) and no library path."""
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("PYTHONPATH", "KORVA_DEV_SRC", "VIRTUAL_ENV", "PYTHONHOME")
    }
    env["LD_LIBRARY_PATH"] = ""
    env.update(extra)
    return env
