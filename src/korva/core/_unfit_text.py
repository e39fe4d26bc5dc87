"""Text that a PostgreSQL text column cannot hold: a NUL, or a lone surrogate.

A lone surrogate has no UTF-8 form, so no column, token or log line can carry it; Python text
holds a character beyond the basic plane as one code point, never as a pair, so every code point
of the surrogate range is a lone one. Stores refuse such text or answer "not found" for it, the
audit trail writes it as an escape, and delegation refuses it before anything quotes it.
"""

from __future__ import annotations

import re
from collections.abc import Mapping

UNFIT_TEXT = re.compile("[\x00\ud800-\udfff]")


def holds_unfit_text(value: object) -> bool:
    """Whether `value` is, or holds at any depth (mapping keys included), text with a NUL or a
    lone surrogate."""
    pending = [value]
    seen: set[int] = set()
    while pending:
        current = pending.pop()
        if isinstance(current, str):
            if UNFIT_TEXT.search(current):
                return True
        elif isinstance(current, Mapping | list | tuple | set | frozenset):
            if id(current) in seen:
                continue
            seen.add(id(current))
            if isinstance(current, Mapping):
                pending.extend(current.keys())
                pending.extend(current.values())
            else:
                pending.extend(current)
    return False
