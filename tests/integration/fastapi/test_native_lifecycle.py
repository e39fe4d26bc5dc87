"""What a retired principal can no longer do on the native provider, through the gateway and
through FastAPI routes: a password change ends earlier sessions, a deactivated user's personal
keys and delegation chains stop, an agent suspended or revoked anywhere in a chain stops the
chain, and only a session's own token passes as a session."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import pytest
from sqlalchemy import event
from support.fastapi_support import add_route, bearer
from support.tenants import Member, Tenants, build_tenants, register_agent

from korva.core.delegation_utils import mint_principal_jwt
from korva.core.types.api_key import ApiKeyTier
from korva.core.types.inputs import UserUpdateInput
from korva.fastapi import (
    get_api_key_identity,
    get_current_user,
    require_agent_scope,
    set_iam_gateway,
)
from korva.providers.native._driver import DriverSession
from korva.providers.native.utils import create_access_token

from .conftest import ORG, PASSWORD

NEW_PASSWORD = "Another-Horse-Battery-7"


@dataclass
class Credentials:
    """A member's session, personal key, and a chain member -> first -> second agent."""

    member: Member
    key: str
    first: Any
    second: Any
    spare: Any  # an active agent that the chain could hand on to
    via_first: str
    via_second: str


@pytest.fixture
async def tenants(native, make_gateway, signed_in) -> Tenants:
    gateway = make_gateway(api_key_provider=native, agent_provider=native)
    set_iam_gateway(gateway, default_organization_id=ORG)
    return await build_tenants(native, gateway, signed_in, ORG)


@pytest.fixture
async def held(tenants) -> Credentials:
    t = tenants
    member = t.a
    _, key = await t.native.create_api_key(
        "mine",
        tier=ApiKeyTier.PERSONAL,
        organization_id=member.org,
        user_id=member.user.id,
        scopes=["docs:read"],
    )
    first, second, spare = [await register_agent(t.gateway, member) for _ in range(3)]
    via_first = (await t.delegate(t.principal(member), first)).unwrap().token
    via_second = (await t.delegate(via_first, second)).unwrap().token
    return Credentials(member, key, first, second, spare, via_first, via_second)


async def _change_password(t: Tenants, h: Credentials) -> None:
    await t.native.change_password(h.member.user.id, NEW_PASSWORD, PASSWORD)


async def _reset_password(t: Tenants, h: Credentials) -> None:
    await t.native.admin_reset_password(h.member.user.id, NEW_PASSWORD)


async def _set_password(t: Tenants, h: Credentials) -> None:
    assert (await t.gateway.set_user_password(h.member.user.id, NEW_PASSWORD, h.member.org)).is_ok


async def _deactivate(t: Tenants, h: Credentials) -> None:
    changed = await t.gateway.update_user(
        h.member.user.id, UserUpdateInput(is_active=False), h.member.org
    )
    assert changed.is_ok


def _agent_change(operation: str, hop: str) -> Any:
    async def change(t: Tenants, h: Credentials) -> None:
        assert (await getattr(t.gateway, operation)(getattr(h, hop).id)).is_ok

    return change


# event: (session, personal key, token via the first agent, via the second, minting from it)
LIFECYCLE = {
    "password changed": (_change_password, (False, True, True, True, True)),
    "password reset": (_reset_password, (False, True, True, True, True)),
    "password set through the gateway": (_set_password, (False, True, True, True, True)),
    "user deactivated": (_deactivate, (False, False, False, False, False)),
    "first agent suspended": (
        _agent_change("suspend_agent", "first"),
        (True, True, False, False, False),
    ),
    "first agent revoked": (
        _agent_change("revoke_agent", "first"),
        (True, True, False, False, False),
    ),
    "second agent suspended": (
        _agent_change("suspend_agent", "second"),
        (True, True, True, False, False),
    ),
    "second agent revoked": (
        _agent_change("revoke_agent", "second"),
        (True, True, True, False, False),
    ),
}


async def _through_gateway(t: Tenants, h: Credentials) -> tuple[bool, ...]:
    gw = t.gateway
    key = await gw.validate_api_key_with_proof(h.key, http_method="GET", http_uri="http://x/")
    return (
        (await gw.validate_session(h.member.token, h.member.org)).is_ok,
        key.is_ok,
        (await gw.validate_delegation_token(h.via_first)).is_ok,
        (await gw.validate_delegation_token(h.via_second)).is_ok,
        (await t.delegate(h.via_second, h.spare)).is_ok,
    )


async def _through_routes(app, client, t: Tenants, h: Credentials) -> tuple[bool, ...]:
    add_route(app, "/me", get_current_user)
    add_route(app, "/key", get_api_key_identity)
    add_route(app, "/agent", require_agent_scope("docs:read"))

    async def passes(path: str, headers: dict[str, str]) -> bool:
        status = (await client.get(path, headers=headers)).status_code
        assert status in (200, 401), (path, status)
        return status == 200

    return (
        await passes("/me", bearer(h.member.token)),
        await passes("/key", {"X-API-Key": h.key}),
        await passes("/agent", {"X-Delegation-Token": h.via_first}),
        await passes("/agent", {"X-Delegation-Token": h.via_second}),
        (await t.delegate(h.via_second, h.spare)).is_ok,
    )


