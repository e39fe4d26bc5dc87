"""The README's recipe for rows an earlier korva wrote on a server outside UTC, run as written on
servers ahead of and behind UTC: it converts the times the server's clock stamped, and a delegation
token minted before keeps working unless the agents' times are converted too."""

from __future__ import annotations

import re
import uuid
from datetime import UTC, datetime, timedelta
from pathlib import Path
from urllib.parse import urlsplit
from zoneinfo import ZoneInfo

import psycopg2
import pytest
from support.databases import set_time_zone
from support.deployment import libpq
from support.native import native_provider, private_database

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider

README = Path(__file__).resolve().parents[3] / "README.md"
EXAMPLE_ZONE = "Europe/Berlin"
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
    "INSERT INTO korva.audit_events (id, event_type, severity)"
    " VALUES (gen_random_uuid(), 'login', 'info')",
]


def recipe(zone: str) -> tuple[str, str]:
    """The README's statements for `zone`: the recipe, and the agents' line it leaves out."""
    block = next(
        b for b in re.findall(r"```sql\n(.*?)```", README.read_text(), re.S) if "AT TIME ZONE" in b
    )
    sql = re.sub(r"^  ", "", block, flags=re.M).replace(EXAMPLE_ZONE, zone)
    [agents] = [line[3:] for line in sql.splitlines() if line.startswith("-- UPDATE")]
    return sql, agents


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


async def test_the_recipe_converts_the_server_stamped_times_of_an_earlier_korva(zoned):
    url, zone = zoned
    sql, agents_line = recipe(zone)
    columns = converted_columns(sql)
    agents = {("agents", "created_at")}
    assert converted_columns(agents_line + "\n") == agents

    async with native_provider(NativeProvider, url) as native:
        gateway = IAMGateway.from_fullstack_provider(native)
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

        # A token the earlier korva minted names the agent's registration as its row showed it:
        # stamped by the column default in the server's zone, as the earlier korva's was.
        earlier_korva(url, zone, "UPDATE korva.agents SET created_at = DEFAULT")
        minted = await gateway.delegate_to_agent(
            signed_in.token.access_token,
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

    offset = datetime.now(ZoneInfo(zone)).utcoffset()
    assert offset and abs(offset) >= timedelta(hours=4)
    # The service stopped, the recipe runs as an operator's psql would: in the server's zone.
    operator = psycopg2.connect(libpq(url))
    operator.autocommit = True
    try:
        with operator.cursor() as cur:
            cur.execute(_SERVER_STAMPED)
            assert set(cur.fetchall()) == columns | NOT_CONVERTED
            assert _all_near(_stamps(cur, columns | agents), offset)
            cur.execute(sql)
            assert _all_near(_stamps(cur, columns), timedelta(0))
            assert _all_near(_stamps(cur, agents), offset)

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
    finally:
        operator.close()
