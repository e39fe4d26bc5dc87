"""A FastAPI service on the native provider with korva's delegation gates, served by uvicorn in a
process of its own; several on one database are the workers of one service:

    python -m integration.fastapi.agent_service NATIVE_URL

It prints the port it listens on once it serves there. `GET /read` needs a delegation token with
the scope docs:read (`require_agent_scope`), `GET /agent` answers the token's registered agent
(`get_current_agent`): {"value": its id}, or korva's refusal. Log lines go to standard error.

    with agent_workers(native_url, 2) as workers:     # their base URLs, stopped afterwards
        ...
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

from fastapi import FastAPI


def create_app(native_url: str) -> FastAPI:
    from support.fastapi_support import add_route, native_gateway_lifespan

    from korva.core.gateway import IAMGateway
    from korva.fastapi import add_exception_handlers, get_current_agent, require_agent_scope

    lifespan = native_gateway_lifespan(native_url, IAMGateway.from_fullstack_provider)
    app = FastAPI(lifespan=lifespan)
    add_exception_handlers(app)
    add_route(app, "/read", require_agent_scope("docs:read"))
    add_route(app, "/agent", get_current_agent)
    return app


@contextmanager
def agent_workers(native_url: str, count: int) -> Iterator[list[str]]:
    """`count` workers of the service on `native_url`: their base URLs, stopped when the block
    ends."""
    from support.processes import service_workers

    with service_workers("integration.fastapi.agent_service", [native_url], count) as urls:
        yield urls


if __name__ == "__main__":
    from support.processes import serve_service

    serve_service(create_app)
