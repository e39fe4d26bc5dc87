"""A stand-in Keycloak server on 127.0.0.1 for the Keycloak tests.

It serves only the endpoints the library uses: the master realm's token endpoint, the realm's
introspection, userinfo and discovery endpoints, and the Admin REST paths for users, realm roles,
role mappings (a user's own and effective ones), clients and user sessions. State lives in plain
dictionaries the tests fill (`tokens`, `users`, `roles`, `role_mappings`, `group_roles`, `clients`,
`sessions`); as in Keycloak, a token that names a session (`sid`, or `session_state`) is active
only while that session lives. Offline sessions (`offline_sessions`, begun by
`sign_in(offline=True)`) are ended only by the admin DELETE that names them offline
(`isOffline=true`), as in Keycloak. Admin tokens are granted with `admin_token_lifespan` and
refused once `revoke_admin_tokens` ran; `grants` counts the admin grants and `connections` the TCP
connections accepted. `sign_in_jwt` issues a JWT-shaped token whose claims name its user and
session, as Keycloak's do, and `jwt` makes one up: a token made up to name another's session looks
like one. `script` overrides the answer to one method and path; every request is kept in `log` as
it arrived (method, path as sent, headers, body); a scripted answer may be `raw` bytes made from
the request, as a server or proxy that echoes it in a malformed answer sends. `hold` keeps the
answers to one method and path back until the test lets them go. `break_keycloak` scripts one of
the ways Keycloak fails a read; `break_binding_check` fails the introspection a DPoP binding check
makes after the session check's own.
"""

from __future__ import annotations

import base64
import json
import socket
import threading
import time
import uuid
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import TYPE_CHECKING, Any
from urllib.parse import parse_qs, unquote, urlsplit

from support.waiting import HANG_SECONDS

if TYPE_CHECKING:
    from korva.providers.keycloak.config import KeycloakConfig

ADMIN_USERNAME = "admin"
ADMIN_PASSWORD = "admin-pass"
ADMIN_TOKEN = "admin-token-0123456789"
CLIENT_ID = "korva-backend"
CLIENT_SECRET = "backend-secret"
MASTER_TOKEN_PATH = "/realms/master/protocol/openid-connect/token"

# How Keycloak fails a read: an error status, a failed admin token request, nothing listening, no
# answer within the client's timeout, an answer that is not JSON.
OUTAGES = ("503", "admin token", "closed port", "timeout", "not json")
# The client's timeout for "timeout": the answer comes far later, so a loaded machine still sees
# the timeout first. It bounds the case's good answers too (the admin token, a read before the
# failing write), which a machine with every core busy may take a few hundred milliseconds to
# give: a second leaves them room.
OUTAGE_TIMEOUT = 1.0
_LATE_ANSWER = 5.0


@dataclass
class Recorded:
    method: str
    path: str  # exactly as sent, query included
    headers: dict[str, str]  # lower-case names
    body: bytes

    @property
    def route(self) -> str:
        return self.path.split("?", 1)[0]

    @property
    def query(self) -> dict[str, list[str]]:
        return parse_qs(urlsplit(self.path).query, keep_blank_values=True)

    def form(self) -> dict[str, str]:
        return {k: v[0] for k, v in parse_qs(self.body.decode(), keep_blank_values=True).items()}

    def json(self) -> Any:
        return json.loads(self.body)


@dataclass
class Scripted:
    status: int
    body: bytes
    headers: dict[str, str]
    delay: float
    times: int | None
    # The whole answer, status line included, made from the request; the connection then closes.
    raw: Callable[[Recorded], bytes] | None = None


