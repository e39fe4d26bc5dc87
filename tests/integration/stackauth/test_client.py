"""The Stack Auth client over real HTTP: configuration, headers, pooled client per loop,
retries and back-off, endpoint statuses and the path-segment encoding."""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import socket
from typing import Any

import httpx
import pytest
from pydantic import ValidationError
from support.stackauth_standin import (
    ADMIN_KEY,
    CLIENT_KEY,
    ECHOED,
    PROJECT_ID,
    SERVER_KEY,
    StackAuthState,
    break_stackauth,
)
from support.standin_http import Reply, StandInServer

from korva.core.exceptions import ProviderUnavailableError
from korva.providers.stackauth import client as client_module
from korva.providers.stackauth.client import StackAuthClient
from korva.providers.stackauth.config import StackAuthAccessType, StackAuthConfig

LOGGER = "korva.providers.stackauth.client"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _records(caplog: pytest.LogCaptureFixture) -> list[tuple[int, str]]:
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# -- configuration ------------------------------------------------------------------------------


def test_config_defaults_and_from_env(monkeypatch: pytest.MonkeyPatch) -> None:
    cfg = StackAuthConfig(project_id="p", publishable_client_key="k")
    assert (cfg.base_url, cfg.timeout, cfg.db_schema, cfg.auto_create_tables) == (
        "http://localhost:8102",
        30,
        "korva",
        False,
    )
    assert cfg.secret_server_key is cfg.super_secret_admin_key is cfg.database_url is None
    with pytest.raises(ValidationError):
        StackAuthConfig(publishable_client_key="k")  # type: ignore[call-arg]

    class Sub(StackAuthConfig):
        pass

    monkeypatch.setenv("STACK_PROJECT_ID", "from-env")
    monkeypatch.setenv("PROJECT_ID", "from-env")
    made = Sub.from_env(publishable_client_key="k")
    assert type(made) is Sub and made.project_id == "" and made.publishable_client_key == "k"
    assert StackAuthAccessType("server") is StackAuthAccessType.SERVER
    assert StackAuthAccessType.ADMIN == "admin"


def test_keys_stay_out_of_the_repr() -> None:
    cfg = StackAuthConfig(
        project_id="p",
        publishable_client_key="k",
        secret_server_key="ssk-hidden",
        super_secret_admin_key="sak-hidden",
        database_url="postgresql+asyncpg://u:pw-hidden@h/db",
        secret_key="delegation-hidden",
    )
    assert "hidden" not in repr(cfg)


# -- headers ------------------------------------------------------------------------------------

_BASE = {"Content-Type": "application/json", "X-Stack-Project-Id": "p"}


@pytest.mark.parametrize(
    ("keys", "access", "token", "expected"),
    [
        (
            {"secret_server_key": "s", "super_secret_admin_key": "a"},
            "client",
            "tok",
            {"X-Stack-Publishable-Client-Key": "pk", "X-Stack-Access-Token": "tok"},
        ),
        ({"publishable": ""}, "client", "", {"X-Stack-Publishable-Client-Key": ""}),
        ({"secret_server_key": "s"}, "server", "tok", {"X-Stack-Secret-Server-Key": "s"}),
        ({}, "server", None, {}),
        (
            {"secret_server_key": "s", "super_secret_admin_key": "a"},
            "admin",
            "tok",
            {"X-Stack-Super-Secret-Admin-Key": "a", "X-Stack-Secret-Server-Key": "s"},
        ),
        ({"secret_server_key": "s"}, "admin", None, {}),
        ({"super_secret_admin_key": "a"}, "admin", None, {"X-Stack-Super-Secret-Admin-Key": "a"}),
    ],
)
def test_headers_per_access_type(
    keys: dict[str, str], access: str, token: str | None, expected: dict[str, str]
) -> None:
    publishable = keys.pop("publishable", "pk")
    cfg = StackAuthConfig(project_id="p", publishable_client_key=publishable, **keys)
    headers = StackAuthClient(cfg)._get_headers(
        access_token=token, access_type=StackAuthAccessType(access)
    )
    want = {
        "Content-Type": "application/json",
        "X-Stack-Access-Type": access,
        "X-Stack-Project-Id": "p",
    }
    assert list(headers.items()) == list({**want, **expected}.items())


