"""Drive the running demo service with httpx, as a client would, printing every request and
the status and body it got back. Secrets in the output (tokens, keys, passwords) are shortened.
"""

from __future__ import annotations

import json
import secrets
from dataclasses import dataclass, field
from typing import Any

import httpx

from korva.client import DPoPClient

_SECRET_FIELDS = ("access_token", "key", "delegation_token", "password")
_SECRET_HEADERS = ("authorization", "x-api-key", "dpop", "x-delegation-token")


def _short(value: str) -> str:
    return value if len(value) <= 16 else f"{value[:12]}...({len(value)} chars)"


def _masked(body: Any) -> Any:
    if isinstance(body, dict):
        return {
            k: ("********" if k == "password" else _short(v))
            if k in _SECRET_FIELDS and isinstance(v, str)
            else _masked(v)
            for k, v in body.items()
        }
    if isinstance(body, list):
        return [_masked(v) for v in body]
    return body


def _header_text(name: str, value: str) -> str:
    if name.lower() not in _SECRET_HEADERS:
        return f"{name}: {value}"
    scheme, _, rest = value.partition(" ")
    if rest and scheme.lower() in ("bearer", "dpop"):
        return f"{name}: {scheme} {_short(rest)}"
    return f"{name}: {_short(value)}"


@dataclass
class Walkthrough:
    client: httpx.Client
    # A second process of the same service (same database), when one runs.
    second_url: str | None = None
    surprises: list[str] = field(default_factory=list)

    def say(self, text: str = "") -> None:
        print(text, flush=True)

    def heading(self, text: str) -> None:
        self.say()
        self.say(text)
        self.say("-" * len(text))

    def call(
        self,
        expect: int,
        method: str,
        path: str,
        *,
        json_body: dict[str, Any] | None = None,
        headers: dict[str, str] | None = None,
        note: str = "",
    ) -> Any:
        """Send one request, print it and its answer, and note an unexpected status."""
        headers = headers or {}
        line = f"{method} {path}"
        if json_body is not None:
            line += " " + json.dumps(_masked(json_body))
        if note:
            self.say("  # " + note)
        self.say("  > " + line)
        for name, value in headers.items():
            self.say("    " + _header_text(name, value))
        response = self.client.request(method, path, json=json_body, headers=headers)
        try:
            body: Any = response.json()
        except ValueError:
            body = response.text
        shown = json.dumps(_masked(body)) if not isinstance(body, str) else body
        mark = "" if response.status_code == expect else f"   <-- expected {expect}"
        self.say(f"  < {response.status_code} {shown}{mark}")
        if response.status_code != expect:
            self.surprises.append(f"{method} {path}: {response.status_code}, expected {expect}")
        return body

    # -- the steps ---------------------------------------------------------------------------

    def run(self) -> bool:
        run_id = secrets.token_hex(3)
        email = f"alice-{run_id}@example.com"
        password = "Correct horse battery staple 7"

        self.heading("1. An unprotected route")
        self.call(200, "GET", "/health")

        self.heading("2. Sign-up and sign-in with a password")
        self.call(
            422,
            "POST",
            "/auth/signup",
            json_body={"email": email, "password": "short"},
            note="a weak password is refused by the password policy",
        )
        self.call(
            201,
            "POST",
            "/auth/signup",
            json_body={"email": email, "password": password, "first_name": "Alice"},
        )
        self.call(
            401,
            "POST",
            "/auth/signin",
            json_body={"email": email, "password": password + "!"},
            note="a wrong password",
        )
        signin = self.call(
            200, "POST", "/auth/signin", json_body={"email": email, "password": password}
        )
        session = {"Authorization": f"Bearer {signin['access_token']}"}

        self.heading("3. A session-protected route and role-gated routes")
        self.call(401, "GET", "/me", note="no session token")
        self.call(200, "GET", "/me", headers=session)
        self.call(200, "GET", "/team", headers=session, note="needs the role org_member")
        self.call(403, "GET", "/admin", headers=session, note="needs the role org_admin")

        self.heading("4. API keys gated by scope")
        reader = self.call(
            201,
            "POST",
            "/api-keys",
            headers=session,
            json_body={"name": "reporting", "scopes": ["reports:read"]},
        )
        writer = self.call(
            201,
            "POST",
            "/api-keys",
            headers=session,
            json_body={"name": "uploads", "scopes": ["reports:write"]},
        )
        self.call(200, "GET", "/reports", headers={"X-API-Key": reader["key"]})
        self.call(
            403,
            "GET",
            "/reports",
            headers={"X-API-Key": writer["key"]},
            note="this key lacks reports:read",
        )
        self.call(401, "GET", "/reports", note="no key")

        self.heading("5. An API key bound to a DPoP key")
        client_key = DPoPClient()
        self.say(f"The client made an {client_key.algorithm} key pair; the server only learns")
        self.say(f"its thumbprint {client_key.jwk_thumbprint}.")
        bound = self.call(
            201,
            "POST",
            "/api-keys",
            headers=session,
            json_body={
                "name": "bound",
                "scopes": ["reports:read"],
                "dpop_jkt": client_key.jwk_thumbprint,
            },
        )
        url = str(self.client.base_url).rstrip("/") + "/reports/dpop"
        proof = client_key.create_proof("GET", url, access_token=bound["key"])
        with_proof = {"X-API-Key": bound["key"], "DPoP": proof}
        self.call(200, "GET", "/reports/dpop", headers=with_proof, note="a fresh proof")
        if self.second_url is not None:
            # Behind one address, as a load balancer would send it: the same Host, so the
            # second process checks the proof against the same URL.
            self.call(
                401,
                "GET",
                self.second_url.rstrip("/") + "/reports/dpop",
                headers={"Host": self.client.base_url.netloc.decode(), **with_proof},
                note="the same proof at the service's second process: it shares the replay "
                "store in the database",
            )
        self.call(401, "GET", "/reports/dpop", headers=with_proof, note="the same proof again")
        self.call(
            401,
            "GET",
            "/reports/dpop",
            headers={"X-API-Key": bound["key"]},
            note="the key alone, as a bearer key",
        )
        self.call(
            401,
            "GET",
            "/reports",
            headers={"X-API-Key": bound["key"]},
            note="the key alone on a plain API-key route",
        )

        self.heading("6. An agent acting for the user with narrowed scopes")
        agent = self.call(
            201,
            "POST",
            "/agents",
            headers=session,
            json_body={
                "name": f"report-bot-{run_id}",
                "allowed_scopes": ["reports:read", "reports:write"],
            },
        )
        delegation = self.call(
            201,
            "POST",
            f"/agents/{agent['id']}/delegations",
            headers=session,
            json_body={"scopes": ["reports:read"], "purpose": "summarise the reports"},
            note="alice holds reports:read and reports:write; she hands over only reports:read",
        )
        as_agent = {"X-Delegation-Token": delegation["delegation_token"]}
        self.call(200, "GET", "/agent/reports", headers=as_agent, note="needs reports:read")
        self.call(403, "POST", "/agent/reports", headers=as_agent, note="needs reports:write")
        self.call(401, "GET", "/agent/reports", note="no delegation token")

        self.say()
        if self.surprises:
            self.say("Unexpected answers:")
            for surprise in self.surprises:
                self.say("  " + surprise)
            return False
        self.say("Every answer was the expected one.")
        return True


def run(base_url: str, second_url: str | None = None) -> bool:
    """Walk through the service at `base_url` (and `second_url`, a second process of it); True
    when every answer was the expected one."""
    with httpx.Client(base_url=base_url, timeout=30.0) as client:
        walk = Walkthrough(client, second_url)
        try:
            return walk.run()
        except (KeyError, TypeError) as exc:
            # An earlier step failed and its answer lacks what the next step needs.
            print(f"\nStopped: {walk.surprises or 'an unexpected answer'} ({exc!r} missing)")
            return False
