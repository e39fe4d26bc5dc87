"""A stand-in Stack Auth on 127.0.0.1 for the whole session; each test starts from empty state
and an empty request log, with back-off waits recorded instead of slept."""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator

import pytest
from support.declines import fresh_declines  # noqa: F401 - every test's own
from support.stackauth_standin import (
    ADMIN_KEY,
    CLIENT_KEY,
    PROJECT_ID,
    SERVER_KEY,
    StackAuthStandIn,
    StackAuthState,
)
from support.standin_http import StandInServer, serve

from korva.providers.stackauth import StackAuthConfig, StackAuthProvider


@pytest.fixture(scope="session")
def stack_state() -> StackAuthState:
    return StackAuthState()


@pytest.fixture(scope="session")
def stack_server(stack_state: StackAuthState) -> Iterator[StandInServer]:
    yield from serve(StackAuthStandIn(stack_state))


@pytest.fixture
def stack(stack_server: StandInServer, stack_state: StackAuthState) -> StandInServer:
    stack_server.reset()
    stack_state.reset()
    return stack_server


@pytest.fixture
def sleeps(monkeypatch: pytest.MonkeyPatch) -> list[float]:
    """The client's back-off waits, recorded instead of slept."""
    from korva.providers.stackauth import client as client_module

    waits: list[float] = []

    async def record(seconds: float) -> None:
        waits.append(seconds)

    monkeypatch.setattr(client_module, "_sleep", record)
    return waits


@pytest.fixture
def config(stack: StandInServer) -> StackAuthConfig:
    return StackAuthConfig(
        base_url=stack.url + "/",
        project_id=PROJECT_ID,
        publishable_client_key=CLIENT_KEY,
        secret_server_key=SERVER_KEY,
        super_secret_admin_key=ADMIN_KEY,
    )


@pytest.fixture
async def provider(
    config: StackAuthConfig, sleeps: list[float]
) -> AsyncIterator[StackAuthProvider]:
    p = StackAuthProvider(config)
    try:
        yield p
    finally:
        await p.close()


@pytest.fixture
def people(stack: StandInServer, stack_state: StackAuthState) -> StackAuthState:
    """An admin and a member of team t1, an outsider in t2 (camelCase answers)."""
    s = stack_state
    s.add_team(
        {"id": "t1", "display_name": "Acme", "created_at_millis": 1_700_000_000_000},
        ["admin", "member"],
    )
    s.add_team({"id": "t2", "display_name": "Other"}, ["outsider"])
    s.add_user(
        {
            "id": "admin",
            "primary_email": "Admin@Example.com",
            "display_name": "Ada Admin",
            "selected_team_id": "t1",
            "selected_team": {"id": "t1", "permissions": [{"id": "$admin"}]},
        },
        token="tok-admin",
    )
    s.add_user(
        {
            "id": "member",
            "primary_email": "member@example.com",
            "display_name": "Max Member",
            "selected_team_id": "t1",
            "selected_team": {"id": "t1", "permissions": [{"id": "$member"}]},
        },
        token="tok-member",
    )
    s.add_user(
        {
            "id": "outsider",
            "primaryEmail": "out@example.com",
            "displayName": None,
            "selectedTeamId": "t2",
            "selectedTeam": {"id": "t2", "permissions": [{"id": "$admin"}]},
        },
        token="tok-out",
    )
    s.team_permissions.extend(
        [
            {"id": "$admin", "team_id": "t1", "user_id": "admin"},
            {"id": "$member", "team_id": "t1", "user_id": "member"},
            {"id": "$admin", "team_id": "t2", "user_id": "member"},
            {"id": "docs:read", "team_id": "t1", "user_id": "member"},
        ]
    )
    return s