# -- the pooled client ------------------------------------------------------------------------


def test_one_pooled_client_per_loop_even_when_a_loop_id_is_reused(config: StackAuthConfig) -> None:
    client = StackAuthClient(config)
    seen: list[tuple[int, httpx.AsyncClient]] = []

    async def twice() -> None:
        first = await client._get_client()
        assert await client._get_client() is first
        seen.append((id(asyncio.get_running_loop()), first))

    for _ in range(3):
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(twice())
        finally:
            loop.close()
        del loop
        gc.collect()
    # A later loop gets its own pooled client even where it took over an earlier loop's id.
    assert len({id(c) for _, c in seen}) == 3
    assert all(c.is_closed for _, c in seen[:2])
    asyncio.run(client.close())


# The first loop is closed with a keep-alive connection still open: its socket can only be
# reclaimed by the garbage collector, which warns about it.
@pytest.mark.filterwarnings(
    "ignore::ResourceWarning", "ignore::pytest.PytestUnraisableExceptionWarning"
)
def test_client_left_on_a_closed_loop_is_replaced(
    config: StackAuthConfig, stack: StandInServer
) -> None:
    client = StackAuthClient(config)
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(client.health_check()) is True
        old = [client._client]
    finally:
        loop.close()

    async def again() -> None:
        assert await client.health_check() is True
        assert client._client is not old[0]
        await client.close()

    asyncio.run(again())
    assert len(stack.log) == 2
    old.clear()
    del loop
    gc.collect()  # the orphaned socket's warning belongs to this test


async def test_close_twice_then_reuse(config: StackAuthConfig, stack: StandInServer) -> None:
    client = StackAuthClient(config)
    first = await client._get_client()
    await client.close()
    await client.close()
    assert first.is_closed and client._client is None
    assert await client.health_check() is True
    assert client._client is not None and client._client is not first
    await client.close()


# -- retries ------------------------------------------------------------------------------------


async def test_503_runs_are_retried_with_backoff(
    config: StackAuthConfig,
    stack: StandInServer,
    sleeps: list[float],
    caplog: pytest.LogCaptureFixture,
) -> None:
    client = StackAuthClient(config)
    stack.script("GET", "/api/v1/users/u1", *[Reply(503, "busy")] * 4)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert await client.get_user_by_id("u1") is None
    assert len(stack.requests("GET", "/api/v1/users/u1")) == 4
    assert sleeps == [0.5, 1.0, 2.0]
    assert _records(caplog) == [
        (logging.WARNING, "Retrying request due to 503 status (attempt 1/3)"),
        (logging.WARNING, "Retrying request due to 503 status (attempt 2/3)"),
        (logging.WARNING, "Retrying request due to 503 status (attempt 3/3)"),
        (logging.ERROR, "Stack Auth API error: 503 - no error code"),
    ]
    await client.close()


async def test_dropped_connection_then_success(
    config: StackAuthConfig, stack: StandInServer, stack_state: StackAuthState, sleeps: list[float]
) -> None:
    stack_state.add_user({"id": "u1"})
    stack.script("GET", "/api/v1/users/u1", Reply(drop=True), Reply(502, "bad gateway"))
    client = StackAuthClient(config)
    assert await client.get_user_by_id("u1") == {"id": "u1"}
    assert sleeps == [0.5, 1.0]
    await client.close()


@pytest.mark.parametrize("status", [500, 429, 401])
async def test_other_statuses_are_not_retried(
    status: int, config: StackAuthConfig, stack: StandInServer, sleeps: list[float]
) -> None:
    stack.script("GET", "/api/v1/teams", Reply(status, "no"))
    client = StackAuthClient(config)
    response = await client._request_with_retry(
        "GET", f"{client._base_url}/api/v1/teams", headers={}
    )
    assert response.status_code == status
    assert len(stack.log) == 1 and sleeps == []
    await client.close()


