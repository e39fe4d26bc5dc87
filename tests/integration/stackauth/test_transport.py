"""The Stack Auth provider's road to Stack Auth: one kept-alive connection for its calls, closed
with the provider or as its event loop ends, and one deadline of the configured timeout per
request: a server that takes a request and never answers costs one request and no retry before the
outage is raised, and no retry starts whose back-off would end past the deadline. A transport
failure is logged by its kind and host, never its text, which may echo the request's keys."""

from __future__ import annotations

import logging

import pytest
from support.budgets import recorded_budgets
from support.echoes import assert_logged_none_of, header_line_echoing
from support.fastapi_support import assert_outage, bearer, session_and_permission_routes
from support.loop_runs import assert_closes_its_clients, assert_shutdown_waits_for_no_task
from support.stackauth_standin import SERVER_KEY, break_stackauth
from support.standin_http import Reply, StandInServer

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.result import ErrorCode
from korva.providers.stackauth import StackAuthConfig, StackAuthProvider
from korva.providers.stackauth.client import StackAuthClient

SESSION = [("GET", "/api/v1/users/me"), ("GET", "/api/v1/team-permissions")]


@pytest.mark.parametrize("closer", ["provider", "gateway"])
@pytest.mark.usefixtures("people")
async def test_calls_share_one_connection_closed_with_the_provider(
    provider: StackAuthProvider, stack: StandInServer, closer: str
) -> None:
    gateway = IAMGateway.from_fullstack_provider(provider)
    for _ in range(10):
        assert (await gateway.validate_session("tok-member", "t1")).value.id == "member"
        assert (await gateway.get_user("admin", "t1")).value.id == "admin"
    assert len(stack.log) == 30
    assert stack.connections_opened == 1
    await (provider if closer == "provider" else gateway).close()
    assert stack.wait_connections_closed()


@pytest.mark.parametrize(
    ("call", "method", "path"),
    [
        (lambda c: c.find_current_user("tok-member"), *SESSION[0]),
        (lambda c: c.find_user_by_id("member"), "GET", "/api/v1/users/member"),
        (lambda c: c.find_teams(), "GET", "/api/v1/teams"),
    ],
    ids=["token check", "user", "teams"],
)
@pytest.mark.usefixtures("people")
async def test_a_hung_stack_auth_is_asked_once(
    config: StackAuthConfig, stack: StandInServer, sleeps: list[float], call, method, path
) -> None:
    client = StackAuthClient(
        config.model_copy(update=break_stackauth(stack, "timeout", [(method, path)]))
    )
    try:
        with pytest.raises(ProviderUnavailableError):
            await call(client)
    finally:
        await client.close()
    # No retry: the one attempt took the whole deadline.
    assert len(stack.requests(method, path)) == 1 == len(stack.log)
    assert sleeps == []


@pytest.mark.usefixtures("people", "sleeps")
async def test_a_hung_stack_auth_answers_the_session_route_after_one_request(
    config: StackAuthConfig, stack: StandInServer
) -> None:
    provider = StackAuthProvider(
        config.model_copy(update=break_stackauth(stack, "timeout", SESSION))
    )
    gateway = IAMGateway(user_store=provider, session_provider=provider)
    try:
        async with session_and_permission_routes(gateway, "t1", "doc:read") as http:
            assert_outage(await http.get("/me", headers=bearer("tok-member")))
    finally:
        await provider.close()
    assert [r.path for r in stack.log] == ["/api/v1/users/me"]


@pytest.fixture
def clock(monkeypatch: pytest.MonkeyPatch) -> list[float]:
    """The client's clock, which its back-off waits advance instead of sleeping: the waits."""
    from korva.providers.stackauth import client as client_module

    now, waits = [1000.0], []

    async def wait(seconds: float) -> None:
        waits.append(seconds)
        now[0] += seconds

    monkeypatch.setattr(client_module, "_sleep", wait)
    monkeypatch.setattr(client_module, "_now", lambda: now[0])
    return waits


@pytest.mark.parametrize(("timeout", "waits"), [(30, [0.5, 1.0, 2.0]), (2, [0.5, 1.0]), (1, [0.5])])
async def test_no_retry_starts_past_the_deadline(
    config: StackAuthConfig, stack: StandInServer, clock: list[float], timeout: int, waits
) -> None:
    stack.script("GET", "/api/v1/teams", Reply(503), always=True)
    client = StackAuthClient(config.model_copy(update={"timeout": timeout}))
    try:
        with pytest.raises(ProviderUnavailableError):
            await client.find_teams()
    finally:
        await client.close()
    assert clock == waits
    assert len(stack.log) == len(waits) + 1


