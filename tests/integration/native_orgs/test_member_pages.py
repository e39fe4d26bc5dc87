"""Pages of an organization's members: who is listed, in which order, and that a page is read
through indexes rather than by scanning every user and membership."""

from __future__ import annotations

import json
from typing import Any

import pytest
from sqlalchemy import event
from support.native_stores import StoreHarness

from korva.core.exceptions import ValidationError
from korva.providers.native.mixins.organization import NativeOrganizationMixin

# Primary members by identifier, then members through a membership row by identifier.
PRIMARY = ["p00", "p01", "p02", "p03", "p04", "z99"]
OTHERS = ["a00", "m00", "m01", "m02"]
MEMBERS = PRIMARY + OTHERS


@pytest.fixture
def store(harness: StoreHarness) -> NativeOrganizationMixin:
    return harness.provider(NativeOrganizationMixin)


@pytest.fixture
async def team(harness: StoreHarness, store: NativeOrganizationMixin) -> str:
    for org_id in ("team", "elsewhere"):
        await harness.add_org(org_id)
    for user_id in reversed(PRIMARY):
        await harness.add_user(user_id, "team", is_active=user_id != "p01")
    for user_id in OTHERS:
        await harness.add_user(user_id)
        await store.add_user_to_organization(user_id, "team", "viewer")
    # A primary member with a membership row too: listed once, among the primary members.
    await store.add_user_to_organization("p03", "team")
    # Neither of these is a member.
    await harness.add_user("outsider", "elsewhere")
    await harness.add_user("visitor")
    await store.add_user_to_organization("visitor", "elsewhere")
    return "team"


@pytest.mark.parametrize(
    ("offset", "limit"),
    [
        (0, 100),
        (0, 4),
        (4, 4),  # across the two parts
        (6, 3),  # the second part from its start
        (9, 5),  # the tail
        (10, 5),  # past the end
        (3, 0),
        (2, 1),
    ],
)
async def test_a_page_is_a_slice_of_the_whole_listing(store, team, offset, limit) -> None:
    page = await store.get_organization_members(team, offset, limit)
    assert [u.id for u in page] == MEMBERS[offset : offset + limit]


async def test_listed_members_carry_their_own_records(store, team) -> None:
    listed = await store.get_organization_members(team)
    assert [u.id for u in listed] == MEMBERS
    by_id = {u.id: u for u in listed}
    assert by_id["a00"].organization_id != team and by_id["p03"].organization_id == team
    assert by_id["p01"].is_active is False
    assert by_id["m00"].roles == [] and by_id["m00"].permissions == []
    assert [u.id for u in await store.get_organization_members("elsewhere")] == [
        "outsider",
        "visitor",
    ]


# -- the plan ---------------------------------------------------------------------------------

_ORGS = 200
_USERS = 20_000


async def _fill(harness: StoreHarness) -> None:
    """One organization ("big") among many: one user in a hundred has it as their primary
    organization, another one in a hundred joins it through a membership row, and every user
    holds one more membership elsewhere."""
    await harness.execute(
        "INSERT INTO organizations (id, name, slug) "
        "SELECT 'o' || g, 'o' || g, 'o' || g FROM generate_series(1, :n) g "
        "UNION ALL SELECT 'big', 'big', 'big'",
        n=_ORGS,
    )
    await harness.execute(
        "INSERT INTO users (id, username, organization_id, is_active, is_verified) "
        "SELECT 'u' || lpad(g::text, 6, '0'), 'u' || g, "
        "CASE WHEN g % 100 = 0 THEN 'big' ELSE 'o' || (g % :orgs + 1) END, true, false "
        "FROM generate_series(1, :n) g",
        n=_USERS,
        orgs=_ORGS,
    )
    await harness.execute(
        "INSERT INTO user_organizations (user_id, organization_id) "
        "SELECT 'u' || lpad(g::text, 6, '0'), 'big' FROM generate_series(1, :n) g "
        "WHERE g % 100 = 1 "
        "UNION ALL SELECT 'u' || lpad(g::text, 6, '0'), 'o' || ((g + 7) % :orgs + 1) "
        "FROM generate_series(1, :n) g",
        n=_USERS,
        orgs=_ORGS,
    )
    for table in ("organizations", "users", "user_organizations"):
        await harness.execute(f"ANALYZE {table}")


def _literal(value: Any) -> str:
    if isinstance(value, int):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


