"""On a server whose TimeZone is ahead of or behind UTC, korva still stores and compares UTC: what it
reports for what it just made, session ends, API key expiry and rotation grace, delegation from a
session and the rule for tokens that carry no registration stamps."""

from __future__ import annotations

import base64
import json
import uuid
from datetime import UTC, datetime, timedelta
from urllib.parse import urlsplit

import psycopg2
import pytest
from korva._engine import jwt_encode
from sqlalchemy import text
from support.databases import set_time_zone
from support.native import native_provider, private_database

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider
from korva.providers.native._driver import DriverSession, DriverStatement
from korva.providers.native.dpop_store import PostgreSQLDPoPStore

ORG = "default"
PASSWORD = "Correct-Horse-Battery-9"
TASK = TaskContext(id="tz", purpose="time zones")
SCOPE = DelegationScope(scopes=["docs:read"])
# Nine hours ahead of UTC and five (or four) behind it.
ZONES = ["Asia/Tokyo", "America/New_York"]


def _utc_now() -> datetime:
    return datetime.now(UTC)


def _claims(token: str) -> dict:
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


@pytest.fixture(scope="module", params=ZONES)
def zoned_url(request, pg_url):
    """A database of its own whose server TimeZone is the zone of the case."""
    with private_database(pg_url) as url:
        admin = psycopg2.connect(pg_url)
        admin.autocommit = True
        try:
            with admin.cursor() as cur:
                set_time_zone(cur, urlsplit(url).path.lstrip("/"), request.param)
        finally:
            admin.close()
        yield url


@pytest.fixture
async def native(zoned_url):
    async with native_provider(NativeProvider, zoned_url) as provider:
        yield provider


@pytest.fixture
def gateway(native):
    return IAMGateway(
        auth_provider=native,
        user_store=native,
        session_provider=native,
        agent_provider=native,
        api_key_provider=native,
        organization_provider=native,
    )


async def _signed_in(native, gateway):
    email = f"tz-{uuid.uuid4().hex[:10]}@example.com"
    user = await native.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)
    result = await gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), ORG)
    assert result.is_ok, result.error
    return user, result.token.access_token


async def _register(gateway, user, name: str):
    registration = AgentRegistration(
        name=name,
        agent_type=AgentType.WORKER,
        owner_user_id=user.id,
        operator_org_id=ORG,
        allowed_scopes=["docs:*"],
    )
    return (await gateway.register_agent(registration)).unwrap()


async def _execute(native, sql: str, **params) -> None:
    async with native.engine.begin() as conn:
        await conn.execute(text(sql), params)


def _near_now(moment: datetime | None) -> bool:
    if moment is None:
        return False
    if moment.tzinfo is None:  # session summaries carry the stored naive UTC
        moment = moment.replace(tzinfo=UTC)
    return abs(_utc_now() - moment) < timedelta(minutes=2)


async def test_every_connection_korva_opens_runs_in_utc(native, zoned_url, pg_url):
    from korva.providers.native.migrations import MigrationRunner

    name = urlsplit(zoned_url).path.lstrip("/")
    plain = psycopg2.connect(urlsplit(pg_url)._replace(path=f"/{name}").geturl())
    try:
        with plain.cursor() as cur:
            cur.execute("SHOW TimeZone")
            assert cur.fetchone()[0] in ZONES  # what a connection of its own gets
    finally:
        plain.close()

    async with native.engine.connect() as conn:
        assert (await conn.execute(text("SHOW TimeZone"))).scalar() == "UTC"
    async with DriverSession(native.engine) as db:
        assert (await db.fetch(DriverStatement(text("SHOW TimeZone")), {}))[0][0] == "UTC"
    runner = MigrationRunner(native.engine)
    try:
        with runner._sync_engine.connect() as conn:
            assert conn.execute(text("SHOW TimeZone")).scalar() == "UTC"
    finally:
        runner._sync_engine.dispose()
    store = PostgreSQLDPoPStore(native)
    try:
        async with store._engine.connect() as conn:
            assert (await conn.execute(text("SHOW TimeZone"))).scalar() == "UTC"
    finally:
        await store.close()


