"""Fixtures of the outage tests: a database URL whose port nobody listens on."""

from __future__ import annotations

import socket

import pytest


@pytest.fixture
def closed_port_url() -> str:
    """An asyncpg URL of 127.0.0.1 on a port that was free a moment ago (nothing listens)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"postgresql+asyncpg://korva@127.0.0.1:{port}/korva"
