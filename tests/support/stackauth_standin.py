"""A stand-in Stack Auth server: exactly the /api/v1 paths the Stack Auth provider uses, over
state that tests set directly. Answers are the raw user and team objects the test stored, so a
test chooses snake_case or camelCase keys; the request log and scripted replies come from
`StandInServer`. The user listing (`GET /users`, with `team_id=` a team's users) pages by cursor
(`limit`, `cursor`, `pagination.next_cursor`), and the team listing (`GET /teams`) answers the
teams of one user with `user_id=`, unpaged. With `fresh_cursors` set, that many pages of any
listing each hand out a cursor never handed out before, whatever cursor was asked for: a listing
that never ends, for a client that follows every cursor up to that many pages."""

from __future__ import annotations

import itertools
import re
import socket
import threading
from collections.abc import Sequence
from dataclasses import dataclass, field, replace
from typing import Any
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

from support.standin_http import LoggedRequest, Reply, StandInServer

PROJECT_ID = "proj-1"
CLIENT_KEY = "pck_public"
SERVER_KEY = "ssk_server_secret"
ADMIN_KEY = "sak_admin_secret"


# A timeout's test waits this long for each answer that never comes; a second leaves a loaded
# machine room for the good answers of the same case (the client's timeout bounds them too).
OUTAGE_TIMEOUT = 1

# What an error answer echoes of the request, as a proxy's page or a server's schema error may:
# it must reach no log line and no error message.
ECHOED = "echoed ssk_server_secret tok-echoed"


def _error(status: int, code: str, message: str) -> Reply:
    return Reply(status, {"code": code, "error": message})


