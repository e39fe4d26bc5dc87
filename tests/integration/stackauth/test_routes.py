"""FastAPI routes over a Stack Auth gateway while Stack Auth fails: a session or a permission that
could not be checked (Stack Auth out of reach, or answering a user korva cannot read) is answered
503 with no challenge, never the 401 or 403 of a token or permission Stack Auth refused; those
keep their answers."""

from __future__ import annotations

import logging
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager

import httpx
import pytest
from support.fastapi_support import (
    assert_outage,
    bearer,
    session_and_permission_routes,
)
from support.stackauth_standin import ECHOED, StackAuthState, break_stackauth
from support.standin_http import Reply, StandInServer
from support.unreadable_records import STACKAUTH_USERS, assert_said_once, cases

from korva.core.gateway import IAMGateway
from korva.providers.stackauth import StackAuthConfig, StackAuthProvider

SESSION = [("GET", "/api/v1/users/me"), ("GET", "/api/v1/team-permissions")]
USER_READ = [("GET", "/api/v1/users/reader")]


@pytest.fixture
def team(stack: StandInServer, stack_state: StackAuthState) -> StackAuthState:
    """ "reader" and "member" of team t1, signed in with "tok-reader" and "tok-member". A session's
    permissions come from the team permission listing, which grants neither "doc:read": only
    Stack Auth's read of "reader" does."""
    stack_state.add_team({"id": "t1", "display_name": "Docs"}, ["reader", "member"])
    for user_id, permissions in (("reader", [{"id": "doc:read"}]), ("member", [])):
        stack_state.add_user(
            {
                "id": user_id,
                "selected_team_id": "t1",
                "selected_team": {"id": "t1", "permissions": permissions},
            },
            token=f"tok-{user_id}",
        )
        stack_state.team_permissions.append({"id": "$member", "team_id": "t1", "user_id": user_id})
    return stack_state


@asynccontextmanager
async def serving(config: StackAuthConfig) -> AsyncIterator[httpx.AsyncClient]:
    """A client of an application whose gateway's providers are one StackAuthProvider."""
    provider = StackAuthProvider(config)
    try:
        gateway = IAMGateway.from_fullstack_provider(provider)
        async with session_and_permission_routes(gateway, "t1", "doc:read") as client:
            yield client
    finally:
        await provider.close()


@pytest.mark.parametrize("outage", ["503", "429", "timeout", "not json"])
@pytest.mark.usefixtures("team", "sleeps")
async def test_a_permission_stack_auth_could_not_check_is_an_outage(
    stack: StandInServer, config: StackAuthConfig, caplog, outage: str
) -> None:
    changes = break_stackauth(stack, outage, USER_READ)
    async with serving(config.model_copy(update=changes)) as http:
        with caplog.at_level(logging.WARNING, logger="korva"):
            assert_outage(await http.get("/doc", headers=bearer("tok-reader")))
        me = await http.get("/me", headers=bearer("tok-reader"))
    assert (me.status_code, me.json()) == (200, {"value": "reader"})
    assert not [r for r in caplog.records if r.exc_info]
    assert "echoed" not in caplog.text and "tok-reader" not in caplog.text
    assert stack.requests("GET", USER_READ[0][1])


@pytest.mark.parametrize(
    ("outage", "paths"),
    [
        ("503", ["/me", "/doc"]),
        ("500", ["/me", "/doc"]),
        ("dropped", ["/me", "/doc"]),
        ("closed port", ["/me", "/doc"]),
        ("not json", ["/me", "/doc"]),
        # Each request waits for the whole timeout once: one is enough.
        ("timeout", ["/me"]),
    ],
)
@pytest.mark.usefixtures("team", "sleeps")
async def test_a_session_stack_auth_could_not_check_is_an_outage(
    stack: StandInServer, config: StackAuthConfig, caplog, outage: str, paths: list[str]
) -> None:
    changes = break_stackauth(stack, outage, SESSION)
    async with serving(config.model_copy(update=changes)) as http:
        with caplog.at_level(logging.DEBUG, logger="korva"):
            for path in paths:
                assert_outage(await http.get(path, headers=bearer("tok-reader")))
    assert "echoed" not in caplog.text and ECHOED not in caplog.text
    # The token was sent to Stack Auth only, never written down.
    assert "tok-reader" not in caplog.text


