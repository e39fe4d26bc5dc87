"""FastAPI's role and permission gates over a Keycloak gateway after a role is removed in Keycloak
while the user's access token, which still lists it, stays valid: they refuse once the
provider's role cache no longer holds the role (at once with a lifetime of 0, after the entry
expires otherwise), in process and on two uvicorn workers."""

from __future__ import annotations

from collections.abc import AsyncIterator
from contextlib import asynccontextmanager

import httpx
import pytest
from fastapi import Depends, FastAPI
from support.fastapi_support import bearer
from support.keycloak_standin import StandInKeycloak
from support.processes import service_workers
from support.waiting import HANG_SECONDS

from korva.core.gateway import IAMGateway
from korva.fastapi import add_exception_handlers, require_permission, require_role, set_iam_gateway
from korva.fastapi.dependencies import IAMDependencies, reset_global_state
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider

ADMIN = "/admin/realms/korva-test"
ROLES_READ = f"{ADMIN}/users/u1/role-mappings/realm/composite"
GATES = ["/role", "/permission", "/app-role", "/app-permission"]


@pytest.fixture
def realm(kc: StandInKeycloak) -> StandInKeycloak:
    # The token lists the role, as Keycloak's tokens do until they expire.
    kc.add_user("u1", roles=("editor",))
    kc.tokens["editor"] = {"sub": "u1", "realm_access": {"roles": ["editor"]}}
    return kc


@asynccontextmanager
async def gates(provider: KeycloakProvider) -> AsyncIterator[httpx.AsyncClient]:
    """A client of an application whose routes need the role or the permission "editor", by
    the module's gates and by `IAMDependencies`'."""
    gateway = IAMGateway(user_store=provider, session_provider=provider)
    app = FastAPI()
    add_exception_handlers(app)
    set_iam_gateway(gateway, default_organization_id="org-1")
    app.state.iam_gateway = gateway
    app.state.default_organization_id = "org-1"
    scoped = IAMDependencies()
    for path, gate in (
        ("/role", require_role("editor")),
        ("/permission", require_permission("editor")),
        ("/app-role", scoped.require_role("editor")),
        ("/app-permission", scoped.require_permission("editor")),
    ):
        app.add_api_route(path, lambda: {"ok": True}, dependencies=[Depends(gate)])
    transport = httpx.ASGITransport(app=app)
    try:
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            yield client
    finally:
        reset_global_state()


@pytest.mark.parametrize("gate", GATES)
async def test_a_role_removed_in_keycloak_is_refused_with_no_role_cache(
    realm: StandInKeycloak, config: KeycloakConfig, gate: str
) -> None:
    async with gates(KeycloakProvider(config, role_cache_ttl_seconds=0)) as http:
        assert (await http.get(gate, headers=bearer("editor"))).status_code == 200
        realm.role_mappings["u1"] = []
        assert (await http.get(gate, headers=bearer("editor"))).status_code == 403


@pytest.mark.parametrize("gate", GATES)
async def test_a_role_removed_in_keycloak_is_refused_once_its_cache_entry_expires(
    realm: StandInKeycloak, config: KeycloakConfig, gate: str
) -> None:
    clock = [1000.0]
    provider = KeycloakProvider(config, role_cache_ttl_seconds=60)
    provider._clock = lambda: clock[0]
    async with gates(provider) as http:
        assert (await http.get(gate, headers=bearer("editor"))).status_code == 200
        realm.role_mappings["u1"] = []
        clock[0] += 59.9
        assert (await http.get(gate, headers=bearer("editor"))).status_code == 200
        reads = len(realm.requests("GET", ROLES_READ))
        clock[0] += 0.1
        assert (await http.get(gate, headers=bearer("editor"))).status_code == 403
        assert len(realm.requests("GET", ROLES_READ)) == reads + 1
        # A role granted again waits for the entry as well, unless the entry is dropped.
        realm.role_mappings["u1"] = [realm.add_role("editor")]
        assert (await http.get(gate, headers=bearer("editor"))).status_code == 403
        provider.invalidate_role_cache("u1")
        assert (await http.get(gate, headers=bearer("editor"))).status_code == 200


# (what the realm grants u1 directly, through a group, what the token lists): the answer.
GRANTS = [
    pytest.param(("editor",), (), ["editor"], 200, id="mapped"),
    pytest.param((), ("editor",), ["editor"], 200, id="through a group"),
    pytest.param(("editor",), (), ["viewer"], 403, id="not in the token"),
    pytest.param((), (), ["editor"], 403, id="removed"),
]


@pytest.mark.parametrize(("mapped", "grouped", "listed", "status"), GRANTS)
async def test_the_gates_grant_the_token_roles_the_realm_grants(
    kc: StandInKeycloak,
    config: KeycloakConfig,
    mapped: tuple[str, ...],
    grouped: tuple[str, ...],
    listed: list[str],
    status: int,
) -> None:
    kc.add_user("u1", roles=mapped)
    kc.group_roles["u1"] = [kc.add_role(name) for name in grouped]
    kc.tokens["tok"] = {"sub": "u1", "realm_access": {"roles": listed}}
    async with gates(KeycloakProvider(config)) as http:
        for gate in ("/role", "/app-role"):
            assert (await http.get(gate, headers=bearer("tok"))).status_code == status


async def test_without_admin_credentials_the_token_roles_stand(
    realm: StandInKeycloak, config: KeycloakConfig
) -> None:
    # The realm cannot be asked: the token's roles are all korva knows.
    bare = config.model_copy(update={"admin_username": None, "admin_password": None})
    async with gates(KeycloakProvider(bare, role_cache_ttl_seconds=0)) as http:
        realm.role_mappings["u1"] = []
        assert (await http.get("/role", headers=bearer("editor"))).status_code == 200
    assert realm.admin_requests() == []


async def test_two_workers_refuse_a_removed_role_at_once_with_no_role_cache(
    realm: StandInKeycloak,
) -> None:
    with service_workers("integration.keycloak.gate_service", [realm.url, "0"], 2) as urls:
        # A worker on a busy machine answers when it can: only a hang is a failure.
        async with httpx.AsyncClient(timeout=HANG_SECONDS) as http:
            for url in urls:
                for path in ("/edit", "/write"):
                    answer = await http.get(url + path, headers=bearer("editor"))
                    assert (answer.status_code, answer.json()) == (200, {"user": "u1"})
            realm.role_mappings["u1"] = []
            for url in urls:
                for path in ("/edit", "/write"):
                    answer = await http.get(url + path, headers=bearer("editor"))
                    assert answer.status_code == 403