async def test_unreachable_server(sleeps: list[float], caplog: pytest.LogCaptureFixture) -> None:
    cfg = StackAuthConfig(
        base_url=f"http://127.0.0.1:{_free_port()}", project_id="p", publishable_client_key="k"
    )
    client = StackAuthClient(cfg)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert await client.list_teams() == []
    records = _records(caplog)
    assert [lvl for lvl, _ in records] == [logging.WARNING] * 3 + [logging.ERROR]
    assert all(m.startswith("Retrying request due to error:") for _, m in records[:3])
    assert records[2][1].endswith("(attempt 3/3)")
    assert records[3][1].startswith("Stack Auth request failed: ")
    assert sleeps == [0.5, 1.0, 2.0]
    with pytest.raises(httpx.ConnectError):
        await client._request_with_retry("GET", cfg.base_url, headers={})
    await client.close()


@pytest.mark.parametrize(("max_retries", "expected"), [(0, "one attempt"), (-1, "no attempt")])
async def test_retry_count_limits(
    max_retries: int,
    expected: str,
    config: StackAuthConfig,
    stack: StandInServer,
    sleeps: list[float],
) -> None:
    client = StackAuthClient(config, max_retries=max_retries)
    stack.script("GET", "/api/v1/teams", Reply(503))
    url = f"{client._base_url}/api/v1/teams"
    if expected == "one attempt":
        assert (await client._request_with_retry("GET", url, headers={})).status_code == 503
        assert len(stack.log) == 1
    else:
        with pytest.raises(httpx.RequestError, match="^Request failed after all retries$"):
            await client._request_with_retry("GET", url, headers={})
        assert stack.log == []
    assert sleeps == []
    await client.close()


@pytest.mark.parametrize("reply", [Reply(503, "busy"), Reply(504), Reply(drop=True)])
async def test_post_is_not_resent_once_it_may_have_arrived(
    reply: Reply, config: StackAuthConfig, stack: StandInServer, sleeps: list[float]
) -> None:
    stack.script("POST", "/api/v1/users", reply, reply)
    client = StackAuthClient(config)
    assert await client.create_user({"primaryEmail": "a@example.com"}) is None
    assert len(stack.requests("POST", "/api/v1/users")) == 1
    assert sleeps == []
    await client.close()


async def test_post_is_retried_when_it_was_never_sent(sleeps: list[float]) -> None:
    cfg = StackAuthConfig(
        base_url=f"http://127.0.0.1:{_free_port()}", project_id="p", publishable_client_key="k"
    )
    client = StackAuthClient(cfg)
    assert await client.create_user({"primaryEmail": "a@example.com"}) is None
    assert sleeps == [0.5, 1.0, 2.0]
    await client.close()


# -- endpoints ----------------------------------------------------------------------------------


async def test_paths_and_queries(
    config: StackAuthConfig, stack: StandInServer, stack_state: StackAuthState
) -> None:
    client = StackAuthClient(config)
    await client.list_users()
    await client.list_users(team_id="", email=None)
    await client.list_users(team_id="t1", limit=5, cursor="c2", email="a+b@example.com")
    await client.get_team_members("t/1")
    await client.get_user_by_id("a b/c?d")
    raw = [r.raw_path for r in stack.log]
    assert raw == [
        "/api/v1/users?limit=100",
        "/api/v1/users?limit=100",
        "/api/v1/users?limit=5&team_id=t1&cursor=c2&email=a%2Bb%40example.com",
        "/api/v1/teams/t%2F1/users",
        "/api/v1/users/a%20b%2Fc%3Fd",
    ]
    assert {r.headers["x-stack-access-type"] for r in stack.log} == {"server"}
    await client.close()


@pytest.mark.parametrize("ident", ["", ".", ".."])
async def test_unaddressable_ids_send_nothing(
    ident: str, config: StackAuthConfig, stack: StandInServer
) -> None:
    client = StackAuthClient(config)
    assert await client.get_user_by_id(ident) is None
    assert await client.update_user(ident, {"displayName": "x"}) is None
    assert await client.delete_user(ident) is False
    assert await client.get_team(ident) is None
    assert await client.get_team_members(ident) == []
    assert stack.log == []
    await client.close()


