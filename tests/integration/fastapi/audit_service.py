"""A FastAPI service on the native provider, served by uvicorn in a process of its own:

    python -m integration.fastapi.audit_service NATIVE_URL AUDIT_CLOSE_TIMEOUT_SECONDS

It prints the port it listens on once it serves there (its lifespan has started), answers
`POST /signin` (each refusal is one audit event), writes its audit buffer every 0.05 s and closes
its gateway in its lifespan, as a service does. uvicorn handles SIGTERM itself: it stops serving,
runs the lifespan's shutdown and exits. Log lines go to standard error.
"""

from __future__ import annotations

import logging
import sys
from contextlib import asynccontextmanager

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse


def create_app(native_url: str, close_timeout: float | None = None, **settings: object) -> FastAPI:
    """The service's application; `close_timeout` is the provider's audit close bound (its
    default when None), `settings` other settings of its provider."""
    from support.native import native_config

    from korva.core.audit_context import clear_audit_context, set_audit_context
    from korva.core.gateway import IAMGateway
    from korva.core.types.inputs import PasswordCredentials
    from korva.providers.native import NativeProvider

    @asynccontextmanager
    async def lifespan(app: FastAPI):
        bound = {} if close_timeout is None else {"audit_close_timeout_seconds": close_timeout}
        config = native_config(native_url, audit_flush_interval_seconds=0.05, **bound, **settings)
        provider = NativeProvider(config)
        await provider.initialize()
        app.state.gateway = IAMGateway.from_fullstack_provider(provider)
        yield
        await app.state.gateway.close()

    app = FastAPI(lifespan=lifespan)

    @app.middleware("http")
    async def audit_context(request: Request, call_next):
        set_audit_context(None, request.headers.get("user-agent"))
        try:
            return await call_next(request)
        finally:
            clear_audit_context()

    @app.post("/signin")
    async def signin(request: Request):
        body = await request.json()
        result = await app.state.gateway.authenticate(PasswordCredentials(**body), "default")
        if result.is_err:
            return JSONResponse({"detail": "Invalid credentials"}, status_code=401)
        return {"access_token": result.token.access_token}

    return app


def main() -> None:
    from support.processes import serve_announced

    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    native_url, close_timeout = sys.argv[1], float(sys.argv[2])
    serve_announced(
        create_app(native_url, close_timeout),
        lifespan="on",
        log_level="warning",
        access_log=False,
    )


if __name__ == "__main__":
    main()
