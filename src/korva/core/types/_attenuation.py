"""The hand-down rule shared by child keys, agent ceilings and delegation hops.

The wildcard matcher is not monotone: "*:*" covers "calendar:*" but none of the concrete scopes
that "calendar:*" covers. Checking a requested wildcard with the matcher would therefore let a
holder pass on more than it has. A requested wildcard is handed down only by the global "*" or
by the very same wildcard; a concrete scope follows the matcher.
"""

from __future__ import annotations

from collections.abc import Iterable

from korva.core.scope_utils import is_permitted

__all__ = ["is_wildcard_scope", "may_hand_down"]


def is_wildcard_scope(scope: str) -> bool:
    """Whether the matcher would treat `scope` as a wildcard on the granted side."""
    if scope == "*":
        return True
    service, sep, action = scope.partition(":")
    return bool(sep) and (service == "*" or action == "*")


def may_hand_down(granted: Iterable[str], requested: str) -> bool:
    """Whether a holder of `granted` may pass `requested` on without widening its authority."""
    if is_wildcard_scope(requested):
        return any(g == "*" or g == requested for g in granted)
    return is_permitted(granted, requested)
