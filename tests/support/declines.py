"""The once-per-process record of the operations that a provider over an outside service
declined (Keycloak, Stack Auth), emptied for each test: each sees its own first warning."""

from __future__ import annotations

import pytest

from korva.providers import _unsupported


@pytest.fixture(autouse=True)
def fresh_declines(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_unsupported, "_declined", set())