async def _plans(harness: StoreHarness, call: Any, mode: str) -> list[dict[str, Any]]:
    """The plans of the statements that `call` sends, prepared and run again with the same
    parameters under `mode` (a plan_cache_mode): the plan for these values, or the generic plan
    a prepared statement settles on after a few runs."""
    sent: list[tuple[str, Any]] = []

    def record(conn, cursor, statement, parameters, context, executemany) -> None:
        sent.append((statement, parameters))

    event.listen(harness.engine.sync_engine, "before_cursor_execute", record)
    try:
        await call()
    finally:
        event.remove(harness.engine.sync_engine, "before_cursor_execute", record)
    plans = []
    async with harness.engine.connect() as conn:
        driver = (await conn.get_raw_connection()).driver_connection
        await driver.execute(f"SET plan_cache_mode = {mode}")
        for statement, parameters in sent:
            await driver.execute(f"PREPARE probe AS {statement}")
            values = ", ".join(_literal(value) for value in parameters)
            document = await driver.fetchval(
                f"EXPLAIN (ANALYZE, FORMAT JSON) EXECUTE probe({values})"
            )
            await driver.execute("DEALLOCATE probe")
            plans.append(json.loads(document) if isinstance(document, str) else document)
        await driver.execute("RESET plan_cache_mode")
    return plans


def _nodes(plan: Any) -> list[dict[str, Any]]:
    found: list[dict[str, Any]] = []
    pending = [node["Plan"] for node in plan]
    while pending:
        node = pending.pop()
        found.append(node)
        pending.extend(node.get("Plans", []))
    return found


@pytest.mark.parametrize("mode", ["force_custom_plan", "force_generic_plan"])
@pytest.mark.parametrize(("offset", "limit"), [(0, 10), (10, 10)])
async def test_a_page_reads_through_indexes(harness, store, offset, limit, mode) -> None:
    await _fill(harness)

    primary = [f"u{g:06d}" for g in range(100, _USERS + 1, 100)]
    listed: list[str] = []

    async def page() -> None:
        listed.extend(u.id for u in await store.get_organization_members("big", offset, limit))

    (plan,) = await _plans(harness, page, mode)
    assert listed == primary[offset : offset + limit]
    nodes = _nodes(plan)
    scanned = {n.get("Relation Name") for n in nodes if n["Node Type"] == "Seq Scan"}
    assert not scanned & {"users", "user_organizations"}, nodes
    indexes = {n.get("Index Name") for n in nodes}
    assert {"ix_users_org_id", "ix_user_organizations_org_user"} <= indexes, nodes
    # Rows read from the two tables: a few per listed position up to the page's end, however
    # many members the organization has (200 of each kind here, among 20,000 users).
    read = sum(
        (n["Actual Rows"] + n.get("Rows Removed by Filter", 0)) * n["Actual Loops"]
        for n in nodes
        if n.get("Relation Name") in {"users", "user_organizations"}
    )
    assert read <= 6 * (offset + limit), nodes


BIGGEST = 2**63 - 1


@pytest.mark.parametrize(
    ("listing", "bounds", "field"),
    [
        ("members", {"offset": -1}, "offset"),
        ("members", {"limit": -1}, "limit"),
        ("members", {"offset": BIGGEST + 1}, "offset"),
        ("members", {"limit": "10"}, "limit"),
        ("organizations", {"offset": -5}, "offset"),
        ("organizations", {"limit": -1}, "limit"),
        ("organizations", {"limit": BIGGEST + 1}, "limit"),
        ("organizations", {"offset": 1.5}, "offset"),
    ],
)
async def test_a_bound_no_page_can_have_is_refused_by_name(
    store, team, listing, bounds, field
) -> None:
    page = {
        "members": lambda **kw: store.get_organization_members(team, **kw),
        "organizations": store.list_organizations,
    }[listing]
    with pytest.raises(ValidationError) as refused:
        await page(**bounds)
    assert refused.value.details["field"] == field
    assert str(refused.value).startswith(f"{field} must be")


async def test_the_largest_bounds_are_pages_too(store, team) -> None:
    assert [u.id for u in await store.get_organization_members(team, 0, BIGGEST)] == MEMBERS
    assert await store.get_organization_members(team, BIGGEST, BIGGEST) == []
    assert await store.list_organizations(BIGGEST, BIGGEST) == []
