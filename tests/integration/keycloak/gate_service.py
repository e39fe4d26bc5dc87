"""A FastAPI service over a Keycloak realm, served by uvicorn in a process of its own:

    python -m integration.keycloak.gate_service KEYCLOAK_URL ROLE_CACHE_SECONDS

It prints the port it listens on once it serves there, and answers `GET /edit`, which needs the
realm role "editor" (`require_role`), and `GET /write`, which needs the permission "editor"
(`require_permission`), with the user's id. Each process has a provider of its own (its role
cache): two of them on one realm are two workers of one application.
"""

from __future__ import annotations

import sys

from fastapi import Depends, FastAPI


def create_app(keycloak_url: str) -> FastAPI:
    from support.keycloak_standin import standin_config

    from korva.core.gateway import IAMGateway
    from korva.core.types.user import User
    from korva.fastapi import (
        add_exception_handlers,
        get_current_user,
        require_permission,
        require_role,
        set_iam_gateway,
    )
    from korva.providers.keycloak.provider import KeycloakProvider

    config = standin_config(keycloak_url)
    provider = KeycloakProvider(config, role_cache_ttl_seconds=int(sys.argv[2]))
    set_iam_gateway(
        IAMGateway(user_store=provider, session_provider=provider), default_organization_id="org-1"
    )
    app = FastAPI()
    add_exception_handlers(app)

    @app.get("/edit", dependencies=[Depends(require_role("editor"))])
    async def edit(user: User = Depends(get_current_user)) -> dict[str, str]:
        return {"user": user.id}

    @app.get("/write", dependencies=[Depends(require_permission("editor"))])
    async def write(user: User = Depends(get_current_user)) -> dict[str, str]:
        return {"user": user.id}

    return app


if __name__ == "__main__":
    from support.processes import serve_service

    serve_service(create_app)
