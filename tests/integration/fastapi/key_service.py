"""A FastAPI service of API keys on the native provider, served by uvicorn in a process of its own:

    python -m integration.fastapi.key_service NATIVE_URL

It prints the port it listens on once it serves there, and answers `GET /key` with the key that
`X-API-Key` opens (its id and organization), 401 for a key that opens nothing. Each process has a
provider of its own (its pool, its validation memo): two of them on one database are two workers
of one application. `workers` starts such a pair for a test.
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

from fastapi import Depends, FastAPI


def create_app(native_url: str) -> FastAPI:
    from support.fastapi_support import native_gateway_lifespan

    from korva.core.gateway import IAMGateway
    from korva.core.types.api_key import ApiKeyIdentity
    from korva.fastapi import add_exception_handlers, get_api_key_identity

    lifespan = native_gateway_lifespan(native_url, IAMGateway.for_service_auth)
    app = FastAPI(lifespan=lifespan)
    add_exception_handlers(app)

    @app.get("/key")
    async def key(
        identity: ApiKeyIdentity = Depends(get_api_key_identity),
    ) -> dict[str, str | None]:
        return {"key": identity.api_key_id, "organization_id": identity.organization_id}

    return app


@contextmanager
def workers(native_url: str, count: int = 2) -> Iterator[list[str]]:
    """`count` services on `native_url`, each a process of its own: their base URLs. Stopped
    when the block ends."""
    from support.processes import service_workers

    with service_workers("integration.fastapi.key_service", [native_url], count) as urls:
        yield urls


if __name__ == "__main__":
    from support.processes import serve_service

    serve_service(create_app)