def _call(client: StackAuthClient, name: str) -> Any:
    return {
        "me": lambda: client.get_current_user("tok"),
        "team_perms": lambda: client.get_user_team_permissions("tok"),
        "user": lambda: client.get_user_by_id("u1"),
        "list": lambda: client.list_users(),
        "create": lambda: client.create_user({"primaryEmail": "a@example.com"}),
        "update": lambda: client.update_user("u1", {"displayName": "x"}),
        "delete": lambda: client.delete_user("u1"),
        "teams": lambda: client.list_teams(),
        "team": lambda: client.get_team("t1"),
        "members": lambda: client.get_team_members("t1"),
        "grant": lambda: client.add_team_member_permission(
            team_id="t1", user_id="u1", permission_id="$admin"
        ),
        "revoke": lambda: client.remove_team_member_permission(
            team_id="t1", user_id="u1", permission_id="$admin"
        ),
    }[name]()


_PATHS = {
    "me": ("GET", "/api/v1/users/me"),
    "team_perms": ("GET", "/api/v1/team-permissions"),
    "user": ("GET", "/api/v1/users/u1"),
    "list": ("GET", "/api/v1/users"),
    "create": ("POST", "/api/v1/users"),
    "update": ("PATCH", "/api/v1/users/u1"),
    "delete": ("DELETE", "/api/v1/users/u1"),
    "teams": ("GET", "/api/v1/teams"),
    "team": ("GET", "/api/v1/teams/t1"),
    "members": ("GET", "/api/v1/teams/t1/users"),
    "grant": ("POST", "/api/v1/team-member-permissions"),
    "revoke": ("DELETE", "/api/v1/team-member-permissions"),
}


@pytest.mark.parametrize(
    ("name", "reply", "result", "log"),
    [
        ("me", Reply(401, "expired"), None, (logging.WARNING, "Token validation failed: 401")),
        ("me", Reply(403, "nope"), None, (logging.WARNING, "Token validation failed: 403")),
        (
            "me",
            Reply(500, {"code": "INTERNAL_ERROR", "error": ECHOED}),
            None,
            (logging.ERROR, "Stack Auth API error: 500 - INTERNAL_ERROR"),
        ),
        ("me", Reply(400, ECHOED), None, (logging.WARNING, "Token validation failed: 400")),
        ("team_perms", Reply(200, {}), [], None),
        (
            "team_perms",
            Reply(401, "x"),
            [],
            (logging.WARNING, "Failed to get team permissions: 401"),
        ),
        ("user", Reply(404, "gone"), None, (logging.WARNING, "User not found: u1")),
        (
            "user",
            Reply(403, ECHOED, headers={"X-Stack-Known-Error": "INSUFFICIENT_ACCESS_TYPE"}),
            None,
            (logging.ERROR, "Stack Auth API error: 403 - INSUFFICIENT_ACCESS_TYPE"),
        ),
        (
            "list",
            Reply(200, {"items": [{"id": "u"}], "pagination": {"next_cursor": "c"}}),
            {"items": [{"id": "u"}], "pagination": {"next_cursor": "c"}},
            None,
        ),
        (
            "list",
            Reply(500, "x"),
            {"items": [], "pagination": {}},
            (logging.ERROR, "Stack Auth API error: 500 - no error code"),
        ),
        ("create", Reply(201, {"id": "n"}), {"id": "n"}, None),
        (
            "create",
            Reply(409, {"code": "USER_EMAIL_ALREADY_EXISTS"}),
            None,
            (logging.ERROR, "Stack Auth API error: 409 - USER_EMAIL_ALREADY_EXISTS"),
        ),
        (
            "update",
            Reply(404, "x"),
            None,
            (logging.ERROR, "Stack Auth API error: 404 - no error code"),
        ),
        ("delete", Reply(204), True, None),
        (
            "delete",
            Reply(404, "x"),
            False,
            (logging.ERROR, "Stack Auth API error: 404 - no error code"),
        ),
        ("teams", Reply(200, {"items": []}), [], None),
        (
            "teams",
            Reply(403, "admin only"),
            [],
            (logging.ERROR, "Stack Auth API error: 403 - no error code"),
        ),
        ("team", Reply(404, "x"), None, (logging.WARNING, "Team not found: t1")),
        ("team", Reply(200, {"id": "t1", "items": [1]}), {"id": "t1", "items": [1]}, None),
        (
            "team",
            Reply(500, "x"),
            None,
            (logging.ERROR, "Stack Auth API error: 500 - no error code"),
        ),
        ("members", Reply(200, {}), [], None),
        ("grant", Reply(201), True, None),
        ("grant", Reply(200), True, None),
        (
            "grant",
            Reply(204),
            False,
            (logging.ERROR, "Stack Auth add permission failed: 204 - no error code"),
        ),
        ("revoke", Reply(204), True, None),
        (
            "revoke",
            Reply(201, "x"),
            False,
            (logging.ERROR, "Stack Auth remove permission failed: 201 - no error code"),
        ),
    ],
)
async def test_endpoint_statuses(
    name: str,
    reply: Reply,
    result: Any,
    log: tuple[int, str] | None,
    config: StackAuthConfig,
    stack: StandInServer,
    caplog: pytest.LogCaptureFixture,
) -> None:
    client = StackAuthClient(config)
    stack.script(*_PATHS[name], reply)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert await _call(client, name) == result
    assert _records(caplog) == ([log] if log else [])
    assert "echoed" not in caplog.text
    assert len(stack.log) == 1
    await client.close()


