"""A small FastAPI application on korva's native provider, as a user of the installed package
writes it. Type-checked by the packaging tests; never run."""

from __future__ import annotations

from fastapi import Depends, FastAPI, HTTPException

import korva
from korva import IAMGateway, StandardRole, User
from korva.core.protocols import AuthenticationProvider, SupportsInitialize
from korva.core.types.inputs import UserCreateInput
from korva.fastapi import (
    add_exception_handlers,
    get_current_user,
    require_permission,
    require_standard_role,
    set_iam_gateway,
)
from korva.providers.native import NativeConfig, NativeProvider
from korva.providers.stackauth import StackAuthAgentProvider, StackAuthProvider

ORG = "org-1"


def build_gateway(database_url: str, secret_key: str) -> IAMGateway:
    config = NativeConfig(database_url=database_url, secret_key=secret_key, pool_size=2)
    provider = NativeProvider(config)
    return IAMGateway(auth_provider=provider, user_store=provider, api_key_provider=provider)


def build_fullstack_gateway(config: NativeConfig) -> IAMGateway:
    # One native provider in every role.
    return IAMGateway.from_fullstack_provider(NativeProvider(config))


# Names a package serves lazily are still names its users import.
STACK_AUTH_CLASSES: tuple[type, ...] = (StackAuthProvider, StackAuthAgentProvider)


async def needs_second_factor(provider: AuthenticationProvider, user: User) -> bool:
    return await provider.is_mfa_required(user.id, ORG)


async def prepare(gateway: IAMGateway) -> None:
    for provider in (gateway.auth_provider, gateway.user_store, gateway.api_key_provider):
        if isinstance(provider, SupportsInitialize):
            await provider.initialize()


gateway = build_gateway("postgresql+asyncpg://app@127.0.0.1/app", "k" * 40)
app = FastAPI(title=f"korva {korva.__version__}")
set_iam_gateway(gateway, default_organization_id=ORG)
add_exception_handlers(app)


@app.get("/me")
async def me(user: User = Depends(get_current_user)) -> dict[str, str | None]:
    return {"id": user.id, "email": user.email}


@app.get("/admin", dependencies=[Depends(require_standard_role(StandardRole.ORG_ADMIN))])
async def admin() -> dict[str, bool]:
    return {"admin": True}


@app.get("/users/{user_id}", dependencies=[Depends(require_permission("users:read"))])
async def read_user(user_id: str) -> dict[str, object]:
    result = await gateway.get_user(user_id, ORG)
    if result.is_err:
        raise HTTPException(status_code=404, detail=result.error.message)
    found: User = result.value
    return {"id": found.id, "roles": found.get_standard_roles()}


@app.post("/users")
async def create_user(email: str, password: str) -> dict[str, str]:
    created = await gateway.create_user_with_password(UserCreateInput(email=email), password, ORG)
    return {"id": created.unwrap().id}
