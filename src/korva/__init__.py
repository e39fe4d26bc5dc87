"""korva: identity and access management for Python server applications."""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version


def _distribution_version() -> str:
    for dist in ("korva", "korva-binary"):
        try:
            return version(dist)
        except PackageNotFoundError:
            continue
    return "0.0.0+dev"


__version__: str = _distribution_version()

__all__: list[str] = []
