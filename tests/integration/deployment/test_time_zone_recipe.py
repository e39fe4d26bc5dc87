"""The README's recipe for rows an earlier korva wrote on a server outside UTC, run as written on
servers ahead of and behind UTC. On a database such a korva left (schema version below 16) it
converts the times the server's clock stamped, a delegation token minted before keeps working
unless the agents' times are converted too, and a second run shifts them again. On a database a
korva with UTC connections wrote (version 16 on) it moves them the wrong way. The README's audit
query tells the two apart."""

from __future__ import annotations

import asyncio
import re
import uuid
from datetime import UTC, datetime, timedelta
from urllib.parse import urlsplit
from zoneinfo import ZoneInfo

import psycopg2
import pytest
from support.cli import korva
from support.databases import set_time_zone
from support.deployment import libpq, upgrade
from support.native import native_provider, private_database
from support.readme import README, code_block

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider

EXAMPLE_ZONE = "Europe/Berlin"
# The first schema version whose korva ran its connections in UTC, as the README names it.
UTC_SINCE = int(
    re.search(r"from schema version (\d+) on, korva\s+runs them in UTC", README.read_text())[1]
)
ORG = "default"
PASSWORD = "Correct-Horse-Battery-9"
# Columns the server's clock stamps that the recipe leaves alone, and why.
NOT_CONVERTED = {
    ("agents", "created_at"),  # the registration delegation tokens name (a line of its own)
    ("organizations", "created_at"),  # korva's own UTC but for bootstrap-admin's rows
    ("roles", "created_at"),  # likewise
    ("local_credentials", "updated_at"),  # korva's own UTC once a password changed
    ("audit_events", "timestamp"),  # korva's own UTC on every row
    ("user_organizations", "joined_at"),  # likewise
    ("permissions", "created_at"),  # tables korva never writes
    ("role_permissions", "assigned_at"),
    ("user_permissions", "assigned_at"),
}
_SERVER_STAMPED = """
    SELECT table_name, column_name FROM information_schema.columns
    WHERE table_schema = 'korva' AND column_default = 'now()'
"""
# Rows of the tables korva's calls below leave empty; their stamps come from the column default.
_OTHER_ROWS = [
    "INSERT INTO korva.external_identities (id, user_id, provider_type, provider_id, external_id)"
    " VALUES (gen_random_uuid(), {user}, 'oidc', 'idp', 'x1')",
    "INSERT INTO korva.third_party_integrations (id, organization_id, user_id, connector,"
    " user_identifier, encrypted_auth_string, is_selected, is_active)"
    " VALUES (gen_random_uuid(), 'default', {user}, 'c', 'me', 'secret', true, true)",
    "INSERT INTO korva.sso_partners (id, partner_name, consumer_key, consumer_secret_hash)"
    " VALUES (gen_random_uuid(), 'partner', 'ck', 'hash')",
    # korva gives every event its own time, in UTC; the server stamps created_at.
    'INSERT INTO korva.audit_events (id, event_type, severity, "timestamp")'
    " VALUES (gen_random_uuid(), 'login', 'info', now() AT TIME ZONE 'UTC')",
]


def recipe(zone: str) -> tuple[str, str]:
    """The README's statements for `zone`: the recipe, and the agents' line it leaves out."""
    sql = code_block("sql", "AT TIME ZONE").replace(EXAMPLE_ZONE, zone)
    [agents] = [line[3:] for line in sql.splitlines() if line.startswith("-- UPDATE")]
    return sql, agents


def audit_shift(cur) -> timedelta:
    """What the README's audit query answers."""
    cur.execute(code_block("sql", 'avg(created_at - "timestamp")'))
    (shift,) = cur.fetchone()
    assert shift is not None, "no audit event"
    return shift


def schema_version(url: str) -> int:
    """The current version `korva db version` prints."""
    done = korva(["db", "version", "--database-url", url])
    assert done.exit_code == 0, done.output
    return int(re.search(r"^Current version: (\d+)$", done.stdout, re.M).group(1))


