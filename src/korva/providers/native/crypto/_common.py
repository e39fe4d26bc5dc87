"""Checks shared by the encryption backends: key versions and the reading rule."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NoReturn

from korva import _engine
from korva.core.exceptions import ConfigurationError

# ENCRYPTED_PATTERN.match's answer, computed natively (the regex scans the whole payload).
split_versioned = _engine.split_versioned


def _describe(version: Any) -> str:
    # A misplaced key text must not reach the message, so only integers are shown as values.
    if isinstance(version, int) and not isinstance(version, bool):
        return str(version)
    return f"<{type(version).__name__}>"


def _is_version(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 1


def check_key_versions(keys: Mapping[Any, Any], active_version: Any) -> None:
    """Refuse versions that the stored format cannot carry (only integers of at least 1) and
    an active version that has no key.

    A version of another type would never match the integer that decrypt parses, and a version
    below 1 would write values that the reading rule refuses.
    """
    bad = [v for v in keys if not _is_version(v)]
    if bad:
        raise ConfigurationError(
            "Encryption key versions must be integers >= 1, got: "
            f"[{', '.join(_describe(v) for v in bad)}]"
        )
    if not _is_version(active_version):
        raise ConfigurationError(
            f"active_version must be an integer >= 1, got: {_describe(active_version)}"
        )
    if active_version not in keys:
        raise ConfigurationError(
            f"active_version {active_version} not found in keys. "
            f"Available versions: {sorted(keys.keys())}"
        )


def raise_invalid_format() -> NoReturn:
    raise ConfigurationError("Invalid encrypted format. Expected 'v{version}:{ciphertext}'")


def raise_unknown_version(version: int, available: list[int]) -> NoReturn:
    raise ConfigurationError(
        f"Unknown encryption key version: {version}. Available versions: {available}. "
        "The key for this version may have been removed."
    )
