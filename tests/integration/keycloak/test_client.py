"""KeycloakClient over real HTTP against the stand-in: requests as sent, answers as mapped,
failures logged and answered with neutral values."""

from __future__ import annotations

import base64

import httpx
import pytest
from support.keycloak_standin import (
    ADMIN_PASSWORD,
    ADMIN_TOKEN,
    CLIENT_ID,
    CLIENT_SECRET,
    OUTAGE_TIMEOUT,
    OUTAGES,
    StandInKeycloak,
    break_keycloak,
)
from support.waiting import until

from korva.core.exceptions import ProviderUnavailableError
from korva.providers.keycloak import client as client_module
from korva.providers.keycloak.client import KeycloakClient
from korva.providers.keycloak.config import KeycloakConfig

LOGGER = "korva.providers.keycloak.client"
INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"
USERINFO = "/realms/korva-test/protocol/openid-connect/userinfo"
MASTER_TOKEN = "/realms/master/protocol/openid-connect/token"
DISCOVERY = "/realms/korva-test/.well-known/openid-configuration"
ADMIN = "/admin/realms/korva-test"


def logged(caplog) -> list[tuple[str, str]]:
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def with_config(config: KeycloakConfig, **changes) -> KeycloakClient:
    return KeycloakClient(config.model_copy(update=changes))


# --- introspection, userinfo, admin token -------------------------------------------------


@pytest.mark.parametrize("secret", [CLIENT_SECRET, None, ""])
async def test_introspection_authenticates_by_basic_or_form(
    kc: StandInKeycloak, config: KeycloakConfig, secret: str | None
) -> None:
    kc.tokens["tok-1"] = {"sub": "u1", "email": "a@example.com"}
    client = with_config(config, client_secret=secret)
    assert await client.introspect_token("tok-1") == {
        "active": True,
        "sub": "u1",
        "email": "a@example.com",
    }
    [request] = kc.requests()
    assert (request.method, request.path) == ("POST", INTROSPECT)
    assert request.headers["content-type"] == "application/x-www-form-urlencoded"
    if secret:
        expected = base64.b64encode(f"{CLIENT_ID}:{CLIENT_SECRET}".encode()).decode()
        assert request.headers["authorization"] == f"Basic {expected}"
        assert list(request.form()) == ["token", "token_type_hint"]
    else:
        assert "authorization" not in request.headers
        assert request.form() == {
            "token": "tok-1",
            "token_type_hint": "access_token",
            "client_id": CLIENT_ID,
        }


async def test_introspection_failures(
    kc: StandInKeycloak,
    client: KeycloakClient,
    config: KeycloakConfig,
    closed_port_url: str,
    caplog,
) -> None:
    token = "secret-access-token"
    assert await client.introspect_token(token) is None
    # An error answer is logged by its code: its description or body may echo what was sent.
    echo = {"error": "invalid_client", "error_description": f"rejected {token}"}
    kc.script("POST", INTROSPECT, 401, echo)
    assert await client.introspect_token(token) is None
    kc.script("POST", INTROSPECT, 500, text=f"boom {token}")
    assert await client.introspect_token(token) is None
    assert await with_config(config, server_url=closed_port_url).introspect_token(token) is None
    records = logged(caplog)
    assert records[:3] == [
        ("WARNING", "Token is not active"),
        ("ERROR", "Token introspection failed: 401 - invalid_client"),
        ("ERROR", "Token introspection failed: 500 - no error code"),
    ]
    assert records[3][0] == "ERROR" and records[3][1].startswith("Keycloak request failed: ")
    assert token not in caplog.text and CLIENT_SECRET not in caplog.text
    kc.script("POST", INTROSPECT, 200, text="not json")
    with pytest.raises(ValueError):
        await client.introspect_token(token)


async def test_userinfo(kc: StandInKeycloak, client: KeycloakClient, caplog) -> None:
    kc.tokens["tok-1"] = {"sub": "u1"}
    assert await client.get_userinfo("tok-1") == {"sub": "u1"}
    [request] = kc.requests()
    assert (request.method, request.path) == ("GET", USERINFO)
    assert request.headers["authorization"] == "Bearer tok-1"
    assert "content-type" not in request.headers
    assert await client.get_userinfo("nope") is None
    kc.script("GET", USERINFO, 503, text="down")
    assert await client.get_userinfo("tok-1") is None
    assert logged(caplog) == [
        ("WARNING", "Token validation failed: 401"),
        ("ERROR", "Keycloak userinfo error: 503 - no error code"),
    ]