@pytest.mark.parametrize("outage", ["503", "not json"])
@pytest.mark.usefixtures("team", "sleeps")
async def test_a_session_whose_permissions_stack_auth_could_not_list_is_an_outage(
    stack: StandInServer, config: StackAuthConfig, outage: str
) -> None:
    changes = break_stackauth(stack, outage, SESSION[1:])
    async with serving(config.model_copy(update=changes)) as http:
        assert_outage(await http.get("/me", headers=bearer("tok-reader")))


@pytest.mark.usefixtures("team", "sleeps")
async def test_what_stack_auth_refuses_keeps_its_answer(
    stack: StandInServer, config: StackAuthConfig
) -> None:
    async with serving(config) as http:
        refusals = [await http.get(path, headers=bearer("expired")) for path in ("/me", "/doc")]
        denied = await http.get("/doc", headers=bearer("tok-member"))
        allowed = await http.get("/doc", headers=bearer("tok-reader"))
        foreign = await http.get("/me", headers={"Authorization": "Bearer tok\u00e9".encode()})
        # Stack Auth's other refusals of a token: a malformed one, one whose user is gone.
        stack.script(
            "GET",
            "/api/v1/users/me",
            Reply(400, {"code": "UNPARSABLE_ACCESS_TOKEN"}),
            Reply(404, {"code": "USER_NOT_FOUND"}),
        )
        refusals += [await http.get("/me", headers=bearer("tok-reader")) for _ in range(2)]
    for refused in [*refusals, foreign]:
        assert refused.status_code == 401 and refused.headers["www-authenticate"] == "Bearer"
    assert denied.status_code == 403
    assert (allowed.status_code, allowed.json()) == (200, {"value": None})


@pytest.mark.parametrize("record", cases(STACKAUTH_USERS))
@pytest.mark.usefixtures("team", "sleeps")
async def test_a_user_korva_cannot_read_is_an_outage(
    stack: StandInServer, config: StackAuthConfig, caplog, record: dict
) -> None:
    unreadable = "Stack Auth answered a user that could not be read"
    async with serving(config) as http:
        # The permission check's read of the user, then the session's own.
        for path, route in ((USER_READ[0][1], "/doc"), (SESSION[0][1], "/me")):
            stack.script("GET", path, Reply(200, record), always=True)
            caplog.clear()
            with caplog.at_level(logging.DEBUG, logger="korva"):
                assert_outage(await http.get(route, headers=bearer("tok-reader")))
            assert_said_once(caplog, unreadable)
            assert "tok-reader" not in caplog.text
            assert stack.requests("GET", path)


@pytest.mark.usefixtures("team")
async def test_a_role_removed_in_stack_auth_is_refused_at_the_next_request(
    config: StackAuthConfig, stack_state: StackAuthState
) -> None:
    # A session's roles are the team permissions Stack Auth lists at each session check.
    from fastapi import Depends, FastAPI

    from korva.fastapi import add_exception_handlers, require_role, set_iam_gateway
    from korva.fastapi.dependencies import reset_global_state

    provider = StackAuthProvider(config)
    app = FastAPI()
    add_exception_handlers(app)
    set_iam_gateway(IAMGateway.from_fullstack_provider(provider), default_organization_id="t1")
    app.add_api_route("/team", lambda: {"ok": True}, dependencies=[Depends(require_role("member"))])
    transport = httpx.ASGITransport(app=app)
    try:
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as http:
            assert (await http.get("/team", headers=bearer("tok-member"))).status_code == 200
            stack_state.team_permissions[:] = [
                grant for grant in stack_state.team_permissions if grant["user_id"] != "member"
            ]
            assert (await http.get("/team", headers=bearer("tok-member"))).status_code == 403
    finally:
        reset_global_state()
        await provider.close()