async def test_request_bodies_and_access(config: StackAuthConfig, stack: StandInServer) -> None:
    client = StackAuthClient(config)
    await client.add_team_member_permission(team_id="t1", user_id="u1", permission_id="$admin")
    await client.remove_team_member_permission(team_id="t1", user_id="u1", permission_id="$admin")
    await client.update_user("u1", {"displayName": "x"})
    await client.list_teams()
    await client.get_current_user("user-token")
    grant, revoke, update, teams, me = stack.log
    assert list(json.loads(grant.body)) == ["team_id", "user_id", "permission_id"]
    assert grant.json() == {"team_id": "t1", "user_id": "u1", "permission_id": "$admin"}
    assert revoke.body == b"" and revoke.raw_path.endswith(
        "?team_id=t1&user_id=u1&permission_id=%24admin"
    )
    assert update.json() == {"displayName": "x"}
    assert grant.headers["x-stack-secret-server-key"] == SERVER_KEY
    assert teams.headers["x-stack-access-type"] == "admin"
    assert teams.headers["x-stack-super-secret-admin-key"] == ADMIN_KEY
    assert me.headers["x-stack-access-token"] == "user-token"
    assert me.headers["x-stack-publishable-client-key"] == CLIENT_KEY
    assert me.headers["x-stack-project-id"] == PROJECT_ID
    assert "x-stack-secret-server-key" not in me.headers
    await client.close()


async def test_success_with_a_body_that_is_not_json(
    config: StackAuthConfig, stack: StandInServer
) -> None:
    stack.script("GET", "/api/v1/users/u1", Reply(200, "<html>proxy page</html>"))
    client = StackAuthClient(config)
    with pytest.raises(json.JSONDecodeError):
        await client.get_user_by_id("u1")
    await client.close()


# -- outages: the endpoints the provider uses tell them from a "no" -----------------------------

_CREATE = {"primaryEmail": "a@example.com"}
TOKEN = "user-token-9f2c"