async def test_admin_token_request_and_its_failures(
    kc: StandInKeycloak, client: KeycloakClient, config: KeycloakConfig, caplog
) -> None:
    assert await client._get_admin_token() == ADMIN_TOKEN
    [request] = kc.requests()
    assert (request.method, request.path) == ("POST", MASTER_TOKEN)
    assert "authorization" not in request.headers
    assert request.form() == {
        "grant_type": "password",
        "client_id": "admin-cli",
        "username": "admin",
        "password": ADMIN_PASSWORD,
    }
    kc.log.clear()
    for missing in ({"admin_username": None}, {"admin_password": ""}):
        no_creds = with_config(config, **missing)
        assert await no_creds.get_user_by_id("u1") is None
        assert await no_creds.list_users() == []
        assert await no_creds.assign_realm_role("u1", []) is False
        assert await no_creds.list_clients() == []
    assert kc.requests() == []
    assert {m for _, m in logged(caplog)} == {"Admin credentials not configured"}

    caplog.clear()
    wrong = with_config(config, admin_password="wrong")
    assert await wrong.get_user_roles("u1") == []
    assert kc.admin_requests() == []
    assert logged(caplog) == [("ERROR", "Failed to get admin token: 401 - invalid_grant")]
    assert ADMIN_PASSWORD not in caplog.text and "wrong" not in caplog.text

    # A 200 that holds no token (a proxy's page, another body) is a failed token request.
    for answer in ({"text": "<html>sign in</html>"}, {"json_body": {"token_type": "bearer"}}):
        caplog.clear()
        kc.script("POST", MASTER_TOKEN, 200, **answer, times=2)
        assert await with_config(config).get_user_by_id("u1") is None
        with pytest.raises(ProviderUnavailableError):
            await with_config(config).find_user_by_id("u1")
        assert kc.admin_requests() == []
        assert ("ERROR", "Failed to get admin token: the answer holds no access token") in (
            logged(caplog)
        )


# --- users --------------------------------------------------------------------------------


async def test_user_reads(kc: StandInKeycloak, client: KeycloakClient, caplog) -> None:
    kc.users["u1"] = {"id": "u1", "email": "a@example.com"}
    kc.users["u2"] = {"id": "u2", "email": "b@example.com"}
    assert await client.get_user_by_id("u1") == kc.users["u1"]
    assert await client.get_user_by_id("nobody") is None
    kc.script("GET", f"{ADMIN}/users/u1", 403, text="forbidden")
    assert await client.get_user_by_id("u1") is None
    assert await client.get_user_by_email("b@example.com") == kc.users["u2"]
    assert await client.get_user_by_email("none@example.com") is None
    assert await client.list_users() == [kc.users["u1"], kc.users["u2"]]
    assert await client.list_users(offset=1, limit=50) == [kc.users["u2"]]
    kc.script("GET", f"{ADMIN}/users", 500, text="err")
    assert await client.list_users() == []
    assert logged(caplog) == [
        ("WARNING", "User not found: nobody"),
        ("ERROR", "Keycloak API error: 403 - no error code"),
        ("ERROR", "Keycloak API error: 500 - no error code"),
    ]
    paths = [r.path for r in kc.admin_requests()]
    assert paths == [
        f"{ADMIN}/users/u1",
        f"{ADMIN}/users/nobody",
        f"{ADMIN}/users/u1",
        f"{ADMIN}/users?email=b%40example.com&exact=true",
        f"{ADMIN}/users?email=none%40example.com&exact=true",
        f"{ADMIN}/users?first=0&max=100",
        f"{ADMIN}/users?first=1&max=50",
        f"{ADMIN}/users?first=0&max=100",
    ]
    for request in kc.admin_requests():
        assert request.headers["authorization"] == f"Bearer {ADMIN_TOKEN}"
        assert "content-type" not in request.headers and request.body == b""
    kc.script("GET", f"{ADMIN}/users/u1", 200, text="<html>")
    with pytest.raises(ValueError):
        await client.get_user_by_id("u1")


