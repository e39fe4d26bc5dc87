"""Helpers for the FastAPI integration's tests: header builders and a route-declaring shortcut."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from fastapi import Depends, FastAPI


def bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


def add_route(app: FastAPI, path: str, dependency: Callable[..., Any]) -> None:
    """GET `path` runs `dependency` and answers {"value": what it returned, as text or null}."""

    async def endpoint(value: Any = Depends(dependency)) -> dict[str, Any]:
        if value is None:
            return {"value": None}
        return {
            "value": getattr(value, "id", None) or getattr(value, "api_key_id", None) or str(value)
        }

    app.add_api_route(path, endpoint, methods=["GET", "POST"])
