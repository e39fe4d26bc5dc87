"""Records that Keycloak and Stack Auth could answer and korva cannot read: well-formed JSON
objects whose fields korva reads hold the wrong types or shapes, times out of range, a record
without the id that names it. Each table is by case name; text that a record carries holds LEAK,
which must reach no log line and no error message.

`logged_faults` gives what the readers logged, which a test holds to one line per read."""

from __future__ import annotations

import logging
from typing import Any

import pytest

LEAK = "leak-7f3a"
# A body nested deeper than a JSON decoder goes.
TOO_DEEP = "[" * 100_000 + "]" * 100_000

# -- Stack Auth ---------------------------------------------------------------------------------

# A user object (of /users/me, /users/{id}, a listing's item), in place of user "member".
STACKAUTH_USERS: dict[str, dict[str, Any]] = {
    "empty object": {},
    "no id": {"primary_email": f"{LEAK}@example.com"},
    "empty id": {"id": "", "display_name": LEAK},
    "id a list": {"id": [LEAK]},
    "selected_team text": {"id": "member", "selected_team_id": "t1", "selected_team": LEAK},
    "selectedTeam a list": {"id": "member", "selectedTeam": [LEAK]},
    "team permissions an object": {"id": "member", "selected_team": {"permissions": {"id": LEAK}}},
    "team permission id a number": {
        "id": "member",
        "selected_team": {"id": "t1", "permissions": [{"id": 7}]},
    },
    "team permission text": {"id": "member", "selected_team": {"permissions": [LEAK]}},
    "primary_email a number": {"id": "member", "primary_email": 42},
    "displayName an object": {"id": "member", "displayName": {"first": LEAK}},
    "primary_email_verified text": {"id": "member", "primary_email_verified": "yes"},
    "signed_up_at_millis text": {"id": "member", "signed_up_at_millis": LEAK},
    "signed_up_at_millis absurd": {"id": "member", "signed_up_at_millis": 10**22},
    "signedUpAtMillis a boolean": {"id": "member", "signedUpAtMillis": True},
    "oauth_providers an object": {"id": "member", "oauth_providers": {"github": LEAK}},
    "selected_team_id a number": {"id": "member", "selected_team_id": 1},
}

# A team object (of /teams/{id}, a listing's item), in place of team "t1".
STACKAUTH_TEAMS: dict[str, dict[str, Any]] = {
    "no id": {"display_name": LEAK},
    "id a number": {"id": 1},
    "display_name a list": {"id": "t1", "display_name": [LEAK]},
    "createdAtMillis text": {"id": "t1", "createdAtMillis": LEAK},
    "created_at_millis absurd": {"id": "t1", "created_at_millis": -(10**22)},
    "creator_user_id a number": {"id": "t1", "creator_user_id": 5},
}

# The items of the team permission listing of a token whose user selected team "t1".
STACKAUTH_GRANTS: dict[str, list[dict[str, Any]]] = {
    "id a number": [{"id": 5, "team_id": "t1", "user_id": "member"}],
    "team_id a list": [{"id": "$admin", "team_id": ["t1"], "user_id": "member"}],
}

# -- Keycloak -----------------------------------------------------------------------------------

# The claims of an active token's introspection, over {"active": true, "sub": "u1"}.
KEYCLOAK_CLAIMS: dict[str, dict[str, Any]] = {
    "active text": {"active": "true"},
    "active a number": {"active": 1},
    "exp text": {"exp": LEAK},
    "exp a boolean": {"exp": True},
    "exp absurd": {"exp": 1e300},
    "sub a list": {"sub": [LEAK]},
    "sub a number": {"sub": 42},
    "realm_access text": {"realm_access": LEAK},
    "realm_access.roles text": {"realm_access": {"roles": LEAK}},
    "realm_access.roles of numbers": {"realm_access": {"roles": [1]}},
    "roles an object": {"roles": {LEAK: True}},
    "email a number": {"email": 42},
    "email_verified text": {"email_verified": "yes"},
    "name a list": {"name": [LEAK]},
    "sid a number": {"sid": 7},
    "azp a list": {"azp": [LEAK]},
    "cnf text": {"cnf": LEAK},
    "cnf.jkt a number": {"cnf": {"jkt": 12345}},
    "cnf.jkt a list": {"cnf": {"jkt": [LEAK]}},
}