@pytest.mark.parametrize(
    ("user_id", "sent"),
    [
        ("../clients", "..%2Fclients"),
        ("a/b?c#d", "a%2Fb%3Fc%23d"),
        ("%2e%2e", "%252e%252e"),
        ("ü ser", "%C3%BC%20ser"),
        (".", None),
        ("..", None),
        ("", None),
    ],
)
async def test_caller_identifiers_stay_one_path_segment(
    kc: StandInKeycloak, client: KeycloakClient, user_id: str, sent: str | None
) -> None:
    await client.get_user_by_id(user_id)
    await client.get_user_roles(user_id)
    await client.assign_realm_role(user_id, [{"id": "r", "name": "admin"}])
    await client.remove_realm_role(user_id, [{"id": "r", "name": "admin"}])
    await client.get_realm_role(user_id)
    await client.update_client(user_id, {"enabled": False})
    sessions = await client.find_user_sessions(user_id)
    ended = await client.end_session(user_id)
    logged_out = await client.end_user_sessions(user_id)
    paths = [r.path for r in kc.admin_requests()]
    assert (sessions, ended, logged_out) == ([], False, False)
    if sent is None:
        assert kc.requests() == []  # not even an admin token is fetched
        assert await client.get_user_by_id(user_id) is None
        assert await client.get_user_roles(user_id) == []
        assert await client.assign_realm_role(user_id, []) is False
        assert await client.update_client(user_id, {}) is False
    else:
        assert paths == [
            f"{ADMIN}/users/{sent}",
            f"{ADMIN}/users/{sent}/role-mappings/realm",
            f"{ADMIN}/users/{sent}/role-mappings/realm",
            f"{ADMIN}/users/{sent}/role-mappings/realm",
            f"{ADMIN}/roles/{sent}",
            f"{ADMIN}/clients/{sent}",
            f"{ADMIN}/users/{sent}/sessions",
            f"{ADMIN}/sessions/{sent}",
            f"{ADMIN}/users/{sent}/logout",
        ]


# --- realm roles --------------------------------------------------------------------------


async def test_role_reads_and_changes(kc: StandInKeycloak, client: KeycloakClient, caplog) -> None:
    admin = {"id": "r-admin", "name": "admin"}
    kc.roles["admin"] = admin
    assert await client.get_realm_role("admin") == admin
    assert await client.get_realm_role("ghost") is None
    assert await client.get_user_roles("u1") == []
    assert await client.assign_realm_role("u1", [admin]) is True
    assert await client.get_user_roles("u1") == [admin]
    assert await client.remove_realm_role("u1", [admin]) is True
    assert await client.get_user_roles("u1") == []
    assert logged(caplog) == [("WARNING", "Role not found: ghost")]

    writes = [r for r in kc.admin_requests() if r.method in ("POST", "DELETE")]
    assert [(r.method, r.path) for r in writes] == [
        ("POST", f"{ADMIN}/users/u1/role-mappings/realm"),
        ("DELETE", f"{ADMIN}/users/u1/role-mappings/realm"),
    ]
    for request in writes:
        assert request.headers["content-type"] == "application/json"
        assert request.json() == [admin]
    assert await client.remove_realm_role("u1", []) is True
    assert kc.admin_requests()[-1].body == b"[]"


@pytest.mark.parametrize(
    ("status", "result"),
    [
        (200, True),
        (204, True),
        (201, False),
        (400, False),
        (403, False),
        (404, False),
        (409, False),
    ],
)
async def test_role_change_statuses(
    kc: StandInKeycloak, client: KeycloakClient, caplog, status: int, result: bool
) -> None:
    path = f"{ADMIN}/users/u1/role-mappings/realm"
    kc.script("POST", path, status, {"s": status})
    kc.script("DELETE", path, status, {"s": status})
    assert await client.assign_realm_role("u1", []) is result
    assert await client.remove_realm_role("u1", []) is result
    if not result:
        assert logged(caplog) == [
            ("ERROR", f"Keycloak role assignment failed: {status} - no error code"),
            ("ERROR", f"Keycloak role removal failed: {status} - no error code"),
        ]


async def test_transport_failures_give_neutral_values(
    kc: StandInKeycloak, config: KeycloakConfig, closed_port_url: str, caplog
) -> None:
    # The admin token arrives; the admin request itself times out.
    kc.script("GET", f"{ADMIN}/users/u1/role-mappings/realm", 200, [], delay=1.0)
    assert await with_config(config, timeout=0.2).get_user_roles("u1") == []
    down = with_config(config, server_url=closed_port_url)
    assert await down.get_user_by_id("u1") is None
    assert await down.create_client({"clientId": "x"}) is None
    assert await down.health_check() is False
    failures = [m for _, m in logged(caplog) if m.startswith("Keycloak request failed: ")]
    assert len(failures) == 3  # the health probe logs nothing


