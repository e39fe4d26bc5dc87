"""Type stubs for korva's native engine (private: use the public korva modules instead)."""

from collections.abc import Iterable

# -- scope matching -------------------------------------------------------------------
def scope_matches(granted: str, required: str) -> bool: ...
def is_permitted(granted_scopes: Iterable[str], required_scope: str) -> bool: ...
