"""Fixtures of the outage tests: a database URL whose port nobody listens on."""

from __future__ import annotations

import pytest
from support.native import unreachable_database_url


@pytest.fixture
def closed_port_url() -> str:
    """An asyncpg URL of 127.0.0.1 on a port that was free a moment ago (nothing listens)."""
    return unreachable_database_url()