# --- the reads a request is judged by -----------------------------------------------------

# find: (its argument, the request it makes, what it raises when Keycloak fails)
FINDS = {
    "find_active_token": (
        "tok",
        ("POST", INTROSPECT),
        "Keycloak could not be asked to introspect the token",
    ),
    "find_user_by_id": (
        "u1",
        ("GET", f"{ADMIN}/users/u1"),
        "Keycloak's Admin interface could not be asked for the user",
    ),
    "find_user_by_email": (
        "a@example.com",
        ("GET", f"{ADMIN}/users"),
        "Keycloak's Admin interface could not be asked for the user",
    ),
    "find_user_roles": (
        "u1",
        ("GET", f"{ADMIN}/users/u1/role-mappings/realm/composite"),
        "Keycloak's Admin interface could not be asked for the user's roles",
    ),
    "find_users": (
        0,
        ("GET", f"{ADMIN}/users"),
        "Keycloak's Admin interface could not be asked for the users",
    ),
    "find_realm_role": (
        "admin",
        ("GET", f"{ADMIN}/roles/admin"),
        "Keycloak's Admin interface could not be asked for the role",
    ),
    "find_clients": (
        "agent:",
        ("GET", f"{ADMIN}/clients"),
        "Keycloak's Admin interface could not be asked for the clients",
    ),
    "find_user_sessions": (
        "u1",
        ("GET", f"{ADMIN}/users/u1/sessions"),
        "Keycloak's Admin interface could not be asked for the user's sessions",
    ),
}
# The plain read of each that has one, which answers a failure with its neutral value.
PLAIN = {
    "find_active_token": ("introspect_token", None),
    "find_user_by_id": ("get_user_by_id", None),
    "find_user_by_email": ("get_user_by_email", None),
    "find_user_roles": ("get_user_roles", []),
    "find_users": ("list_users", []),
    "find_realm_role": ("get_realm_role", None),
    "find_clients": ("list_clients", []),
}
# A 200 whose JSON is not what the read reads.
WRONG_SHAPES = {
    "find_active_token": ["active"],
    "find_user_by_id": ["u1"],
    "find_user_by_email": {"id": "u1"},
    "find_user_roles": ["admin"],
    "find_users": {"id": "u1"},
    "find_realm_role": ["admin"],
    "find_clients": [{"clientId": "agent:bot"}, "agent:other"],
    "find_user_sessions": {"id": "s-1", "userId": "u1"},
}
FAILURES = [
    pytest.param(find, outage, id=f"{find}-{outage}")
    for find in FINDS
    for outage in (*OUTAGES, "403", "wrong shape")
    # The introspection needs no admin token.
    if not (find == "find_active_token" and outage == "admin token")
]


def realm_with_user(kc: StandInKeycloak) -> None:
    kc.add_user("u1", roles=("admin",), email="a@example.com")
    kc.tokens["tok"] = {"sub": "u1"}


@pytest.mark.parametrize(("find", "outage"), FAILURES)
async def test_a_read_keycloak_could_not_answer_raises(
    kc: StandInKeycloak, config: KeycloakConfig, find: str, outage: str
) -> None:
    realm_with_user(kc)
    argument, (method, path), message = FINDS[find]
    if outage == "403":
        kc.script(method, path, 403, {"error": "forbidden"}, times=None)
        changes = {}
    elif outage == "wrong shape":
        kc.script(method, path, 200, WRONG_SHAPES[find], times=None)
        changes = {}
    else:
        changes = break_keycloak(kc, outage, [(method, path)])
    client = with_config(config, **changes)
    with pytest.raises(ProviderUnavailableError) as raised:
        await getattr(client, find)(argument)
    assert raised.value.message == message
    if outage not in ("not json", "wrong shape") and find in PLAIN:
        plain, neutral = PLAIN[find]
        if find == "find_user_roles":
            # The plain read asks for the roles mapped to the user, not the effective ones.
            direct = path.removesuffix("/composite")
            if outage == "403":
                kc.script(method, direct, 403, {"error": "forbidden"}, times=None)
            else:
                break_keycloak(kc, outage, [(method, direct)])
        assert await getattr(client, plain)(argument) == neutral