def closed_port_url() -> str:
    """An address on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


# How Stack Auth fails a request, by name: the reply to every attempt. "timeout" and "closed port"
# also need settings of the client's configuration (`break_stackauth` gives them).
OUTAGES: dict[str, Reply] = {
    "500": Reply(500, {"code": "INTERNAL_ERROR", "error": ECHOED}),
    "503": Reply(503, f"<html>Service Unavailable: {ECHOED}</html>"),
    "429": Reply(429, {"code": "RATE_LIMITED", "error": ECHOED}, headers={"Retry-After": "1"}),
    "key refused": _error(401, "INVALID_SECRET_SERVER_KEY", ECHOED),
    "teapot": Reply(418, ECHOED),
    "dropped": Reply(drop=True),
    "timeout": Reply(hang=True),
    "not json": Reply(200, f"<html>{ECHOED}</html>"),
    "no object": Reply(200, ["not", "an", "object"]),
}


def break_stackauth(server: StandInServer, outage: str, paths: Sequence[tuple[str, str]]) -> dict:
    """Fail every request to each (method, path) of `paths` the way `outage` names, until reset
    ("closed port": every request); the changes the client's configuration needs for it (its
    base URL, or its timeout)."""
    if outage == "closed port":
        return {"base_url": closed_port_url()}
    for method, path in paths:
        server.script(method, path, OUTAGES[outage], always=True)
    # The configuration's type asks for whole seconds; OUTAGE_TIMEOUT is one.
    return {"timeout": OUTAGE_TIMEOUT} if outage == "timeout" else {}


@dataclass
class StackAuthState:
    users: dict[str, dict[str, Any]] = field(default_factory=dict)
    tokens: dict[str, str] = field(default_factory=dict)  # access token -> user id
    teams: dict[str, dict[str, Any]] = field(default_factory=dict)
    members: dict[str, list[str]] = field(default_factory=dict)  # team id -> user ids
    # {"id": permission id, "team_id": ..., "user_id": ...}
    team_permissions: list[dict[str, Any]] = field(default_factory=list)
    # Pages of listings still to answer with a fresh cursor (each page the first one again).
    fresh_cursors: int = 0
    lock: threading.Lock = field(default_factory=threading.Lock)
    _ids: itertools.count = field(default_factory=lambda: itertools.count(1))

    def reset(self) -> None:
        with self.lock:
            self.users.clear()
            self.tokens.clear()
            self.teams.clear()
            self.members.clear()
            self.team_permissions.clear()
            self.fresh_cursors = 0

    def add_user(self, user: dict[str, Any], token: str | None = None) -> dict[str, Any]:
        with self.lock:
            self.users[user["id"]] = user
            if token:
                self.tokens[token] = user["id"]
        return user

    def add_team(self, team: dict[str, Any], member_ids: Sequence[str] = ()) -> dict[str, Any]:
        with self.lock:
            self.teams[team["id"]] = team
            self.members[team["id"]] = list(member_ids)
        return team


def _email_of(user: dict[str, Any]) -> Any:
    return user.get("primary_email", user.get("primaryEmail"))


def _cursor_page(items: list[dict[str, Any]], query: dict[str, list[str]]) -> Reply:
    """The page of `items` that `limit` and `cursor` ask for, as Stack Auth pages its user
    listing: the cursor of the next page is `pagination.next_cursor`, null on the last one."""
    limit = int(query.get("limit", ["100"])[0])
    start = 0
    if "cursor" in query:
        ids = [item["id"] for item in items]
        if query["cursor"][0] not in ids:
            return _error(400, "SCHEMA_ERROR", "cursor names no item")
        start = ids.index(query["cursor"][0])
    page, rest = items[start : start + limit], items[start + limit :]
    pagination = {"next_cursor": rest[0]["id"] if rest else None}
    return Reply(200, {"items": page, "is_paginated": True, "pagination": pagination})


class StackAuthStandIn:
    """Request handler: checks the project and key headers of each access type, then serves."""

    def __init__(self, state: StackAuthState) -> None:
        self.state = state

    def _access(self, req: LoggedRequest) -> str | Reply:
        h = req.headers
        kind = h.get("x-stack-access-type")
        if h.get("x-stack-project-id") != PROJECT_ID:
            return _error(401, "PROJECT_NOT_FOUND", "unknown project")
        if kind == "client" and h.get("x-stack-publishable-client-key") == CLIENT_KEY:
            return "client"
        if kind == "server" and h.get("x-stack-secret-server-key") == SERVER_KEY:
            return "server"
        if kind == "admin" and h.get("x-stack-super-secret-admin-key") == ADMIN_KEY:
            return "admin"
        return _error(401, "INVALID_ACCESS", "missing or wrong key for the access type")

    def __call__(self, req: LoggedRequest) -> Reply:
        if req.path == "/api/v1" and req.method == "GET":
            return Reply(200, "Welcome to the Stack Auth API!")
        access = self._access(req)
        if isinstance(access, Reply):
            return access
        st = self.state
        with st.lock:
            if not st.fresh_cursors:
                return self._route(req, access, st)
            parts = urlsplit(req.raw_path)
            query = [(k, v) for k, v in parse_qsl(parts.query) if k != "cursor"]
            first = replace(req, raw_path=urlunsplit(parts._replace(query=urlencode(query))))
            reply = self._route(first, access, st)
            if reply.status != 200 or not isinstance(reply.body, dict) or "items" not in reply.body:
                return reply
            st.fresh_cursors -= 1
            cursor = f"cursor-{next(st._ids)}"
            return Reply(200, {**reply.body, "pagination": {"next_cursor": cursor}})

    def _route(self, req: LoggedRequest, access: str, st: StackAuthState) -> Reply:
        path, method = req.path, req.method
        if access == "client":
            user_id = st.tokens.get(req.headers.get("x-stack-access-token", ""))
            if user_id is None or user_id not in st.users:
                return _error(401, "UNPARSABLE_ACCESS_TOKEN", "access token invalid")
            if path == "/api/v1/users/me" and method == "GET":
                return Reply(200, st.users[user_id])
            if path == "/api/v1/team-permissions" and method == "GET":
                if req.query.get("user_id") != ["me"]:
                    return _error(400, "SCHEMA_ERROR", "user_id=me expected")
                items = [p for p in st.team_permissions if p.get("user_id") == user_id]
                return Reply(200, {"items": items, "is_paginated": False})
            return _error(404, "NOT_FOUND", "no such client route")

        if path == "/api/v1/users" and method == "GET" and access == "server":
            q = req.query
            items = list(st.users.values())
            if "team_id" in q:
                ids = st.members.get(q["team_id"][0], [])
                items = [u for u in items if u["id"] in ids]
            if "email" in q:
                items = [u for u in items if _email_of(u) == q["email"][0]]
            return _cursor_page(items, q)
        if path == "/api/v1/users" and method == "POST" and access == "server":
            body = req.json()
            email = body.get("primaryEmail")
            if email and any(_email_of(u) == email for u in st.users.values()):
                return _error(409, "USER_EMAIL_ALREADY_EXISTS", "email taken")
            uid = f"user-{next(st._ids)}"
            user = {
                "id": uid,
                "primary_email": email,
                "display_name": body.get("displayName"),
                "primary_email_verified": body.get("primaryEmailVerified", False),
                "has_password": False,
                "signed_up_at_millis": 1_700_000_000_123,
                "selected_team_id": None,
                "selected_team": None,
            }
            st.users[uid] = user
            return Reply(201, user)
        if m := re.fullmatch(r"/api/v1/users/([^/]+)", path):
            uid = m.group(1)
            if access != "server":
                return _error(401, "INVALID_ACCESS", "server access required")
            user = st.users.get(uid)
            if user is None:
                return _error(404, "USER_NOT_FOUND", "user not found")
            if method == "GET":
                return Reply(200, user)
            if method == "PATCH":
                body = req.json()
                for key, snake in (
                    ("primaryEmail", "primary_email"),
                    ("displayName", "display_name"),
                    ("primaryEmailVerified", "primary_email_verified"),
                ):
                    if key in body:
                        user[snake] = body[key]
                return Reply(200, user)
            if method == "DELETE":
                del st.users[uid]
                return Reply(200, {"success": True})
        if path == "/api/v1/teams" and method == "GET":
            # The teams of one user (`user_id=`) to a server, every team of the project to an
            # admin; one page, whole.
            user_ids = req.query.get("user_id")
            if user_ids is None and access != "admin":
                return _error(401, "INVALID_ACCESS", "admin access required")
            teams = list(st.teams.values())
            if user_ids is not None:
                if user_ids[0] not in st.users:
                    return _error(404, "USER_NOT_FOUND", "user not found")
                teams = [t for t in teams if user_ids[0] in st.members.get(t["id"], [])]
            return Reply(200, {"items": teams, "is_paginated": False})
        if m := re.fullmatch(r"/api/v1/teams/([^/]+)(/users)?", path):
            team = st.teams.get(m.group(1))
            if team is None:
                return _error(404, "TEAM_NOT_FOUND", "team not found")
            if m.group(2):
                ids = st.members.get(team["id"], [])
                return Reply(200, {"items": [st.users[i] for i in ids if i in st.users]})
            return Reply(200, team)
        if path == "/api/v1/team-member-permissions" and access == "server":
            args = req.json() if method == "POST" else {k: v[0] for k, v in req.query.items()}
            grant = {
                "id": args["permission_id"],
                "team_id": args["team_id"],
                "user_id": args["user_id"],
            }
            if args["team_id"] not in st.teams or args["user_id"] not in st.members.get(
                args["team_id"], []
            ):
                return _error(404, "TEAM_MEMBERSHIP_NOT_FOUND", "not a member")
            if method == "POST":
                if grant not in st.team_permissions:
                    st.team_permissions.append(grant)
                return Reply(201, {})
            if method == "DELETE":
                if grant in st.team_permissions:
                    st.team_permissions.remove(grant)
                return Reply(204)
        return _error(404, "NOT_FOUND", f"no route for {method} {path}")