# name: (call, method, path, the message of its outage; None for create_user_or_raise, whose
# message says what failed).
RAISING: dict[str, tuple[Any, str, str, str | None]] = {
    "current user": (
        lambda c: c.find_current_user(TOKEN),
        "GET",
        "/api/v1/users/me",
        "Stack Auth could not be asked to check the access token",
    ),
    "team permissions": (
        lambda c: c.find_user_team_permissions(TOKEN),
        "GET",
        "/api/v1/team-permissions",
        "Stack Auth could not be asked for the user's team permissions",
    ),
    "user": (
        lambda c: c.find_user_by_id("u1"),
        "GET",
        "/api/v1/users/u1",
        "Stack Auth could not be asked for the user",
    ),
    "users": (
        lambda c: c.find_users(email="a@example.com", limit=1),
        "GET",
        "/api/v1/users",
        "Stack Auth could not be asked for the users",
    ),
    "create": (lambda c: c.create_user_or_raise(_CREATE), "POST", "/api/v1/users", None),
    "update": (
        lambda c: c.change_user("u1", {"displayName": "x"}),
        "PATCH",
        "/api/v1/users/u1",
        "Stack Auth could not be asked to update the user",
    ),
    "delete": (
        lambda c: c.remove_user("u1"),
        "DELETE",
        "/api/v1/users/u1",
        "Stack Auth could not be asked to delete the user",
    ),
    "teams": (
        lambda c: c.find_teams(),
        "GET",
        "/api/v1/teams",
        "Stack Auth could not be asked for the teams",
    ),
    "team": (
        lambda c: c.find_team("t1"),
        "GET",
        "/api/v1/teams/t1",
        "Stack Auth could not be asked for the team",
    ),
    "members": (
        lambda c: c.find_team_members("t1"),
        "GET",
        "/api/v1/teams/t1/users",
        "Stack Auth could not be asked for the team's members",
    ),
    "grant": (
        lambda c: c.grant_team_member_permission(
            team_id="t1", user_id="u1", permission_id="$admin"
        ),
        "POST",
        "/api/v1/team-member-permissions",
        "Stack Auth could not be asked to grant the team permission",
    ),
    "revoke": (
        lambda c: c.revoke_team_member_permission(
            team_id="t1", user_id="u1", permission_id="$admin"
        ),
        "DELETE",
        "/api/v1/team-member-permissions",
        "Stack Auth could not be asked to revoke the team permission",
    ),
}
_TOKEN_CHECKS = {"current user", "team permissions"}
# Endpoints that read no body from a success answer.
_BODILESS = {"delete", "grant", "revoke"}
# Each waits for the client's timeout: tried on a read and on a POST only.
_TIMED = {"current user", "grant"}


def _outage_cases() -> list[tuple[str, str]]:
    cases = []
    for name in RAISING:
        for outage in ("500", "503", "429", "teapot", "dropped", "closed port"):
            cases.append((name, outage))
        if name not in _TOKEN_CHECKS:  # to a token check, 401 refuses the token
            cases.append((name, "key refused"))
        if name not in _BODILESS:
            cases += [(name, "not json"), (name, "no object")]
        if name in _TIMED:
            cases.append((name, "timeout"))
    return cases


def _attempts(method: str, outage: str) -> int:
    """Requests one call makes: a 502-504 or a transport failure is tried again (four attempts
    in all), except for a POST that may have arrived, which is sent once, and a request that
    timed out, which took the whole deadline."""
    if outage in ("503", "dropped"):
        return 1 if method == "POST" else 4
    return 1


@pytest.mark.parametrize(("name", "outage"), _outage_cases())
async def test_an_outage_is_raised_never_a_no(
    name: str,
    outage: str,
    config: StackAuthConfig,
    stack: StandInServer,
    sleeps: list[float],
    caplog: pytest.LogCaptureFixture,
) -> None:
    call, method, path, message = RAISING[name]
    changes = break_stackauth(stack, outage, [(method, path)])
    client = StackAuthClient(config.model_copy(update=changes))
    try:
        with (
            caplog.at_level(logging.DEBUG, logger="korva"),
            pytest.raises(ProviderUnavailableError) as raised,
        ):
            await call(client)
    finally:
        await client.close()
    if message is not None:
        assert raised.value.message == message
    else:
        assert raised.value.message.startswith("Stack Auth ")
    # Neither the answer's body nor the request's keys and token reach the error or the log.
    for secret in ("echoed", SERVER_KEY, ADMIN_KEY, TOKEN):
        assert secret not in raised.value.message and secret not in caplog.text
    assert any(r.levelno == logging.ERROR for r in caplog.records)
    if outage == "500":
        assert "500 - INTERNAL_ERROR" in caplog.text
    sent = 0 if outage == "closed port" else _attempts(method, outage)
    assert len(stack.requests(method, path)) == sent == len(stack.log)