async def test_what_keycloak_lacks_is_no_failure(
    kc: StandInKeycloak, client: KeycloakClient, config: KeycloakConfig
) -> None:
    realm_with_user(kc)
    assert (await client.find_active_token("tok"))["sub"] == "u1"
    assert await client.find_user_by_id("u1") == kc.users["u1"]
    assert await client.find_user_by_email("a@example.com") == kc.users["u1"]
    assert await client.find_user_roles("u1") == [{"id": "role-admin", "name": "admin"}]

    assert await client.find_active_token("expired") is None
    assert await client.find_user_by_id("nobody") is None
    assert await client.find_user_by_email("none@example.com") is None
    kc.script("GET", f"{ADMIN}/users", 404, {"error": "not found"})
    assert await client.find_user_by_email("a@example.com") is None
    kc.script(
        "GET", f"{ADMIN}/users/nobody/role-mappings/realm/composite", 404, {"error": "not found"}
    )
    assert await client.find_user_roles("nobody") == []
    assert await client.find_users() == [kc.users["u1"]]
    assert await client.find_realm_role("admin") == kc.roles["admin"]
    assert await client.find_realm_role("ghost") is None
    assert await client.find_clients("agent:") == []
    kc.users.clear()
    assert await client.find_users() == []
    for unusable in ("..", ""):
        assert await client.find_user_by_id(unusable) is None
        assert await client.find_user_roles(unusable) == []
        assert await client.find_realm_role(unusable) is None

    # Without admin credentials the realm is not asked.
    kc.log.clear()
    unconfigured = with_config(config, admin_username=None)
    assert await unconfigured.find_user_by_id("u1") is None
    assert await unconfigured.find_user_by_email("a@example.com") is None
    assert await unconfigured.find_user_roles("u1") == []
    assert await unconfigured.find_users() == []
    assert await unconfigured.find_realm_role("admin") is None
    assert await unconfigured.find_clients() == []
    assert await unconfigured.add_client({"clientId": "agent:bot"}) is None
    assert await unconfigured.grant_realm_role("u1", []) is False
    assert kc.requests() == []


# --- user sessions ------------------------------------------------------------------------


async def test_user_sessions_are_listed_and_ended(
    kc: StandInKeycloak, client: KeycloakClient, config: KeycloakConfig
) -> None:
    for user in ("u1", "u2"):
        kc.add_user(user)
    first = kc.sign_in("u1", "tok-1")
    second = kc.sign_in("u1", "tok-2")
    other = kc.sign_in("u2", "tok-3")
    listed = await client.find_user_sessions("u1")
    assert sorted(s["id"] for s in listed) == sorted([first, second])
    assert await client.end_session(first) is True
    assert await client.end_session(first) is False  # gone already: Keycloak answers 404
    assert await client.find_active_token("tok-1") is None
    assert (await client.find_active_token("tok-2"))["sid"] == second
    assert await client.end_user_sessions("u1") is True
    assert await client.find_user_sessions("u1") == []
    assert set(kc.sessions) == {other}
    assert await client.find_user_sessions("ghost") == []
    assert await client.end_user_sessions("ghost") is False
    # The admin token goes with each request, and the writes send no body.
    writes = [r for r in kc.admin_requests() if r.method != "GET"]
    assert [(r.method, r.path) for r in writes] == [
        ("DELETE", f"{ADMIN}/sessions/{first}"),
        ("DELETE", f"{ADMIN}/sessions/{first}"),
        ("POST", f"{ADMIN}/users/u1/logout"),
        ("POST", f"{ADMIN}/users/ghost/logout"),
    ]
    for request in kc.admin_requests():
        assert request.headers["authorization"] == f"Bearer {ADMIN_TOKEN}"
        assert request.body == b"" and "content-type" not in request.headers

    kc.log.clear()
    unconfigured = with_config(config, admin_password=None)
    assert unconfigured.has_admin_credentials() is False
    assert await unconfigured.find_user_sessions("u2") == []
    assert await unconfigured.end_session(other) is False
    assert await unconfigured.end_user_sessions("u2") is False
    assert kc.requests() == [] and set(kc.sessions) == {other}


# --- clients ------------------------------------------------------------------------------