def leave_at_version(url: str, version: int) -> None:
    """The schema rolled back to `version`, as a korva of that version left it."""
    steps = schema_version(url) - version
    done = korva(["db", "rollback", "--database-url", url, "--steps", str(steps), "--force"])
    assert done.exit_code == 0, done.output
    assert schema_version(url) == version


def converted_columns(sql: str) -> set[tuple[str, str]]:
    found = set()
    for table, column, again in re.findall(
        r"^UPDATE korva\.(\w+) SET (\w+) = \((\w+) AT TIME ZONE '[^']+'\) AT TIME ZONE 'UTC';$",
        sql,
        re.M,
    ):
        assert column == again
        found.add((table, column))
    return found


@pytest.fixture(params=["Asia/Tokyo", "America/New_York"])
def zoned(request, pg_url):
    """A database of its own whose server TimeZone is the zone of the case: (url, zone)."""
    with private_database(pg_url) as url:
        admin = psycopg2.connect(pg_url)
        admin.autocommit = True
        try:
            with admin.cursor() as cur:
                set_time_zone(cur, urlsplit(url).path.lstrip("/"), request.param)
        finally:
            admin.close()
        yield url, request.param


def earlier_korva(url: str, zone: str, *statements: str) -> None:
    """Runs `statements` as the earlier korva's connections did: in the server's zone."""
    server = psycopg2.connect(libpq(url))
    try:
        with server.cursor() as cur:
            cur.execute("SHOW TimeZone")
            assert cur.fetchone()[0] == zone
            for statement in statements:
                cur.execute(statement)
        server.commit()
    finally:
        server.close()


def utc_korva(url: str, *statements: str) -> None:
    """Runs `statements` as korva's connections do since schema version 16: in UTC."""
    server = psycopg2.connect(libpq(url), options="-c TimeZone=UTC")
    try:
        with server.cursor() as cur:
            for statement in statements:
                cur.execute(statement)
        server.commit()
    finally:
        server.close()


def _stamps(cur, columns) -> list[datetime]:
    """Every stored value of `columns`, read as naive times."""
    values = []
    for table, column in sorted(columns):
        cur.execute(f"SELECT {column} FROM korva.{table}")
        rows = [row[0] for row in cur.fetchall()]
        assert rows, f"no row in {table}"
        values += rows
    return values


def _all_near(values: list[datetime], offset: timedelta) -> bool:
    now = datetime.now(UTC).replace(tzinfo=None) + offset
    return all(abs(value - now) < timedelta(minutes=2) for value in values)


def _near(shift: timedelta, offset: timedelta) -> bool:
    return abs(shift - offset) < timedelta(minutes=2)


def _zone_offset(zone: str) -> timedelta:
    offset = datetime.now(ZoneInfo(zone)).utcoffset()
    assert offset and abs(offset) >= timedelta(hours=4)
    return offset


async def _korva_calls(native: NativeProvider, gateway: IAMGateway):
    """Rows korva's own calls write: a user (and the role it is given), a session, an API key,
    an agent and the audit events of it all. Returns the user, its session token and the
    agent."""
    email = f"early-{uuid.uuid4().hex[:8]}@example.com"
    user = await native.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)
    credentials = PasswordCredentials(email=email, password=PASSWORD)
    signed_in = await gateway.authenticate(credentials, ORG)
    assert signed_in.is_ok, signed_in.error
    await native.create_api_key("early", organization_id=ORG)
    registration = AgentRegistration(
        name=f"Early Bot {uuid.uuid4().hex[:6]}",
        agent_type=AgentType.WORKER,
        owner_user_id=user.id,
        operator_org_id=ORG,
        allowed_scopes=["docs:*"],
    )
    agent = (await gateway.register_agent(registration)).unwrap()
    return user, signed_in.token.access_token, agent


