"""FastAPI routes over a Keycloak gateway while Keycloak fails: a session or a permission that
could not be checked (Keycloak out of reach, or answering a record korva cannot read) is answered
503 with no challenge, never the 401 or 403 of a credential or permission Keycloak refused; those
keep their answers."""

from __future__ import annotations

import logging
from collections.abc import AsyncIterator
from contextlib import AbstractAsyncContextManager, asynccontextmanager

import httpx
import pytest
from fastapi import FastAPI
from support.fastapi_support import (
    add_route,
    assert_outage,
    bearer,
    session_and_permission_routes,
)
from support.keycloak_standin import StandInKeycloak, break_binding_check, break_keycloak
from support.unreadable_records import KEYCLOAK_CLAIMS, KEYCLOAK_USERS, assert_said_once, cases

from korva.client.dpop import DPoPClient
from korva.core.gateway import IAMGateway
from korva.core.types.dpop import DPoPConfig
from korva.fastapi import (
    add_exception_handlers,
)
from korva.fastapi.dpop import get_current_user_with_dpop
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.dpop import KeycloakDPoPProvider
from korva.providers.keycloak.provider import KeycloakProvider

ADMIN = "/admin/realms/korva-test"
INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"
USER_READS = [
    ("GET", f"{ADMIN}/users/u1"),
    ("GET", f"{ADMIN}/users/u1/role-mappings/realm/composite"),
]


@pytest.fixture
def realm(kc: StandInKeycloak) -> StandInKeycloak:
    # The token carries no role: only Keycloak's Admin interface grants "doc:read".
    kc.add_user("u1", roles=("doc:read",))
    kc.add_user("u2", roles=("member",))
    kc.tokens["reader"] = {"sub": "u1"}
    kc.tokens["member"] = {"sub": "u2"}
    return kc


def serving(config: KeycloakConfig) -> AbstractAsyncContextManager[httpx.AsyncClient]:
    """A client of an application whose gateway's providers are one KeycloakProvider."""
    provider = KeycloakProvider(config)
    gateway = IAMGateway(user_store=provider, session_provider=provider)
    return session_and_permission_routes(gateway, "org-1", "doc:read")


@pytest.mark.parametrize("outage", ["503", "admin token", "timeout", "not json"])
async def test_a_permission_keycloak_could_not_check_is_an_outage(
    realm: StandInKeycloak, config: KeycloakConfig, caplog, outage: str
) -> None:
    changes = break_keycloak(realm, outage, USER_READS)
    async with serving(config.model_copy(update=changes)) as http:
        with caplog.at_level(logging.WARNING, logger="korva"):
            assert_outage(await http.get("/doc", headers=bearer("reader")))
        assert not [r for r in caplog.records if r.exc_info]
        # The session itself is read from the token alone.
        me = await http.get("/me", headers=bearer("reader"))
    assert (me.status_code, me.json()) == (200, {"value": "u1"})


@pytest.mark.parametrize("outage", ["503", "closed port", "timeout", "not json"])
async def test_a_session_keycloak_could_not_check_is_an_outage(
    realm: StandInKeycloak, config: KeycloakConfig, outage: str
) -> None:
    changes = break_keycloak(realm, outage, [("POST", INTROSPECT)])
    async with serving(config.model_copy(update=changes)) as http:
        for path in ("/me", "/doc"):
            assert_outage(await http.get(path, headers=bearer("reader")))


@pytest.mark.parametrize("record", cases(KEYCLOAK_USERS))
async def test_a_user_korva_cannot_read_is_an_outage(
    realm: StandInKeycloak, config: KeycloakConfig, caplog, record: dict
) -> None:
    realm.script("GET", USER_READS[0][1], 200, record, times=None)
    async with serving(config) as http:
        with caplog.at_level(logging.DEBUG, logger="korva"):
            assert_outage(await http.get("/doc", headers=bearer("reader")))
        assert_said_once(
            caplog, "Keycloak's Admin interface answered a user that could not be read"
        )
        me = await http.get("/me", headers=bearer("reader"))
    assert (me.status_code, me.json()) == (200, {"value": "u1"})
    assert realm.requests("GET", USER_READS[0][1])