async def test_create_client_follows_its_own_location(
    kc: StandInKeycloak, client: KeycloakClient
) -> None:
    body = {"clientId": "agent:bot", "name": "Bot"}
    created = await client.create_client(body)
    assert created["clientId"] == "agent:bot" and created["id"] in kc.clients
    post, follow = kc.admin_requests()
    assert (post.method, post.path, post.json()) == ("POST", f"{ADMIN}/clients", body)
    assert (follow.method, follow.path) == ("GET", f"{ADMIN}/clients/{created['id']}")
    for request in (post, follow):
        assert request.headers["authorization"] == f"Bearer {ADMIN_TOKEN}"
    assert post.headers["content-type"] == "application/json"


@pytest.mark.parametrize(
    "location",
    [
        "",
        None,
        "{other}{admin}/clients/abc",  # another port
        "https://127.0.0.1:{port}{admin}/clients/abc",  # another scheme
        "{self}{admin}/clients/abc/client-secret",  # more than one segment
        "{self}{admin}/clients/",  # no segment
        "{self}{admin}/clients/..",
        "{self}{admin}/clients/%2E%2E",
        "{self}{admin}/users/abc",
        "{self}/admin/realms/other/clients/abc",
        "{self}{admin}/clients/abc?redirect=x",
        "/relative{admin}/clients/abc",
    ],
)
async def test_create_client_never_sends_the_token_elsewhere(
    kc: StandInKeycloak, elsewhere: StandInKeycloak, client: KeycloakClient, location: str | None
) -> None:
    port = kc.url.rsplit(":", 1)[1]
    headers = (
        {}
        if location is None
        else {"Location": location.format(other=elsewhere.url, self=kc.url, admin=ADMIN, port=port)}
    )
    kc.clients["int-1"] = {"id": "int-1", "clientId": "agent:bot"}
    kc.script("POST", f"{ADMIN}/clients", 201, None, headers=headers)
    assert await client.create_client({"clientId": "agent:bot"}) == kc.clients["int-1"]
    assert elsewhere.log == []
    lookups = [r.path for r in kc.admin_requests() if r.method == "GET"]
    assert lookups == [f"{ADMIN}/clients?clientId=agent%3Abot"]


async def test_create_client_outcomes(kc: StandInKeycloak, client: KeycloakClient, caplog) -> None:
    # follow-up GET not 200: lookup by clientId, nothing logged about the GET
    kc.script("GET", f"{ADMIN}/clients/gone", 404, {})
    kc.script(
        "POST", f"{ADMIN}/clients", 200, None, headers={"Location": f"{kc.url}{ADMIN}/clients/gone"}
    )
    assert await client.create_client({"clientId": "missing"}) is None
    assert logged(caplog) == []
    # conflict, then another refusal
    kc.clients["c1"] = {"id": "c1", "clientId": "dup"}
    assert await client.create_client({"clientId": "dup"}) is None
    kc.script("POST", f"{ADMIN}/clients", 204, None)
    assert await client.create_client({"clientId": "x"}) is None
    kc.script("POST", f"{ADMIN}/clients", 409, {})
    assert await client.create_client({}) is None
    messages = logged(caplog)
    assert ("WARNING", "Client already exists: dup") in messages
    assert ("ERROR", "Keycloak API error: 204 - no error code") in messages
    assert ("WARNING", "Client already exists: None") in messages


async def test_client_lookup_update_and_listing(
    kc: StandInKeycloak, client: KeycloakClient, caplog
) -> None:
    kc.script(
        "GET",
        f"{ADMIN}/clients",
        200,
        [{"clientId": "Agent:Bot"}, {"clientId": "agent:bot", "id": "x"}],
    )
    assert await client.get_client_by_client_id("agent:bot") == {"clientId": "agent:bot", "id": "x"}
    kc.script("GET", f"{ADMIN}/clients", 200, [{"clientId": "agent:bot"}, {"name": "no id"}])
    assert await client.get_client_by_client_id("agent:") is None
    kc.script("GET", f"{ADMIN}/clients", 403, text="no")
    assert await client.get_client_by_client_id("agent:bot") is None
    assert logged(caplog) == [("ERROR", "Keycloak API error: 403 - no error code")]

    kc.clients["int-1"] = {"id": "int-1", "clientId": "agent:bot", "enabled": True}
    assert await client.update_client("int-1", {"enabled": False}) is True
    assert kc.clients["int-1"]["enabled"] is False
    put = kc.admin_requests()[-1]
    assert (put.method, put.path, put.json()) == (
        "PUT",
        f"{ADMIN}/clients/int-1",
        {"enabled": False},
    )
    assert put.headers["content-type"] == "application/json"
    for status in (201, 404):
        kc.script("PUT", f"{ADMIN}/clients/int-1", status, {})
        assert await client.update_client("int-1", {}) is False

    kc.log.clear()
    assert await client.list_clients() == [kc.clients["int-1"]]
    assert await client.list_clients("") == [kc.clients["int-1"]]
    assert await client.list_clients("agent:") == [kc.clients["int-1"]]
    assert [r.path for r in kc.admin_requests()] == [
        f"{ADMIN}/clients?max=1000",
        f"{ADMIN}/clients?max=1000",
        f"{ADMIN}/clients?max=1000&search=agent%3A",
    ]
    kc.script("GET", f"{ADMIN}/clients", 200, text="nope")
    with pytest.raises(ValueError):
        await client.list_clients()