async def test_the_recipe_converts_the_server_stamped_times_of_an_earlier_korva(zoned):
    url, zone = zoned
    sql, agents_line = recipe(zone)
    columns = converted_columns(sql)
    agents = {("agents", "created_at")}
    assert converted_columns(agents_line + "\n") == agents

    async with native_provider(NativeProvider, url) as native:
        gateway = IAMGateway.from_fullstack_provider(native)
        user, access_token, agent = await _korva_calls(native, gateway)

        # A token the earlier korva minted names the agent's registration as its row showed it:
        # stamped by the column default in the server's zone, as the earlier korva's was.
        earlier_korva(url, zone, "UPDATE korva.agents SET created_at = DEFAULT")
        minted = await gateway.delegate_to_agent(
            access_token,
            agent.id,
            TaskContext(id="tz", purpose="time zones"),
            DelegationScope(scopes=["docs:read"]),
        )
        token = minted.unwrap().token

    # The rest of what the earlier korva wrote, each stamp taken the same way.
    earlier_korva(
        url,
        zone,
        *(statement.format(user=f"'{user.id}'") for statement in _OTHER_ROWS),
        *(f"UPDATE korva.{table} SET {column} = DEFAULT" for table, column in sorted(columns)),
    )
    # As the earlier korva left its schema: what `korva db version` shows before the upgrade
    # says the block is needed.
    # (`korva` commands run their own event loop: in a thread of their own here.)
    await asyncio.to_thread(leave_at_version, url, UTC_SINCE - 1)
    assert await asyncio.to_thread(schema_version, url) < UTC_SINCE
    await asyncio.to_thread(upgrade, url)

    offset = _zone_offset(zone)
    # The service stopped, the recipe runs as an operator's psql would: in the server's zone.
    operator = psycopg2.connect(libpq(url))
    operator.autocommit = True
    try:
        with operator.cursor() as cur:
            cur.execute(_SERVER_STAMPED)
            assert set(cur.fetchall()) == columns | NOT_CONVERTED
            assert _all_near(_stamps(cur, columns | agents), offset)
            assert _near(audit_shift(cur), offset)
            cur.execute(sql)
            assert _all_near(_stamps(cur, columns), timedelta(0))
            assert _all_near(_stamps(cur, agents), offset)
            # Converted: the audit query now says so.
            assert _near(audit_shift(cur), timedelta(0))

        async with native_provider(NativeProvider, url) as native:
            gateway = IAMGateway.from_fullstack_provider(native)
            assert (await gateway.validate_delegation_token(token)).is_ok

            with operator.cursor() as cur:
                cur.execute(agents_line)
                assert _all_near(_stamps(cur, agents), timedelta(0))
            refused = await gateway.validate_delegation_token(token)
            assert (refused.error.code, refused.error.message) == (
                ErrorCode.AGENT_NOT_FOUND,
                f"Agent '{agent.id}' not found: its id now names a later registration.",
            )

        # Run a second time, the block shifts every listed time again.
        with operator.cursor() as cur:
            cur.execute(sql)
            assert _all_near(_stamps(cur, columns), -offset)
            assert _near(audit_shift(cur), -offset)
    finally:
        operator.close()


async def test_the_recipe_moves_the_times_a_utc_korva_wrote_the_wrong_way(zoned):
    url, zone = zoned
    sql, _ = recipe(zone)
    columns = converted_columns(sql)

    async with native_provider(NativeProvider, url) as native:
        user, _, _ = await _korva_calls(native, IAMGateway.from_fullstack_provider(native))
    utc_korva(url, *(statement.format(user=f"'{user.id}'") for statement in _OTHER_ROWS))
    # What `korva db version` shows says the block is not for this database.
    assert await asyncio.to_thread(schema_version, url) >= UTC_SINCE

    offset = _zone_offset(zone)
    operator = psycopg2.connect(libpq(url))
    operator.autocommit = True
    try:
        with operator.cursor() as cur:
            assert _all_near(_stamps(cur, columns), timedelta(0))
            assert _near(audit_shift(cur), timedelta(0))
            cur.execute(sql)
            assert _all_near(_stamps(cur, columns), -offset)
            assert _near(audit_shift(cur), -offset)
    finally:
        operator.close()
