"""Text that no PostgreSQL text column holds (a NUL, a lone surrogate) is told by one rule: the
look-ups, the write checks, the audit trail and delegation all answer as it does."""

from __future__ import annotations

import pytest

from korva.core._unfit_text import holds_unfit_text
from korva.providers.native.mixins._audit_rows import _make_storable
from korva.providers.native.mixins._sql import JSON, TEXT, unfit_reason
from korva.providers.native.utils import storable_text

TEXTS = [
    ("plain", "docs:read", False),
    # A character beyond the basic plane is one whole code point, not a surrogate pair.
    ("astral", "résumé \U0001f600", False),
    ("nul", "a\x00b", True),
    ("high", "a\ud800", True),
    ("low", "\udfffz", True),
]


@pytest.mark.parametrize(("text", "unfit"), [t[1:] for t in TEXTS], ids=[t[0] for t in TEXTS])
def test_every_check_answers_by_the_one_rule(text, unfit):
    assert holds_unfit_text(text) is unfit
    assert holds_unfit_text({"k": [("x", frozenset({text}))]}) is unfit
    assert holds_unfit_text({text: 1}) is unfit
    assert storable_text(None, "ok", text) is not unfit
    assert (unfit_reason(text, TEXT) is not None) is unfit
    assert (unfit_reason({"a": [{text: "b"}]}, JSON) is not None) is unfit
    assert (_make_storable({"message": text})["message"] != text) is unfit