@pytest.mark.parametrize(
    ("method", "status", "hung", "changed"),
    [
        pytest.param("PUT", 204, False, True, id="204"),
        pytest.param("PUT", 404, False, False, id="404"),
        pytest.param("PUT", 500, False, None, id="500"),
        pytest.param("PUT", 403, False, None, id="403"),
        pytest.param("PUT", 204, True, None, id="timeout"),
        pytest.param("POST", 503, False, None, id="admin-token-503"),
    ],
)
async def test_change_client_tells_an_outage_from_a_missing_client(
    kc: StandInKeycloak, config: KeycloakConfig, method, status, hung, changed
) -> None:
    # The short timeout for the hung answer only: the others take the time they need.
    client = with_config(config, timeout=OUTAGE_TIMEOUT) if hung else with_config(config)
    kc.clients["int-1"] = {"id": "int-1", "clientId": "agent:bot", "enabled": True}
    path = MASTER_TOKEN if method == "POST" else f"{ADMIN}/clients/int-1"
    # Every request of the case gets this answer, however many it makes.
    kc.script(method, path, status, {}, times=None)
    if hung:
        kc.hold(method, path)
    try:
        if changed is None:
            with pytest.raises(ProviderUnavailableError):
                await client.change_client("int-1", {"enabled": False})
            # The plain update answers every failure alike.
            assert await client.update_client("int-1", {"enabled": False}) is False
        else:
            assert await client.change_client("int-1", {"enabled": False}) is changed
    finally:
        await client.aclose()
    if hung:
        # The updates the client gave up on reached Keycloak (the timeout was theirs, not the
        # admin token's) before the next case scripts answers that they would take.
        await until(lambda: len(kc.requests("PUT", path)) == 2, "the abandoned updates arrived")


# write: (the call, the request it makes, what it raises when Keycloak fails, its plain form)
WRITES = {
    "add_client": (
        lambda c: c.add_client({"clientId": "agent:bot"}),
        ("POST", f"{ADMIN}/clients"),
        "Keycloak's Admin interface could not be asked to create the client",
        lambda c: c.create_client({"clientId": "agent:bot"}),
    ),
    "grant_realm_role": (
        lambda c: c.grant_realm_role("u1", [{"id": "r", "name": "admin"}]),
        ("POST", f"{ADMIN}/users/u1/role-mappings/realm"),
        "Keycloak's Admin interface could not be asked to change the user's roles",
        lambda c: c.assign_realm_role("u1", [{"id": "r", "name": "admin"}]),
    ),
    "revoke_realm_role": (
        lambda c: c.revoke_realm_role("u1", [{"id": "r", "name": "admin"}]),
        ("DELETE", f"{ADMIN}/users/u1/role-mappings/realm"),
        "Keycloak's Admin interface could not be asked to change the user's roles",
        lambda c: c.remove_realm_role("u1", [{"id": "r", "name": "admin"}]),
    ),
    "end_session": (
        lambda c: c.end_session("s-1"),
        ("DELETE", f"{ADMIN}/sessions/s-1"),
        "Keycloak's Admin interface could not be asked to end the session",
        None,
    ),
    "end_user_sessions": (
        lambda c: c.end_user_sessions("u1"),
        ("POST", f"{ADMIN}/users/u1/logout"),
        "Keycloak's Admin interface could not be asked to end the user's sessions",
        None,
    ),
}


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("outage", ["503", "403", "admin token", "closed port", "timeout"])
async def test_a_write_keycloak_could_not_make_raises(
    kc: StandInKeycloak, config: KeycloakConfig, write: str, outage: str
) -> None:
    kc.add_user("u1")
    call, (method, path), message, plain = WRITES[write]
    if outage == "403":
        kc.script(method, path, 403, {"error": "forbidden"}, times=None)
        changes = {}
    else:
        changes = break_keycloak(kc, outage, [(method, path)])
    client = with_config(config, **changes)
    with pytest.raises(ProviderUnavailableError) as raised:
        await call(client)
    assert raised.value.message == message
    # The plain form, where there is one, answers every failure alike.
    if plain is not None:
        assert await plain(client) in (None, False)