@dataclass
class StandInKeycloak:
    realm: str = "korva-test"
    log: list[Recorded] = field(default_factory=list)
    tokens: dict[str, dict[str, Any]] = field(default_factory=dict)
    users: dict[str, dict[str, Any]] = field(default_factory=dict)
    roles: dict[str, dict[str, Any]] = field(default_factory=dict)
    role_mappings: dict[str, list[dict[str, Any]]] = field(default_factory=dict)
    # Realm roles a user holds through a group: in its tokens and effective roles, not mapped.
    group_roles: dict[str, list[dict[str, Any]]] = field(default_factory=dict)
    clients: dict[str, dict[str, Any]] = field(default_factory=dict)
    # Keycloak's user sessions by id, as its Admin REST interface lists them.
    sessions: dict[str, dict[str, Any]] = field(default_factory=dict)
    # Offline sessions by id; Keycloak lists them apart from the user's sessions.
    offline_sessions: dict[str, dict[str, Any]] = field(default_factory=dict)
    # The admin token the next grant gives, and its lifetime (`expires_in`) in seconds.
    admin_token: str = ADMIN_TOKEN
    admin_token_lifespan: int = 60
    # TCP connections accepted since the last reset.
    connections: int = 0
    # When set, an introspection that carries a DPoP header is refused with use_dpop_nonce.
    dpop_nonce: str | None = None
    _scripts: dict[tuple[str, str], list[Scripted]] = field(default_factory=dict)
    _holds: dict[tuple[str, str], threading.Event] = field(default_factory=dict)
    _lock: threading.Lock = field(default_factory=threading.Lock)
    _server: ThreadingHTTPServer | None = None

    # --- lifecycle -------------------------------------------------------------------------

    def start(self) -> None:
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args: Any) -> None:
                pass

            def _serve(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                record = Recorded(
                    self.command,
                    self.path,
                    {k.lower(): v for k, v in self.headers.items()},
                    body,
                )
                status, payload, headers, delay, raw = standin._answer(record)
                with standin._lock:
                    held = standin._holds.get((record.method, record.route))
                if held is not None:
                    held.wait(HANG_SECONDS)
                if delay:
                    time.sleep(delay)
                if raw is not None:
                    self.close_connection = True
                    try:
                        self.wfile.write(raw(record))
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    return
                # A 204 has no body: bytes after it would be read as the next answer on a
                # kept-alive connection.
                bodiless = status in (204, 304)
                try:
                    self.send_response(status)
                    for name, value in headers.items():
                        self.send_header(name, value)
                    if not bodiless:
                        self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    if not bodiless:
                        self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            # Room for the connections of many concurrent callers at once (the default is 5).
            request_queue_size = 128

            def get_request(self) -> Any:
                accepted = super().get_request()
                with standin._lock:
                    standin.connections += 1
                return accepted

            def handle_error(self, request: Any, client_address: Any) -> None:
                pass  # a client that hung up on a delayed answer

        self._server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def stop(self) -> None:
        self._release_holds()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()

    @property
    def url(self) -> str:
        assert self._server is not None
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    @property
    def admin_base(self) -> str:
        return f"/admin/realms/{self.realm}"

    def reset_counts(self) -> None:
        """Forget the requests and connections seen so far; the realm stays."""
        with self._lock:
            self.log.clear()
            self.connections = 0

    def reset(self) -> None:
        self._release_holds()
        with self._lock:
            self.log.clear()
            self._scripts.clear()
            self.connections = 0
        self.admin_token = ADMIN_TOKEN
        self.admin_token_lifespan = 60
        for store in (
            self.tokens,
            self.users,
            self.roles,
            self.role_mappings,
            self.group_roles,
            self.clients,
            self.sessions,
            self.offline_sessions,
        ):
            store.clear()
        self.dpop_nonce = None

    # --- realm contents ----------------------------------------------------------------------

    def add_role(self, name: str) -> dict[str, Any]:
        return self.roles.setdefault(name, {"id": f"role-{name}", "name": name})

    def add_user(
        self, user_id: str, org: str | None = "org-1", roles: tuple[str, ...] = (), **fields: Any
    ) -> dict[str, Any]:
        """A realm user in organization `org` (no attribute for None) holding realm `roles`."""
        user = {"id": user_id, "username": user_id, "enabled": True, **fields}
        if org is not None:
            user["attributes"] = {"organization_id": [org]}
        self.users[user_id] = user
        self.role_mappings[user_id] = [self.add_role(name) for name in roles]
        return user

    def sign_in(
        self,
        user_id: str,
        token: str,
        claim: str = "sid",
        *,
        offline: bool = False,
        **claims: Any,
    ) -> str:
        """A new session of `user_id` and an access token `token` issued in it (naming it in
        `claim`); the session's id. An `offline` session is one the token's scope asks
        (`offline_access`) and only Keycloak's offline sessions hold."""
        session_id = str(uuid.uuid4())
        now = int(time.time() * 1000)
        if offline:
            claims.setdefault("scope", "openid offline_access")
        (self.offline_sessions if offline else self.sessions)[session_id] = {
            "id": session_id,
            "userId": user_id,
            "username": user_id,
            "ipAddress": "127.0.0.1",
            "start": now,
            "lastAccess": now,
            "clients": {},
        }
        self.tokens[token] = {"sub": user_id, claim: session_id, **claims}
        return session_id

    def jwt(self, **claims: Any) -> str:
        """A JWT-shaped token holding `claims` (signed by no key korva knows): what a token made
        up by anyone looks like. It is active only once put in `tokens`."""

        def part(value: Any) -> str:
            return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()

        signature = base64.urlsafe_b64encode(uuid.uuid4().bytes).rstrip(b"=").decode()
        return ".".join((part({"alg": "RS256", "typ": "JWT"}), part(claims), signature))

    def sign_in_jwt(self, user_id: str, *, offline: bool = False) -> tuple[str, str]:
        """A new session of `user_id` and a JWT-shaped access token issued in it, naming the
        user and the session as Keycloak's tokens do; (token, session id)."""
        placeholder = f"pending-{uuid.uuid4()}"
        session_id = self.sign_in(user_id, placeholder, offline=offline)
        claims = self.tokens.pop(placeholder)
        token = self.jwt(**claims, session_state=session_id, typ="Bearer")
        self.tokens[token] = claims
        return token, session_id

    def revoke_admin_tokens(self) -> None:
        """Refuse every admin token granted so far (as a restart of Keycloak, or an admin
        sign-out, does); the next grant gives a new one."""
        self.admin_token = f"{ADMIN_TOKEN}-{uuid.uuid4().hex[:8]}"

    @property
    def grants(self) -> int:
        """The admin token grants asked for since the last reset."""
        return len(self.requests("POST", MASTER_TOKEN_PATH))

    # --- scripting and the log -------------------------------------------------------------

    def script(
        self,
        method: str,
        path: str,
        status: int = 200,
        json_body: Any = None,
        *,
        text: str | None = None,
        headers: dict[str, str] | None = None,
        delay: float = 0.0,
        times: int | None = 1,
        raw: Callable[[Recorded], bytes] | None = None,
    ) -> None:
        """Answer the next `times` requests to `method path` (path without query) like this;
        `times=None` keeps the answer until reset. With `raw`, what it makes of the request is
        the whole answer, sent as it is."""
        if text is not None:
            payload, content_type = text.encode(), "text/plain"
        else:
            payload, content_type = json.dumps(json_body).encode(), "application/json"
        answer = Scripted(
            status, payload, {"Content-Type": content_type, **(headers or {})}, delay, times, raw
        )
        with self._lock:
            self._scripts.setdefault((method, path), []).append(answer)

    def hold(self, method: str, path: str) -> threading.Event:
        """Keep every answer to `method path` (path without query) back, each request logged
        as it arrives, until the event returned is set (by the test, or at the next reset)."""
        release = threading.Event()
        with self._lock:
            self._holds[(method, path)] = release
        return release

    def _release_holds(self) -> None:
        with self._lock:
            holds = list(self._holds.values())
            self._holds.clear()
        for release in holds:
            release.set()

    def requests(self, method: str | None = None, route: str | None = None) -> list[Recorded]:
        with self._lock:
            return [
                r
                for r in self.log
                if (method is None or r.method == method) and (route is None or r.route == route)
            ]

    def admin_requests(self) -> list[Recorded]:
        """Requests to the Admin REST interface (not the token endpoint)."""
        return [r for r in self.requests() if r.route.startswith("/admin/")]

    # --- answers ---------------------------------------------------------------------------

    def _answer(
        self, record: Recorded
    ) -> tuple[int, bytes, dict[str, str], float, Callable[[Recorded], bytes] | None]:
        with self._lock:
            self.log.append(record)
            queue = self._scripts.get((record.method, record.route))
            if queue:
                answer = queue[0]
                if answer.times is not None:
                    answer.times -= 1
                    if answer.times <= 0:
                        queue.pop(0)
                return answer.status, answer.body, answer.headers, answer.delay, answer.raw
        status, body, headers = self._default(record)
        payload = b"" if body is None else json.dumps(body).encode()
        return status, payload, {"Content-Type": "application/json", **headers}, 0.0, None

    def _default(self, r: Recorded) -> tuple[int, Any, dict[str, str]]:
        realm = f"/realms/{self.realm}"
        route = r.route
        if r.method == "POST" and route == "/realms/master/protocol/openid-connect/token":
            form = r.form()
            ok = form == {
                "grant_type": "password",
                "client_id": "admin-cli",
                "username": ADMIN_USERNAME,
                "password": ADMIN_PASSWORD,
            }
            if ok:
                return (
                    200,
                    {"access_token": self.admin_token, "expires_in": self.admin_token_lifespan},
                    {},
                )
            return 401, {"error": "invalid_grant"}, {}
        if r.method == "POST" and route == f"{realm}/protocol/openid-connect/token/introspect":
            return self._introspect(r)
        if r.method == "GET" and route == f"{realm}/protocol/openid-connect/userinfo":
            token = r.headers.get("authorization", "").removeprefix("Bearer ")
            claims = self.tokens.get(token)
            if claims is None:
                return 401, {"error": "invalid_token"}, {}
            return 200, {k: v for k, v in claims.items() if k != "active"}, {}
        if r.method == "GET" and route == f"{realm}/.well-known/openid-configuration":
            return 200, {"issuer": f"{self.url}{realm}"}, {}
        if route.startswith(self.admin_base + "/") or route == self.admin_base:
            if r.headers.get("authorization") != f"Bearer {self.admin_token}":
                return 401, {"error": "HTTP 401 Unauthorized"}, {}
            segments = [unquote(s) for s in route[len(self.admin_base) + 1 :].split("/")]
            return self._admin(r, segments)
        return 404, {"error": "not found"}, {}

    def _introspect(self, r: Recorded) -> tuple[int, Any, dict[str, str]]:
        authorization = r.headers.get("authorization", "")
        form = r.form()
        if authorization.startswith("Basic "):
            user, _, password = base64.b64decode(authorization[6:]).decode().partition(":")
            authenticated = (user, password) == (CLIENT_ID, CLIENT_SECRET)
        else:
            authenticated = form.get("client_id") == CLIENT_ID
        if not authenticated:
            return 401, {"error": "invalid_client"}, {}
        if "dpop" in r.headers and self.dpop_nonce is not None:
            return 400, {"error": "use_dpop_nonce"}, {"DPoP-Nonce": self.dpop_nonce}
        claims = self.tokens.get(form.get("token", ""))
        if claims is None or not self._session_live(claims):
            return 200, {"active": False}, {}
        return 200, {"active": True, **claims}, {}

    def _session_live(self, claims: dict[str, Any]) -> bool:
        """Keycloak takes a token for active only while the session it was issued in lives."""
        session_id = claims.get("sid") or claims.get("session_state")
        return (
            session_id is None or session_id in self.sessions or session_id in self.offline_sessions
        )

    def _admin(self, r: Recorded, seg: list[str]) -> tuple[int, Any, dict[str, str]]:
        m, q = r.method, r.query
        if seg == ["users"] and m == "GET":
            users = list(self.users.values())
            if "email" in q:
                users = [u for u in users if u.get("email") == q["email"][0]]
            first, limit = int(q.get("first", ["0"])[0]), int(q.get("max", ["100"])[0])
            return 200, users[first : first + limit], {}
        if len(seg) == 2 and seg[0] == "users" and m == "GET":
            user = self.users.get(seg[1])
            return (200, user, {}) if user else (404, {"error": "User not found"}, {})
        if (
            len(seg) == 5
            and seg[0] == "users"
            and seg[2:] == ["role-mappings", "realm", "composite"]
        ):
            if m == "GET":
                # The roles mapped to the user and those it holds through a group.
                found = self.role_mappings.get(seg[1], []) + self.group_roles.get(seg[1], [])
                return 200, list({role["name"]: role for role in found}.values()), {}
        if len(seg) == 4 and seg[0] == "users" and seg[2:] == ["role-mappings", "realm"]:
            mapped = self.role_mappings.setdefault(seg[1], [])
            if m == "GET":
                return 200, mapped, {}
            names = {role["name"] for role in r.json()}
            if m == "POST":
                mapped.extend(
                    role for role in r.json() if role["name"] not in {x["name"] for x in mapped}
                )
                return 204, None, {}
            if m == "DELETE":
                mapped[:] = [role for role in mapped if role["name"] not in names]
                return 204, None, {}
        if len(seg) == 3 and seg[0] == "users" and seg[2] in ("sessions", "logout"):
            if seg[1] not in self.users:
                return 404, {"error": "User not found"}, {}
            mine = [s for s in self.sessions.values() if s["userId"] == seg[1]]
            if seg[2] == "sessions" and m == "GET":
                return 200, mine, {}
            if seg[2] == "logout" and m == "POST":
                for session in mine:
                    del self.sessions[session["id"]]
                return 204, None, {}
        if len(seg) == 2 and seg[0] == "sessions" and m == "DELETE":
            offline = q.get("isOffline") == ["true"]
            held = self.offline_sessions if offline else self.sessions
            if held.pop(seg[1], None) is None:
                return 404, {"error": "Session not found"}, {}
            return 204, None, {}
        if len(seg) == 2 and seg[0] == "roles" and m == "GET":
            role = self.roles.get(seg[1])
            return (200, role, {}) if role else (404, {"error": "Could not find role"}, {})
        if seg == ["clients"] and m == "GET":
            found = list(self.clients.values())
            if "clientId" in q:
                found = [c for c in found if c.get("clientId") == q["clientId"][0]]
            if "search" in q:
                found = [c for c in found if q["search"][0] in c.get("clientId", "")]
            return 200, found[: int(q.get("max", ["100"])[0])], {}
        if seg == ["clients"] and m == "POST":
            body = r.json()
            if any(c.get("clientId") == body.get("clientId") for c in self.clients.values()):
                return 409, {"errorMessage": "Client already exists"}, {}
            internal = str(uuid.uuid4())
            self.clients[internal] = {"id": internal, "enabled": True, **body}
            return 201, None, {"Location": f"{self.url}{self.admin_base}/clients/{internal}"}
        if len(seg) == 2 and seg[0] == "clients":
            client = self.clients.get(seg[1])
            if client is None:
                return 404, {"error": "Could not find client"}, {}
            if m == "GET":
                return 200, client, {}
            if m == "PUT":
                client.update(r.json())
                return 204, None, {}
        return 404, {"error": "not found"}, {}


@contextmanager
def running_standin() -> Iterator[StandInKeycloak]:
    """A stand-in started for the block and stopped after it."""
    standin = StandInKeycloak()
    standin.start()
    try:
        yield standin
    finally:
        standin.stop()


def standin_config(url: str, realm: str = StandInKeycloak.realm, **changes: Any) -> KeycloakConfig:
    """Settings of a client of the stand-in at `url`: the backend client and the realm's
    administrator, over plain HTTP (no CA bundle to load), with `changes` over them."""
    from korva.providers.keycloak.config import KeycloakConfig

    settings: dict[str, Any] = {
        "server_url": url,
        "realm": realm,
        "client_id": CLIENT_ID,
        "client_secret": CLIENT_SECRET,
        "admin_username": ADMIN_USERNAME,
        "admin_password": ADMIN_PASSWORD,
        "verify_ssl": False,
    }
    return KeycloakConfig(**(settings | changes))


def closed_port_url() -> str:
    """An address on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


def break_keycloak(
    standin: StandInKeycloak, outage: str, paths: list[tuple[str, str]]
) -> dict[str, Any]:
    """Fail every request to each (method, path) of `paths` the way `outage` names (the admin
    token request for "admin token", every request for "closed port"), until reset; the
    settings the client's configuration needs for it (its server or its timeout)."""
    if outage == "closed port":
        return {"server_url": closed_port_url()}
    if outage == "admin token":
        standin.script("POST", MASTER_TOKEN_PATH, 500, {"error": "unknown_error"}, times=None)
        # An admin token kept from an earlier call is refused from now on, and cannot be renewed.
        standin.revoke_admin_tokens()
        return {}
    for method, path in paths:
        if outage == "503":
            standin.script(method, path, 503, {"error": "unavailable"}, times=None)
        elif outage == "timeout":
            standin.script(method, path, 200, [], delay=_LATE_ANSWER, times=None)
        elif outage == "not json":
            standin.script(method, path, 200, text="<html>Bad gateway</html>", times=None)
        else:
            raise ValueError(outage)
    return {"timeout": OUTAGE_TIMEOUT} if outage == "timeout" else {}


def break_binding_check(standin: StandInKeycloak, outage: str, token: str) -> dict[str, Any]:
    """Let the next introspection (a session check's) find `token` as the realm has it, then
    fail every later one the way `outage` names; the settings of the DPoP provider's
    configuration for it (for "closed port" only the DPoP provider is sent nowhere)."""
    if outage == "closed port":
        return {"server_url": closed_port_url()}
    path = f"/realms/{standin.realm}/protocol/openid-connect/token/introspect"
    standin.script("POST", path, 200, {"active": True, **standin.tokens[token]})
    return break_keycloak(standin, outage, [("POST", path)])