@pytest.mark.parametrize("via", ["gateway", "route"])
@pytest.mark.parametrize("event_name", list(LIFECYCLE))
async def test_a_retired_principal_stops_acting(app, client, tenants, held, event_name, via):
    change, expected = LIFECYCLE[event_name]
    check = (
        (lambda: _through_gateway(tenants, held))
        if via == "gateway"
        else (lambda: _through_routes(app, client, tenants, held))
    )
    assert await check() == (True,) * 5
    await change(tenants, held)
    assert await check() == expected


async def test_a_new_session_after_the_change_works(tenants, held):
    from korva.core.types.inputs import PasswordCredentials

    t = tenants
    await _change_password(t, held)
    signed_in = await t.gateway.authenticate(
        PasswordCredentials(email=held.member.user.email, password=NEW_PASSWORD), ORG
    )
    assert (await t.gateway.validate_session(signed_in.token.access_token, ORG)).is_ok
    # Other users' sessions are untouched.
    assert await t.session_valid(t.admin)


def _secret(t: Tenants) -> str:
    return t.native.config.secret_key


def _session_id(token: str) -> str:
    import jwt

    return jwt.decode(token, options={"verify_signature": False})["jti"]


def _principal_with_session_claims(t: Tenants) -> str:
    # A principal token for the member, carrying its own session's id and organization.
    member = t.a
    extra = {"jti": _session_id(member.token), "org_id": member.org}
    return mint_principal_jwt(member.user.id, _secret(t), 600, extra)


def _another_users_session(t: Tenants) -> str:
    # Signed with the server's key: the member's id with the administrator's session id.
    claims = {
        "sub": t.a.user.id,
        "jti": _session_id(t.admin.token),
        "org_id": ORG,
        "type": "access",
    }
    return create_access_token(claims, _secret(t))


@pytest.mark.parametrize("forge", [_principal_with_session_claims, _another_users_session])
@pytest.mark.parametrize("via", ["gateway", "route"])
async def test_only_a_sessions_own_token_passes(app, client, tenants, forge, via):
    token = forge(tenants)
    if via == "gateway":
        result = await tenants.gateway.validate_session(token, ORG)
        assert result.error.code.value == "session_not_found"
    else:
        add_route(app, "/me", get_current_user)
        response = await client.get("/me", headers=bearer(token))
        assert response.status_code == 401
    # The genuine tokens of both users still pass.
    assert await tenants.session_valid(tenants.a) and await tenants.session_valid(tenants.admin)


@pytest.mark.parametrize("started_from", ["principal token", "session"])
async def test_a_chain_is_read_in_one_statement_on_the_driver(tenants, monkeypatch, started_from):
    t = tenants
    agents = [await register_agent(t.gateway, t.a) for _ in range(3)]
    token = t.principal(t.a) if started_from == "principal token" else t.a.token
    for agent in agents:
        token = (await t.delegate(token, agent)).unwrap().token
    statements: list[str] = []
    on_driver: list[str] = []

    def record(conn, cursor, statement, *args) -> None:  # noqa: ANN001
        statements.append(statement)

    fetch = DriverSession.fetch

    async def recording_fetch(self, statement, params):  # noqa: ANN001, ANN202
        on_driver.append(str(statement.statement))
        return await fetch(self, statement, params)

    monkeypatch.setattr(DriverSession, "fetch", recording_fetch)
    engine = t.native.engine.sync_engine
    event.listen(engine, "before_cursor_execute", record)
    try:
        validated = await t.gateway.validate_delegation_token(token)
    finally:
        event.remove(engine, "before_cursor_execute", record)
    assert validated.is_ok and len(validated.value.chain.links) == 4
    # Three agents, the root user and its organizations (and the session the chain was started
    # from): one prepared statement on the driver, nothing through SQLAlchemy's execution.
    assert len(on_driver) == 1 and "agents" in on_driver[0], on_driver
    assert statements == []


@pytest.mark.parametrize(
    "end",
    [
        _change_password,
        _reset_password,
        lambda t, h: t.native.revoke_all_sessions(h.member.user.id, h.member.org),
    ],
    ids=["password changed", "password reset", "sessions revoked"],
)
async def test_an_ended_session_mints_no_delegation(tenants, held, end):
    # A session token stands for its session: once the session has ended it can no longer hand
    # the user's rights on to an agent, while a principal token of another kind still can.
    t = tenants
    assert (await t.delegate(held.member.token, held.spare)).is_ok
    await end(t, held)
    refused = await t.delegate(held.member.token, held.spare)
    assert refused.error.code.value == "delegation_token_invalid"
    assert refused.error.message == "Principal session is no longer valid."
    assert (await t.delegate(t.principal(held.member), held.spare)).is_ok