# An Admin REST user, in place of user "u1".
KEYCLOAK_USERS: dict[str, dict[str, Any]] = {
    "empty object": {},
    "no id": {"username": LEAK},
    "empty id": {"id": "", "username": LEAK},
    "id a number": {"id": 7},
    "attributes text": {"id": "u1", "attributes": LEAK},
    "attributes a list": {"id": "u1", "attributes": [LEAK]},
    "attributes null": {"id": "u1", "attributes": None},
    "organization_id not a list": {"id": "u1", "attributes": {"organization_id": LEAK}},
    "an attribute of numbers": {"id": "u1", "attributes": {"level": [3]}},
    "createdTimestamp text": {"id": "u1", "createdTimestamp": LEAK},
    "createdTimestamp absurd": {"id": "u1", "createdTimestamp": 10**22},
    "enabled text": {"id": "u1", "enabled": "no"},
    "email a number": {"id": "u1", "email": 42},
    "firstName a list": {"id": "u1", "firstName": [LEAK]},
}

# The realm-role mappings of user "u1".
KEYCLOAK_ROLES: dict[str, list[dict[str, Any]]] = {
    "no name": [{"id": "r1", "description": LEAK}],
    "name a number": [{"id": "r1", "name": 5}],
    "name a list": [{"id": "r1", "name": [LEAK]}],
}

# The sessions of user "u1".
KEYCLOAK_SESSIONS: dict[str, list[dict[str, Any]]] = {
    "no id": [{"userId": "u1", "username": LEAK}],
    "id a number": [{"id": 7, "userId": "u1"}],
    "id a list": [{"id": [LEAK], "userId": "u1"}],
}

# Changes to the agent client of "agent:bot" (None drops the field).
KEYCLOAK_AGENT_CLIENTS: dict[str, dict[str, Any]] = {
    "status outside its enumeration": {
        "attributes": {"korva_agent_type": "worker", "korva_status": LEAK}
    },
    "type outside its enumeration": {"attributes": {"korva_agent_type": LEAK}},
    "attributes text": {"attributes": LEAK},
    "an attribute a number": {
        "attributes": {"korva_agent_type": "worker", "korva_owner_user_id": 5}
    },
    "an attribute a list of numbers": {
        "attributes": {"korva_agent_type": ["worker"], "korva_status": [1]}
    },
    "no id": {"id": None},
    "name a number": {"name": 5},
    "enabled text": {"enabled": "false"},
}


def agent_client(client_id: str, internal: str, changes: dict[str, Any]) -> dict[str, Any]:
    """An agent client of `client_id` with `changes` (a field changed to None is dropped)."""
    client = {
        "id": internal,
        "clientId": client_id,
        "name": client_id,
        "enabled": True,
        "attributes": {"korva_agent_type": "worker", "korva_status": "active"},
        **changes,
    }
    return {key: value for key, value in client.items() if value is not None}


def cases(table: dict[str, Any]) -> list[Any]:
    """The table's rows as pytest parameters named by their case."""
    return [pytest.param(row, id=name) for name, row in table.items()]


def logged_faults(caplog: pytest.LogCaptureFixture) -> list[logging.LogRecord]:
    """What the readers of the providers' answers logged."""
    return [r for r in caplog.records if r.name.endswith("._answers")]


def assert_said_once(caplog: pytest.LogCaptureFixture, message: str) -> None:
    """One ERROR line of the readers, `message` and the kind of fault; no value of the record,
    no traceback, anywhere in the log."""
    [line] = logged_faults(caplog)
    assert line.levelno == logging.ERROR
    assert line.getMessage().startswith(message + ": ")
    assert LEAK not in caplog.text
    assert not [r for r in caplog.records if r.exc_info]
