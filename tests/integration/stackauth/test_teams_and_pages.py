"""Stack Auth's teams as a user's organizations, and the pages of the organization and member
listings: a user's organizations are every team Stack Auth lists for the user (`user_id=`), the
selected team first, each once; `list_organizations`, `get_organization_members` and `list_users`
answer the page asked for (`offset`, `limit`), following Stack Auth's cursor through its user
listing (and its team and member listings, should they page), within one timeout: a listing
that goes on handing out fresh cursors, or hands one out again, is an outage."""

from __future__ import annotations

import logging

import pytest
from support.budgets import recorded_budgets
from support.stackauth_standin import StackAuthState
from support.standin_http import Reply, StandInServer

from korva.core.exceptions import ProviderUnavailableError, ValidationError
from korva.providers.stackauth import StackAuthConfig, StackAuthProvider

TEAMS = [f"t{n}" for n in range(1, 6)]
MEMBERS = [f"m{n}" for n in range(1, 6)]


@pytest.fixture
def teams(stack: StandInServer, stack_state: StackAuthState) -> StackAuthState:
    """Five teams; "m1" to "m5" members of t1, in that order. "multi" is a member of t4, t2 and
    t5 (listed in the project's order: t2, t4, t5) with t4 selected; "loner" of t3, with no
    team selected."""
    s = stack_state
    for team in TEAMS:
        s.add_team({"id": team, "display_name": f"Team {team}"})
    for member in MEMBERS:
        s.add_user({"id": member, "selected_team_id": "t1"})
    s.members["t1"] = list(MEMBERS)
    s.add_user({"id": "multi", "selected_team_id": "t4", "selected_team": {"id": "t4"}})
    s.add_user({"id": "loner"})
    for team in ("t4", "t2", "t5"):
        s.members[team].append("multi")
    s.members["t3"].append("loner")
    return s


@pytest.mark.usefixtures("teams")
@pytest.mark.parametrize(
    ("user", "expected"),
    [("multi", ["t4", "t2", "t5"]), ("loner", ["t3"]), ("m1", ["t1"]), ("ghost", [])],
)
async def test_a_users_organizations_are_its_selected_team_then_its_others(
    provider: StackAuthProvider, stack: StandInServer, user: str, expected: list[str]
) -> None:
    organizations = await provider.get_user_organizations(user)
    assert [o.id for o in organizations] == expected
    asked = [r.raw_path for r in stack.log]
    if user == "ghost":
        assert asked == ["/api/v1/users/ghost"]
    else:
        assert asked == [f"/api/v1/users/{user}", f"/api/v1/teams?user_id={user}"]
        assert stack.log[1].headers["x-stack-access-type"] == "server"


@pytest.mark.usefixtures("teams")
async def test_a_team_listed_twice_is_one_organization(
    provider: StackAuthProvider, stack: StandInServer
) -> None:
    listed = [{"id": "t2"}, {"id": "t4"}, {"id": "t2"}, {"id": "t4"}]
    stack.script("GET", "/api/v1/teams", Reply(200, {"items": listed, "is_paginated": False}))
    assert [o.id for o in await provider.get_user_organizations("multi")] == ["t4", "t2"]


PAGES = [(0, 100), (0, 2), (1, 2), (3, 5), (4, 1), (5, 3), (9, 2), (2, 0)]


def _cut(items: list[str], offset: int, limit: int) -> list[str]:
    return items[offset : offset + limit]


@pytest.mark.usefixtures("teams")
@pytest.mark.parametrize(("offset", "limit"), PAGES)
async def test_listings_answer_the_page_asked_for(
    provider: StackAuthProvider, offset: int, limit: int
) -> None:
    organizations = await provider.list_organizations(offset=offset, limit=limit)
    assert [o.id for o in organizations] == _cut(TEAMS, offset, limit)
    members = await provider.get_organization_members("t1", offset=offset, limit=limit)
    assert [m.id for m in members] == _cut(MEMBERS, offset, limit)
    users = await provider.list_users("t1", offset=offset, limit=limit)
    assert [u.id for u in users] == _cut(MEMBERS, offset, limit)