@pytest.mark.parametrize("claims", cases(KEYCLOAK_CLAIMS))
async def test_an_introspection_korva_cannot_read_is_an_outage(
    realm: StandInKeycloak, config: KeycloakConfig, caplog, claims: dict
) -> None:
    realm.script("POST", INTROSPECT, 200, {"active": True, "sub": "u1", **claims}, times=None)
    async with serving(config) as http:
        for path in ("/me", "/doc"):
            caplog.clear()
            with caplog.at_level(logging.DEBUG, logger="korva"):
                assert_outage(await http.get(path, headers=bearer("reader")))
            assert_said_once(
                caplog, "Keycloak answered a token introspection that could not be read"
            )
    assert realm.requests("POST", INTROSPECT)


async def test_what_keycloak_refuses_keeps_its_answer(
    realm: StandInKeycloak, config: KeycloakConfig
) -> None:
    async with serving(config) as http:
        refusals = [await http.get(path, headers=bearer("expired")) for path in ("/me", "/doc")]
        denied = await http.get("/doc", headers=bearer("member"))
        allowed = await http.get("/doc", headers=bearer("reader"))
    for refused in refusals:
        assert refused.status_code == 401 and refused.headers["www-authenticate"] == "Bearer"
    assert denied.status_code == 403
    assert (allowed.status_code, allowed.json()) == (200, {"value": None})


@asynccontextmanager
async def serving_dpop(
    config: KeycloakConfig, dpop_config: KeycloakConfig
) -> AsyncIterator[httpx.AsyncClient]:
    """A client of an application with a DPoP route, its sessions checked by a KeycloakProvider
    and their binding by a KeycloakDPoPProvider on `dpop_config`."""
    app = FastAPI()
    add_exception_handlers(app)
    add_route(app, "/pop", get_current_user_with_dpop)
    provider = KeycloakProvider(config)
    dpop = KeycloakDPoPProvider(dpop_config, DPoPConfig(nonce_enabled=False))
    app.state.iam_gateway = IAMGateway(
        user_store=provider, session_provider=provider, dpop_provider=dpop
    )
    app.state.default_organization_id = "org-1"
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        yield client


def dpop_headers(holder: DPoPClient, token: str) -> dict[str, str]:
    return {
        "Authorization": f"DPoP {token}",
        "DPoP": holder.create_proof("GET", "http://test/pop", token),
    }


@pytest.mark.parametrize("outage", ["503", "closed port", "timeout", "not json"])
async def test_a_binding_keycloak_could_not_check_is_an_outage(
    kc: StandInKeycloak, config: KeycloakConfig, caplog, outage: str
) -> None:
    holder = DPoPClient()
    kc.tokens["bound"] = {"sub": "u1", "cnf": {"jkt": holder.jwk_thumbprint}}
    changes = break_binding_check(kc, outage, "bound")
    async with serving_dpop(config, config.model_copy(update=changes)) as http:
        with caplog.at_level(logging.WARNING, logger="korva"):
            assert_outage(await http.get("/pop", headers=dpop_headers(holder, "bound")))
    assert not [r for r in caplog.records if r.exc_info]


async def test_a_binding_keycloak_judged_keeps_its_answer(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    holder, intruder = DPoPClient(), DPoPClient()
    kc.tokens["bound"] = {"sub": "u1", "cnf": {"jkt": holder.jwk_thumbprint}}
    async with serving_dpop(config, config) as http:
        allowed = await http.get("/pop", headers=dpop_headers(holder, "bound"))
        stolen = await http.get("/pop", headers=dpop_headers(intruder, "bound"))
        expired = await http.get("/pop", headers=dpop_headers(holder, "expired"))
    assert (allowed.status_code, allowed.json()) == (200, {"value": "u1"})
    for refused in (stolen, expired):
        assert refused.status_code == 401 and refused.headers["www-authenticate"] == "Bearer"


@pytest.mark.parametrize("cnf", [{"jkt": 12345}, "bound", {"jkt": ["a"]}])
async def test_a_binding_korva_cannot_read_is_an_outage(
    kc: StandInKeycloak, config: KeycloakConfig, caplog, cnf
) -> None:
    holder = DPoPClient()
    kc.tokens["bound"] = {"sub": "u1", "cnf": cnf}
    async with serving_dpop(config, config) as http:
        with caplog.at_level(logging.DEBUG, logger="korva"):
            assert_outage(await http.get("/pop", headers=dpop_headers(holder, "bound")))
    assert_said_once(caplog, "Keycloak answered a token introspection that could not be read")
