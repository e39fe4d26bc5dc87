"""The gateway and the provider over a Stack Auth that answers records korva cannot read (fields of
the wrong types or shapes, times out of range, a user or team without its id, a body nested too
deep): each is Stack Auth's fault, answered as an outage (ProviderUnavailableError, or
PROVIDER_UNAVAILABLE), said once in the log by its kind, with no value of the record."""

from __future__ import annotations

import logging
from typing import Any

import pytest
from support.stackauth_standin import StackAuthState
from support.standin_http import Reply, StandInServer
from support.unreadable_records import (
    LEAK,
    STACKAUTH_GRANTS,
    STACKAUTH_TEAMS,
    STACKAUTH_USERS,
    TOO_DEEP,
    assert_said_once,
    cases,
)

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types import TokenCredentials, UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode
from korva.providers.stackauth import StackAuthProvider

ME = ("GET", "/api/v1/users/me")
PERMS = ("GET", "/api/v1/team-permissions")
USERS = ("GET", "/api/v1/users")
MEMBER = ("GET", "/api/v1/users/member")
TEAM = ("GET", "/api/v1/teams/t1")
USER_UNREADABLE = "Stack Auth answered a user that could not be read"
TEAM_UNREADABLE = "Stack Auth answered a team that could not be read"

# operation: (call on the gateway and the provider, the request answered with the record, its
# status, whether the outage is raised rather than answered).
OPERATIONS: dict[str, tuple[Any, tuple[str, str], int, bool]] = {
    "validate_session": (lambda g, p: g.validate_session("tok-member", "t1"), ME, 200, True),
    "validate_session_hybrid": (
        lambda g, p: g.validate_session_hybrid("tok-member", "t1"),
        ME,
        200,
        True,
    ),
    "authenticate": (
        lambda g, p: g.authenticate(TokenCredentials(access_token="tok-member"), "t1"),
        ME,
        200,
        False,
    ),
    "get_user": (lambda g, p: g.get_user("member", "t1"), MEMBER, 200, False),
    "check_permission": (
        lambda g, p: g.check_permission("member", "$member", "t1"),
        MEMBER,
        200,
        False,
    ),
    "get_user_roles": (lambda g, p: g.get_user_roles("member", "t1"), MEMBER, 200, False),
    "update_user": (
        lambda g, p: g.update_user("member", UserUpdateInput(display_name="x"), "t1"),
        ("PATCH", MEMBER[1]),
        200,
        False,
    ),
    # Created all the same, maybe: an outage, never a user that is not there.
    "create_user": (
        lambda g, p: g.create_user(UserCreateInput(email="new@example.com"), "t1"),
        ("POST", USERS[1]),
        201,
        False,
    ),
    "list_users": (lambda g, p: p.list_users("t1"), USERS, 200, True),
    "get_organization_members": (
        lambda g, p: p.get_organization_members("t1"),
        ("GET", "/api/v1/teams/t1/users"),
        200,
        True,
    ),
}


async def outage_of(call: Any, raises: bool) -> str:
    """The message of the outage that `call()` raises or answers."""
    if raises:
        with pytest.raises(ProviderUnavailableError) as raised:
            await call()
        return raised.value.message
    result = await call()
    assert result.is_err and result.error.code == ErrorCode.PROVIDER_UNAVAILABLE
    return result.error.message


@pytest.mark.parametrize("record", cases(STACKAUTH_USERS))
@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.usefixtures("people", "sleeps")
async def test_a_user_korva_cannot_read_is_an_outage(
    operation: str, record: dict, provider: StackAuthProvider, stack: StandInServer, caplog
) -> None:
    call, (method, path), status, raises = OPERATIONS[operation]
    listed = (method, path) in (USERS, ("GET", "/api/v1/teams/t1/users"))
    body = {"items": [record]} if listed else record
    stack.script(method, path, Reply(status, body), always=True)
    gateway = IAMGateway.from_fullstack_provider(provider)
    with caplog.at_level(logging.DEBUG, logger="korva"):
        message = await outage_of(lambda: call(gateway, provider), raises)
    assert message == USER_UNREADABLE
    assert_said_once(caplog, USER_UNREADABLE)
    assert stack.requests(method, path)


@pytest.mark.parametrize("record", cases(STACKAUTH_TEAMS))
@pytest.mark.usefixtures("people", "sleeps")
async def test_a_team_korva_cannot_read_is_an_outage(
    record: dict, provider: StackAuthProvider, stack: StandInServer, caplog
) -> None:
    stack.script(*TEAM, Reply(200, record), always=True)
    stack.script("GET", "/api/v1/teams", Reply(200, {"items": [record]}), always=True)
    for call in (
        lambda: provider.get_organization("t1"),
        lambda: provider.get_organization_by_slug("t1"),
        lambda: provider.get_user_organizations("member"),
        provider.list_organizations,
    ):
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger="korva"):
            assert await outage_of(call, raises=True) == TEAM_UNREADABLE
        assert_said_once(caplog, TEAM_UNREADABLE)
    assert len(stack.requests(*TEAM)) == 2 and len(stack.requests("GET", "/api/v1/teams")) == 2


@pytest.mark.parametrize("grants", cases(STACKAUTH_GRANTS))
@pytest.mark.usefixtures("people", "sleeps")
async def test_team_permissions_korva_cannot_read_are_an_outage(
    grants: list, provider: StackAuthProvider, stack: StandInServer, caplog
) -> None:
    stack.script(*PERMS, Reply(200, {"items": grants}), always=True)
    gateway = IAMGateway.from_fullstack_provider(provider)
    with caplog.at_level(logging.DEBUG, logger="korva"):
        message = await outage_of(lambda: gateway.validate_session("tok-member", "t1"), True)
    assert message == "Stack Auth answered a team permission listing that could not be read"
    assert_said_once(caplog, message)
    assert [r.path for r in stack.requests()] == [ME[1], PERMS[1]]


@pytest.mark.parametrize("status", [200, 500])
@pytest.mark.usefixtures("people", "sleeps")
async def test_a_body_nested_too_deep_is_an_outage(
    status: int, provider: StackAuthProvider, stack: StandInServer, caplog
) -> None:
    stack.script(*ME, Reply(status, TOO_DEEP), always=True)
    with caplog.at_level(logging.DEBUG, logger="korva"):
        with pytest.raises(ProviderUnavailableError) as raised:
            await provider.validate_session("tok-member", "t1")
    assert raised.value.message == "Stack Auth could not be asked to check the access token"
    assert not [r for r in caplog.records if r.exc_info]
    assert stack.requests(*ME)


@pytest.mark.usefixtures("people", "sleeps")
async def test_what_stack_auth_leaves_out_keeps_its_default(
    provider: StackAuthProvider, stack_state: StackAuthState, caplog
) -> None:
    stack_state.users["member"] = {"id": "member", "selected_team": None, LEAK: [LEAK]}
    stack_state.team_permissions.append({"id": "$member", "team_id": None})
    gateway = IAMGateway.from_fullstack_provider(provider)
    with caplog.at_level(logging.DEBUG, logger="korva"):
        session = await gateway.validate_session("tok-member", "t1")
        user = await gateway.get_user("member", "t1")
    assert (session.value.organization_id, session.value.roles, user.value.email) == (
        "default",
        [],
        None,
    )
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