@pytest.mark.parametrize(
    ("name", "reply", "answer"),
    [
        ("current user", Reply(401, ECHOED), None),
        ("current user", Reply(403), None),
        ("current user", Reply(400, {"code": "UNPARSABLE_ACCESS_TOKEN"}), None),
        ("current user", Reply(404, {"code": "USER_NOT_FOUND"}), None),
        ("current user", Reply(200, {"id": "u1"}), {"id": "u1"}),
        ("team permissions", Reply(401), []),
        ("team permissions", Reply(200, {"items": [{"id": "$admin"}]}), [{"id": "$admin"}]),
        ("user", Reply(404, {"code": "USER_NOT_FOUND"}), None),
        ("user", Reply(400, {"code": "SCHEMA_ERROR"}), None),
        ("users", Reply(404, {"code": "TEAM_NOT_FOUND"}), {"items": [], "pagination": {}}),
        ("users", Reply(200, {"items": []}), {"items": []}),
        ("update", Reply(404), None),
        ("update", Reply(409, {"code": "USER_EMAIL_ALREADY_EXISTS"}), None),
        ("delete", Reply(404), False),
        ("delete", Reply(204), True),
        ("teams", Reply(200, {}), []),
        ("team", Reply(404), None),
        ("members", Reply(404), []),
        ("grant", Reply(404, {"code": "TEAM_MEMBERSHIP_NOT_FOUND"}), False),
        ("grant", Reply(201), True),
        ("revoke", Reply(404), False),
        ("revoke", Reply(204), True),
    ],
)
async def test_what_stack_auth_judged_keeps_its_answer(
    name: str,
    reply: Reply,
    answer: Any,
    config: StackAuthConfig,
    stack: StandInServer,
    sleeps: list[float],
    caplog: pytest.LogCaptureFixture,
) -> None:
    call, method, path, _ = RAISING[name]
    stack.script(method, path, reply)
    client = StackAuthClient(config)
    with caplog.at_level(logging.DEBUG, logger="korva"):
        assert await call(client) == answer
    await client.close()
    assert len(stack.log) == 1 and sleeps == []
    assert "echoed" not in caplog.text


@pytest.mark.parametrize("token", ["", "tok\u00e9", "tok\u20ac", "tok\r\nX-Injected: 1", "a b"])
async def test_a_token_that_cannot_be_sent_is_refused_unasked(
    token: str, config: StackAuthConfig, stack: StandInServer
) -> None:
    client = StackAuthClient(config)
    assert await client.find_current_user(token) is None
    assert await client.get_current_user(token) is None
    assert await client.find_user_team_permissions(token) == []
    await client.close()
    assert stack.log == []


# -- health -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("reply", "healthy"),
    [
        (None, True),
        (Reply(401), True),
        (Reply(404), True),
        (Reply(500), False),
        (Reply(503), False),
    ],
)
async def test_health_check(
    reply: Reply | None,
    healthy: bool,
    config: StackAuthConfig,
    stack: StandInServer,
    caplog: pytest.LogCaptureFixture,
    sleeps: list[float],
) -> None:
    if reply is not None:
        stack.script("GET", "/api/v1", reply)
    client = StackAuthClient(config)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert await client.health_check() is healthy
    assert [r.raw_path for r in stack.log] == ["/api/v1"]
    assert not any(k.startswith("x-stack-") for k in stack.log[0].headers)
    assert _records(caplog) == [] and sleeps == []
    await client.close()


async def test_health_check_gives_up_on_a_slow_or_missing_server(
    config: StackAuthConfig, stack: StandInServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    assert client_module._HEALTH_CHECK_TIMEOUT == 5.0
    # Shortened so the test does not wait 5 seconds; the configured 30 s must not apply.
    monkeypatch.setattr(client_module, "_HEALTH_CHECK_TIMEOUT", 0.2)
    stack.script("GET", "/api/v1", Reply(200, delay=1.0))
    client = StackAuthClient(config)
    assert config.timeout == 30
    assert await client.health_check() is False
    await client.close()

    down = StackAuthConfig(
        base_url=f"http://127.0.0.1:{_free_port()}", project_id="p", publishable_client_key="k"
    )
    client = StackAuthClient(down)
    assert await client.health_check() is False
    await client.close()
