"""Scope matching: the engine against the same rules written in Python."""

from __future__ import annotations

from korva.core.scope_utils import is_permitted


def _py_scope_matches(granted: str, required: str) -> bool:
    if granted == required or granted == "*":
        return True
    if ":" not in granted or ":" not in required:
        return False
    g_service, g_action = granted.split(":", 1)
    r_service, r_action = required.split(":", 1)
    if g_action == "*" and g_service == r_service:
        return True
    return g_service == "*" and g_action == r_action


def _py_is_permitted(granted_scopes, required_scope: str) -> bool:
    return any(_py_scope_matches(g, required_scope) for g in granted_scopes)


GRANTED = [f"service{i}:read" for i in range(19)] + ["reports:*"]
REQUIRED = "reports:export"


def rows() -> list[dict]:
    assert is_permitted(GRANTED, REQUIRED) and _py_is_permitted(GRANTED, REQUIRED)
    return [
        {
            "name": "is_permitted, 20 granted scopes (match on the last)",
            "korva": lambda: is_permitted(GRANTED, REQUIRED),
            "reference": lambda: _py_is_permitted(GRANTED, REQUIRED),
            "reference_name": "pure Python",
            "goal": None,
        }
    ]