# The first attempt fails in a way that is tried again, its answer coming FIRST_ANSWER seconds
# after the request on the client's clock; the retry hangs. Its share of the deadline is what the
# first attempt and the back-off left, RETRY seconds, where a retry given a whole timeout of its
# own would get TIMEOUT. The clock moves with the requests, not the machine: a loaded machine
# changes neither share.
TIMEOUT = 30
FIRST_ANSWER = 26.5
BACK_OFF = 0.5
RETRY = TIMEOUT - FIRST_ANSWER - BACK_OFF


@pytest.mark.parametrize("first", [Reply(503), Reply(drop=True)], ids=["503", "dropped"])
@pytest.mark.usefixtures("people")
async def test_a_retry_that_hangs_waits_only_what_remains_of_the_deadline(
    config: StackAuthConfig, stack: StandInServer, monkeypatch: pytest.MonkeyPatch, first: Reply
) -> None:
    from korva.providers.stackauth import client as client_module

    waits: list[float] = []

    async def wait(seconds: float) -> None:
        waits.append(seconds)

    monkeypatch.setattr(client_module, "_sleep", wait)
    monkeypatch.setattr(
        client_module, "_now", lambda: 1000.0 + FIRST_ANSWER * len(stack.log) + sum(waits)
    )
    budgets = recorded_budgets(monkeypatch)
    stack.script(*SESSION[0], first, Reply(hang=True), always=True)
    provider = StackAuthProvider(config.model_copy(update={"timeout": TIMEOUT}))
    gateway = IAMGateway(user_store=provider, session_provider=provider)
    try:
        async with session_and_permission_routes(gateway, "t1", "doc:read") as http:
            response = await http.get("/me", headers=bearer("tok-member"))
    finally:
        await provider.close()
    assert_outage(response)
    assert waits == [BACK_OFF]
    # The failed attempt and the retry that hung; no permission listing, no third attempt.
    assert [r.path for r in stack.log] == [SESSION[0][1]] * 2
    assert budgets == [TIMEOUT, RETRY]


# what is echoed: (the call, its request, the header echoed, the secret it carried)
ECHOES = {
    "the server key": (
        lambda g: g.get_user("member", "t1"),
        ("GET", "/api/v1/users/member"),
        "x-stack-secret-server-key",
        SERVER_KEY,
    ),
    "the user's token": (
        lambda g: g.validate_session("tok-member", "t1"),
        SESSION[0],
        "x-stack-access-token",
        "tok-member",
    ),
}


@pytest.mark.parametrize("echo", list(ECHOES))
@pytest.mark.usefixtures("people")
async def test_an_answer_echoing_the_request_is_an_outage_logged_without_its_secrets(
    provider: StackAuthProvider, stack: StandInServer, sleeps: list[float], echo: str, caplog
) -> None:
    call, (method, path), header, secret = ECHOES[echo]
    stack.script(method, path, Reply(raw=header_line_echoing(header)), always=True)
    gateway = IAMGateway(user_store=provider, session_provider=provider)
    caplog.set_level(logging.DEBUG, logger="korva")
    try:
        answer = (await call(gateway)).error.code
    except ProviderUnavailableError:
        answer = ErrorCode.PROVIDER_UNAVAILABLE  # the session check's: the integrations' 503
    assert answer == ErrorCode.PROVIDER_UNAVAILABLE
    # Each attempt met the echo: retried with a warning, then given up with an error, each
    # naming the failure by its kind and host.
    failure = f"RemoteProtocolError ({stack.url.removeprefix('http://')})"
    logged = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert ("WARNING", f"Retrying request due to error: {failure} (attempt 1/3)") in logged
    assert ("ERROR", f"Stack Auth request failed: {failure}") in logged
    assert len(stack.requests(method, path)) == len(sleeps) + 1 > 1
    assert_logged_none_of(caplog, [secret])


@pytest.mark.usefixtures("people")
def test_a_script_of_many_event_loops_leaves_no_client_unclosed(stack: StandInServer) -> None:
    assert_closes_its_clients("stackauth", stack.url, "tok-member", "t1")
    assert len(stack.requests(*SESSION[0])) == 5


@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "thread of its own"])
@pytest.mark.usefixtures("people")
def test_a_shutdown_that_awaits_the_loops_tasks_waits_for_none_of_korvas(
    stack: StandInServer, in_thread: bool
) -> None:
    assert_shutdown_waits_for_no_task(
        "stackauth", stack.url, "tok-member", "t1", in_thread=in_thread
    )
    assert [(r.method, r.path) for r in stack.log] == SESSION
