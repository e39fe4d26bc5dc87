"""Wildcard-aware scope matching for scopes of the form "{service}:{action}".

Wildcards count on the granted side only: "*" covers everything, "svc:*" every action of one
service, "*:act" one action on every service; a scope without a colon covers only itself.
The matching itself runs in the native engine.
"""

from __future__ import annotations

from korva._engine import is_permitted, scope_matches

__all__ = ["is_permitted", "scope_matches"]