async def test_times_of_what_korva_just_made_are_utc(native, gateway):
    user, _ = await _signed_in(native, gateway)
    assert _near_now(user.created_at)
    sessions = await native.get_active_sessions(user.id, ORG)
    assert len(sessions) == 1 and _near_now(sessions[0]["created_at"])
    agent = await _register(gateway, user, f"Clock Bot {uuid.uuid4().hex[:6]}")
    assert _near_now(agent.created_at)
    key, _ = await native.create_api_key("clock", organization_id=ORG)
    assert _near_now(key.created_at)

    # A password's stamp is written by the server's clock, then by korva's at a change: the
    # second is not hours before the first.
    stamp = "SELECT updated_at FROM korva.local_credentials WHERE user_id = :u"
    async with native.engine.connect() as conn:
        first = (await conn.execute(text(stamp), {"u": user.id})).scalar_one()
    await native.change_password(user.id, "Another-Horse-Battery-10", PASSWORD)
    async with native.engine.connect() as conn:
        second = (await conn.execute(text(stamp), {"u": user.id})).scalar_one()
    assert _near_now(first) and first <= second


async def test_a_fresh_session_delegates_until_its_row_ends(native, gateway):
    user, token = await _signed_in(native, gateway)
    agent = await _register(gateway, user, f"Helper {uuid.uuid4().hex[:6]}")
    minted = await gateway.delegate_to_agent(token, agent.id, TASK, SCOPE)
    assert minted.is_ok, minted.error

    jti = _claims(token)["jti"]
    for offset, live in ((timedelta(minutes=-1), False), (timedelta(minutes=2), True)):
        ends = (_utc_now() + offset).replace(tzinfo=None)
        await _execute(
            native, "UPDATE korva.sessions SET expires_at = :e WHERE id = :i", e=ends, i=jti
        )
        assert (await gateway.validate_session(token, ORG)).is_ok is live
        result = await gateway.delegate_to_agent(token, agent.id, TASK, SCOPE)
        if live:
            assert result.is_ok, result.error
        else:
            assert (result.error.code, result.error.message) == (
                ErrorCode.DELEGATION_TOKEN_INVALID,
                "Principal session is no longer valid.",
            )


async def test_api_key_expiry_and_rotation_grace(native):
    key, plain = await native.create_api_key(
        "expiring", organization_id=ORG, expires_at=_utc_now() + timedelta(minutes=2)
    )
    assert await native.validate_api_key(plain) is not None
    await _execute(
        native,
        "UPDATE korva.api_keys SET expires_at = :e WHERE id = :i",
        e=(_utc_now() - timedelta(minutes=1)).replace(tzinfo=None),
        i=key.id,
    )
    assert await native.validate_api_key(plain) is None

    key, old = await native.create_api_key("rotating", organization_id=ORG)
    rotated, new = await native.rotate_api_key(key.id, ORG, grace_period_seconds=120)
    assert await native.validate_api_key(old) is not None
    assert await native.validate_api_key(new) is not None
    await _execute(
        native,
        "UPDATE korva.api_keys SET previous_key_expires_at = :e WHERE id = :i",
        e=(_utc_now() - timedelta(seconds=1)).replace(tzinfo=None),
        i=key.id,
    )
    assert await native.validate_api_key(old) is None
    assert await native.validate_api_key(new) is not None


async def test_tokens_without_registration_stamps_are_held_to_their_agents_row(native, gateway):
    # Tokens minted by the previous version carry no stamps: the agent's row must be no younger
    # than its hop. Its creation time comes from the server's clock.
    user, _ = await _signed_in(native, gateway)
    agent = await _register(gateway, user, f"Legacy Bot {uuid.uuid4().hex[:6]}")
    secret = native.config.secret_key
    principal = gateway.mint_principal_jwt(user.id, ttl_seconds=600).unwrap()
    minted = (
        await native.create_delegation_token(principal, agent.id, TASK, SCOPE, secret)
    ).unwrap()
    claims = _claims(minted.token)
    del claims["agent_registrations"]
    legacy = jwt_encode(claims, secret, "HS256")
    assert (await native.validate_delegation_token(legacy, secret)).is_ok

    # The id registered again within the hour is another agent.
    await _execute(native, "DELETE FROM korva.agents WHERE id = :i", i=agent.id)
    again = await _register(gateway, user, agent.name)
    assert again.id == agent.id
    result = await native.validate_delegation_token(legacy, secret)
    assert (result.error.code, result.error.message) == (
        ErrorCode.AGENT_NOT_FOUND,
        f"Agent '{agent.id}' not found: its id now names a later registration.",
    )
