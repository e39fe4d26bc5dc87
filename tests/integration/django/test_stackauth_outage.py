"""Django views guarded by korva's middleware and permission decorators, and a REST framework
view, over a Stack Auth gateway while Stack Auth fails: a session or a permission Stack Auth
could not check is answered 503 with no challenge, through the WSGI and the ASGI handler; a token
or permission Stack Auth refused keeps its 401 or 403."""

from __future__ import annotations

from collections.abc import Callable

import pytest
from django.test import override_settings
from support.django_outage import answer
from support.stackauth_standin import StackAuthState, break_stackauth
from support.standin_http import Reply, StandInServer

SESSION = [("GET", "/api/v1/users/me"), ("GET", "/api/v1/team-permissions")]
USER_READ = [("GET", "/api/v1/users/reader")]
DJANGO = {"error": "provider_unavailable", "message": "Service temporarily unavailable."}
DRF = {"detail": "Service temporarily unavailable."}
# korva_login_required and require_permission on a plain view; require_permission on a coroutine;
# a REST framework view with KORVAAuthentication and HasPermission.
VIEWS = ["/doc/intro/", "/adoc/intro/", "/api/documents/"]
SERVERS = ["wsgi", "asgi"]
WITHOUT_KORVA_MIDDLEWARE = [
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
]


@pytest.fixture
def stack(stack_auth: tuple[StandInServer, StackAuthState]) -> StandInServer:
    """ "reader" and "member" of team t1, signed in with "tok-reader" and "tok-member". A session's
    permissions come from the team permission listing, which grants neither "doc:read": only
    Stack Auth's read of "reader" does."""
    server, state = stack_auth
    state.add_team({"id": "t1", "display_name": "Docs"}, ["reader", "member"])
    for user_id, permissions in (("reader", [{"id": "doc:read"}]), ("member", [])):
        state.add_user(
            {
                "id": user_id,
                "primary_email": f"{user_id}@example.com",
                "selected_team_id": "t1",
                "selected_team": {"id": "t1", "permissions": permissions},
            },
            token=f"tok-{user_id}",
        )
        state.team_permissions.append({"id": "$member", "team_id": "t1", "user_id": user_id})
    return server


@pytest.fixture
def sleeps(monkeypatch: pytest.MonkeyPatch) -> None:
    """The client's back-off waits are not slept."""
    from korva.providers.stackauth import client as client_module

    async def skip(_seconds: float) -> None:
        return None

    monkeypatch.setattr(client_module, "_sleep", skip)


@pytest.fixture
def serve_stackauth(
    stack: StandInServer, sleeps: None, serve_stack_auth: Callable[..., None]
) -> Callable[..., None]:
    """Register a gateway over a StackAuthProvider whose configuration takes the changes given."""
    return serve_stack_auth


def headers(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}", "X-Organization-ID": "t1"}


def assert_outage(response, path: str) -> None:  # noqa: ANN001
    expected = DRF if path.startswith("/api/") else DJANGO
    assert (response.status_code, response.json()) == (503, expected)
    assert "WWW-Authenticate" not in response.headers


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("path", VIEWS)
@pytest.mark.parametrize("outage", ["503", "closed port", "not json"])
def test_a_session_stack_auth_could_not_check_is_an_outage(
    stack: StandInServer, serve_stackauth, outage: str, path: str, server: str
) -> None:
    serve_stackauth(**break_stackauth(stack, outage, SESSION))
    assert_outage(answer(server, path, headers("tok-reader")), path)


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("path", VIEWS)
@pytest.mark.parametrize("outage", ["500", "429", "not json"])
def test_a_permission_stack_auth_could_not_check_is_an_outage(
    stack: StandInServer, serve_stackauth, outage: str, path: str, server: str
) -> None:
    serve_stackauth(**break_stackauth(stack, outage, USER_READ))
    assert_outage(answer(server, path, headers("tok-reader")), path)
    assert stack.requests(*USER_READ[0])


# Each request waits for the client's timeout at every attempt: one path of each server.
@pytest.mark.parametrize(
    ("server", "path", "paths"),
    [("wsgi", "/doc/intro/", SESSION), ("asgi", "/api/documents/", USER_READ)],
)
def test_stack_auth_that_does_not_answer_is_an_outage(
    stack: StandInServer, serve_stackauth, server: str, path: str, paths
) -> None:
    serve_stackauth(**break_stackauth(stack, "timeout", paths))
    assert_outage(answer(server, path, headers("tok-reader")), path)


@pytest.mark.parametrize("outage", ["503", "closed port"])
@override_settings(MIDDLEWARE=WITHOUT_KORVA_MIDDLEWARE)
def test_rest_framework_alone_answers_a_session_it_could_not_check_as_an_outage(
    stack: StandInServer, serve_stackauth, outage: str
) -> None:
    serve_stackauth(**break_stackauth(stack, outage, SESSION))
    assert_outage(answer("wsgi", "/api/documents/", headers("tok-reader")), "/api/documents/")


@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("path", VIEWS)
def test_what_stack_auth_refuses_keeps_its_answer(serve_stackauth, path: str, server: str) -> None:
    serve_stackauth()
    assert answer(server, path, headers("expired")).status_code == 401
    assert answer(server, path, headers("tok-member")).status_code == 403
    allowed = answer(server, path, headers("tok-reader"))
    assert allowed.status_code == 200 and allowed.json()["user"] == "reader"


# A record Stack Auth answered that korva cannot read is Stack Auth's fault too: the token's user,
# or the user the permission check reads.
@pytest.mark.parametrize("server", SERVERS)
@pytest.mark.parametrize("path", VIEWS)
@pytest.mark.parametrize(
    ("read", "record"),
    [
        pytest.param(SESSION[0], {"id": "reader", "selected_team": "t1"}, id="session"),
        pytest.param(USER_READ[0], {"id": "reader", "primary_email": 42}, id="user"),
    ],
)
def test_a_user_korva_cannot_read_is_an_outage(
    stack: StandInServer, serve_stackauth, read: tuple[str, str], record: dict, path, server
) -> None:
    stack.script(*read, Reply(200, record), always=True)
    serve_stackauth()
    assert_outage(answer(server, path, headers("tok-reader")), path)
    assert stack.requests(*read)
