# pyright: strict
"""Every gate factory of korva.fastapi on a route, as an application written for pyright's strict
mode declares them: each dependency a factory returns is fully typed. Type-checked by the
packaging tests; never run."""

from __future__ import annotations

from typing import Annotated

from fastapi import Depends, FastAPI

from korva import ApiKeyIdentity, DelegationChain, StandardRole
from korva.core.types import ApiKeyTier
from korva.fastapi import (
    require_agent_scope,
    require_all_permissions,
    require_any_api_key_scope,
    require_any_role,
    require_api_key,
    require_api_key_scope,
    require_api_key_tier,
    require_api_key_tiers,
    require_client_key,
    require_delegation_chain,
    require_master_key,
    require_org_admin,
    require_org_member,
    require_organization_key,
    require_permission,
    require_personal_key,
    require_platform_admin,
    require_platform_key,
    require_resource_constraint,
    require_role,
    require_service_key,
    require_standard_role,
    require_user_key,
)
from korva.fastapi.dependencies import IAMDependencies

app = FastAPI()
per_app = IAMDependencies()

UserGates = [
    Depends(require_permission("users:read")),
    Depends(require_all_permissions("users:read", "users:write")),
    Depends(require_role("editor")),
    Depends(require_any_role("editor", "viewer")),
    Depends(require_standard_role(StandardRole.ORG_MEMBER, respect_hierarchy=False)),
    Depends(require_org_admin()),
    Depends(require_org_member()),
    Depends(require_platform_admin()),
    Depends(per_app.require_permission("users:read")),
    Depends(per_app.require_role("editor")),
]

KeyGates = [
    Depends(require_api_key_scope("calendar:read")),
    Depends(require_any_api_key_scope("calendar:read", "calendar:write")),
    Depends(require_master_key()),
    Depends(require_client_key(["calendar:read"])),
    Depends(require_user_key()),
    Depends(require_service_key()),
]

AgentGates = [
    Depends(require_agent_scope("docs:read")),
    Depends(require_resource_constraint("project", "p-1")),
]

PlatformKey = Annotated[ApiKeyIdentity, Depends(require_platform_key())]


@app.get("/users", dependencies=UserGates)
async def users() -> dict[str, bool]:
    return {"ok": True}


@app.get("/keys", dependencies=KeyGates)
async def keys(key: PlatformKey) -> dict[str, str]:
    return {"id": key.api_key_id}


@app.get("/tiers")
async def tiers(
    one: Annotated[ApiKeyIdentity, Depends(require_api_key_tier(ApiKeyTier.ORGANIZATION))],
    some: Annotated[
        ApiKeyIdentity, Depends(require_api_key_tiers(ApiKeyTier.ORGANIZATION, ApiKeyTier.PERSONAL))
    ],
    org: Annotated[ApiKeyIdentity, Depends(require_organization_key(["calendar:read"]))],
    personal: Annotated[ApiKeyIdentity, Depends(require_personal_key())],
    flexible: Annotated[
        ApiKeyIdentity, Depends(require_api_key(tiers=[ApiKeyTier.PLATFORM], scopes=["admin"]))
    ],
) -> list[str]:
    return [
        one.api_key_id,
        some.api_key_id,
        org.api_key_id,
        personal.api_key_id,
        flexible.api_key_id,
    ]


@app.get("/agents", dependencies=AgentGates)
async def agents(chain: Annotated[DelegationChain, Depends(require_delegation_chain())]) -> int:
    return len(chain.links)


# A gate is a coroutine function: a test can await it with the header it would read.
async def platform_key_of(header: str) -> ApiKeyIdentity:
    return await require_platform_key()(header)


async def admit_scope(header: str) -> None:
    await require_api_key_scope("calendar:read")(header)