@pytest.mark.parametrize(
    ("write", "status", "answer"),
    [
        pytest.param("add_client", 409, None, id="taken client id"),
        pytest.param("grant_realm_role", 404, False, id="grant to a user the realm lacks"),
        pytest.param("revoke_realm_role", 404, False, id="revoke from a user the realm lacks"),
        pytest.param("end_session", 404, False, id="end a session the realm lacks"),
        pytest.param("end_user_sessions", 404, False, id="log out a user the realm lacks"),
    ],
)
async def test_a_write_keycloak_refuses_keeps_its_answer(
    kc: StandInKeycloak, client: KeycloakClient, write: str, status: int, answer
) -> None:
    call, (method, path), _, _ = WRITES[write]
    kc.script(method, path, status, {"error": "refused"})
    assert await call(client) is answer


@pytest.mark.parametrize(
    "read_back",
    [
        pytest.param({"text": "<html>Bad gateway</html>"}, id="not json"),
        pytest.param({"json_body": ["agent:bot"]}, id="no client"),
        # The client is then searched for, which fails too.
        pytest.param({"status": 503, "json_body": {}}, id="503"),
    ],
)
async def test_a_created_client_keycloak_could_not_read_back_raises(
    kc: StandInKeycloak, client: KeycloakClient, read_back: dict
) -> None:
    created = f"{ADMIN}/clients/int-9"
    kc.script("POST", f"{ADMIN}/clients", 201, None, headers={"Location": kc.url + created})
    kc.script("GET", created, **read_back)
    kc.script("GET", f"{ADMIN}/clients", 503, {"error": "unavailable"})
    with pytest.raises(ProviderUnavailableError) as raised:
        await client.add_client({"clientId": "agent:bot"})
    assert raised.value.message.startswith("Keycloak's Admin interface could not be asked")


async def test_health_check(
    kc: StandInKeycloak, client: KeycloakClient, config: KeycloakConfig, monkeypatch, caplog
) -> None:
    assert await client.health_check() is True
    [request] = kc.requests()
    assert (request.method, request.path) == ("GET", DISCOVERY)
    assert "authorization" not in request.headers
    kc.script("GET", DISCOVERY, 200, text="not json either")
    assert await client.health_check() is True
    kc.script("GET", DISCOVERY, 503, {})
    assert await client.health_check() is False
    # the probe's own limit holds whatever the settings' timeout says
    monkeypatch.setattr(client_module, "_HEALTH_CHECK_TIMEOUT", 0.2)
    kc.script("GET", DISCOVERY, 200, {}, delay=1.0)
    assert await with_config(config, timeout=30).health_check() is False
    assert logged(caplog) == []


@pytest.mark.parametrize("verify_ssl", [True, False])
async def test_the_calls_share_one_http_client_with_the_settings(
    kc: StandInKeycloak, config: KeycloakConfig, monkeypatch, verify_ssl: bool
) -> None:
    opened: list[dict] = []
    real_client, real_context = client_module.httpx.AsyncClient, httpx.create_ssl_context
    contexts: list[object] = []

    def recording(**kwargs):
        opened.append(kwargs)
        return real_client(**kwargs)

    def loading(*args, **kwargs):
        contexts.append(real_context(*args, **kwargs))
        return contexts[-1]

    monkeypatch.setattr(httpx, "AsyncClient", recording)
    monkeypatch.setattr(httpx, "create_ssl_context", loading)
    client = with_config(config, timeout=7, verify_ssl=verify_ssl)
    try:
        await client.get_user_by_id("u1")
        await client.introspect_token("tok")
        await client.health_check()
        # The health probe keeps its own limit on the shared client.
        assert opened == [{"timeout": 7, "verify": contexts[0] if verify_ssl else False}]
        assert len(contexts) == (1 if verify_ssl else 0)
    finally:
        await client.aclose()
