"""What a deadline leaves each request: the time the HTTP client gives it, as httpx hands it to
the connection (the read timeout of each request sent), read without a clock. A request given a
whole timeout of its own where only part of one remained shows here, on any machine.

    budgets = recorded_budgets(monkeypatch)
    await client.find_teams()
    assert budgets == [5.0, 4.0]
"""

from __future__ import annotations

from typing import Any

import httpx
import pytest

__all__ = ["recorded_budgets"]


def recorded_budgets(monkeypatch: pytest.MonkeyPatch) -> list[float]:
    """The read timeout of every request any httpx client sends from now on, in order."""
    budgets: list[float] = []
    send = httpx.AsyncHTTPTransport.handle_async_request

    async def recording(transport: httpx.AsyncHTTPTransport, request: httpx.Request) -> Any:
        budgets.append(request.extensions["timeout"]["read"])
        return await send(transport, request)

    monkeypatch.setattr(httpx.AsyncHTTPTransport, "handle_async_request", recording)
    return budgets