@pytest.mark.usefixtures("teams")
async def test_users_are_read_by_following_the_cursor(
    provider: StackAuthProvider, stack: StandInServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    from korva.providers.stackauth import _pages

    monkeypatch.setattr(_pages, "PAGE_SIZE", 2)
    users = await provider.list_users("t1", offset=1, limit=3)
    assert [u.id for u in users] == ["m2", "m3", "m4"]
    # Two items a page, up to the fourth member: the cursor each answer handed out.
    assert [r.query for r in stack.requests("GET", "/api/v1/users")] == [
        {"limit": ["2"], "team_id": ["t1"]},
        {"limit": ["2"], "team_id": ["t1"], "cursor": ["m3"]},
    ]
    stack.reset()
    every = await provider.list_users("t1", offset=0, limit=100)
    assert [u.id for u in every] == MEMBERS
    assert [r.query.get("cursor") for r in stack.log] == [None, ["m3"], ["m5"]]


@pytest.mark.usefixtures("teams")
async def test_a_member_listing_that_pages_is_followed(
    provider: StackAuthProvider, stack: StandInServer
) -> None:
    first = {"items": [{"id": "m1"}, {"id": "m2"}], "pagination": {"next_cursor": "c-2"}}
    stack.script("GET", "/api/v1/teams/t1/users", Reply(200, first))
    members = await provider.get_organization_members("t1", offset=1, limit=5)
    # The stand-in's own answer is the second page: the whole listing.
    assert [m.id for m in members] == ["m2", *MEMBERS][:5]
    assert [r.raw_path for r in stack.log] == [
        "/api/v1/teams/t1/users",
        "/api/v1/teams/t1/users?cursor=c-2",
    ]


@pytest.mark.usefixtures("teams")
async def test_a_team_listing_that_pages_is_followed(
    provider: StackAuthProvider, stack: StandInServer
) -> None:
    first = {"items": [{"id": "t1"}, {"id": "t2"}], "pagination": {"next_cursor": "c-2"}}
    stack.script("GET", "/api/v1/teams", Reply(200, first))
    organizations = await provider.list_organizations(offset=1, limit=3)
    # The stand-in's own answer is the second page: the whole listing again.
    assert [o.id for o in organizations] == ["t2", "t1", "t2"]
    assert [r.raw_path for r in stack.log] == ["/api/v1/teams", "/api/v1/teams?cursor=c-2"]


@pytest.mark.parametrize(
    ("offset", "limit", "field"),
    [
        (-1, 10, "offset"),
        (0, -1, "limit"),
        ("1", 10, "offset"),
        (0, 2.5, "limit"),
        (True, 1, "offset"),
    ],
)
@pytest.mark.usefixtures("teams")
async def test_a_page_bound_that_is_no_whole_number_is_refused(
    provider: StackAuthProvider, stack: StandInServer, offset, limit, field: str
) -> None:
    for call in (
        lambda: provider.list_organizations(offset=offset, limit=limit),
        lambda: provider.get_organization_members("t1", offset=offset, limit=limit),
        lambda: provider.list_users("t1", offset=offset, limit=limit),
    ):
        with pytest.raises(ValidationError) as refused:
            await call()
        assert refused.value.details == {"field": field}
    assert stack.log == []


# The calls that read a listing page after page: (the call, the listing it reads, its name).
LISTINGS = {
    "user's organizations": (
        lambda p: p.get_user_organizations("multi"),
        "/api/v1/teams",
        "a team listing",
    ),
    "organizations": (
        lambda p: p.list_organizations(offset=0, limit=10),
        "/api/v1/teams",
        "a team listing",
    ),
    "members": (
        lambda p: p.get_organization_members("t1", offset=0, limit=10),
        "/api/v1/teams/t1/users",
        "a team member listing",
    ),
    "users far down": (
        lambda p: p.list_users("t1", offset=10**6, limit=1),
        "/api/v1/users",
        "a user listing",
    ),
}


@pytest.mark.parametrize(
    "pagination",
    [{"next_cursor": 42}, {"next_cursor": "same"}],
    ids=["cursor a number", "cursor handed out again"],
)
@pytest.mark.parametrize("listing", list(LISTINGS))
@pytest.mark.usefixtures("teams")
async def test_a_cursor_korva_cannot_follow_is_an_outage(
    provider: StackAuthProvider, stack: StandInServer, pagination: dict, listing: str
) -> None:
    call, path, _ = LISTINGS[listing]
    page = {"items": [{"id": "m1"}], "pagination": pagination}
    stack.script("GET", path, Reply(200, page), always=True)
    with pytest.raises(ProviderUnavailableError):
        await call(provider)
    assert len(stack.requests("GET", path)) == (1 if pagination["next_cursor"] == 42 else 2)


TIMEOUT = 5
# Pages a client that follows every fresh cursor reads before the stand-in ends the listing.
ENDLESS = 50


@pytest.mark.parametrize("listing", list(LISTINGS))
@pytest.mark.usefixtures("teams", "sleeps")
async def test_a_listing_handing_out_fresh_cursors_ends_with_its_deadline(
    config: StackAuthConfig,
    stack: StandInServer,
    stack_state: StackAuthState,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    listing: str,
) -> None:
    from korva.providers.stackauth import client as client_module

    call, path, what = LISTINGS[listing]
    stack_state.fresh_cursors = ENDLESS
    # Each answer takes a second on the client's clock, however fast the machine gives it.
    monkeypatch.setattr(client_module, "_now", lambda: 1000.0 + len(stack.log))
    budgets = recorded_budgets(monkeypatch)
    provider = StackAuthProvider(config.model_copy(update={"timeout": TIMEOUT}))
    try:
        with pytest.raises(ProviderUnavailableError):
            await call(provider)
    finally:
        await provider.close()
    pages = stack.requests("GET", path)
    # One deadline for the listing: each page had what the pages before it left, and no
    # cursor was followed once it had passed.
    assert 1 < len(pages) <= TIMEOUT
    assert budgets[-len(pages) :] == [TIMEOUT - n for n in range(len(pages))]
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert f"Stack Auth answered {what} with more pages than its timeout reads" in errors
