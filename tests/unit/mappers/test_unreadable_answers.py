"""The readers of what Keycloak and Stack Auth answer: a record korva cannot read is
ProviderUnavailableError with a fixed message naming the service and what it answered, logged
once at ERROR by the kind of fault, never with a value of the record nor a cause that quotes it;
what is missing keeps its default."""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import Any

import pytest
from support.unreadable_records import (
    KEYCLOAK_AGENT_CLIENTS,
    KEYCLOAK_CLAIMS,
    KEYCLOAK_ROLES,
    KEYCLOAK_SESSIONS,
    KEYCLOAK_USERS,
    LEAK,
    STACKAUTH_GRANTS,
    STACKAUTH_TEAMS,
    STACKAUTH_USERS,
    agent_client,
    assert_said_once,
    cases,
)

from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.agent import AgentStatus
from korva.providers._answers import reads
from korva.providers.keycloak import _answers as keycloak
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider
from korva.providers.stackauth import _answers as stackauth

PID = "provider-1"


def refused(caplog: pytest.LogCaptureFixture, read: Callable[[], Any], message: str) -> None:
    """`read()` raises the outage of `message` with no cause, said once in the log."""
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="korva"):
        with pytest.raises(ProviderUnavailableError) as raised:
            read()
    error = raised.value
    assert (error.message, error.error_code) == (message, "provider_unavailable")
    assert error.__cause__ is None and error.__suppress_context__
    assert LEAK not in str(error)
    assert_said_once(caplog, message)


# -- Stack Auth ---------------------------------------------------------------------------------

STACK_USER = "Stack Auth answered a user that could not be read"


@pytest.mark.parametrize("record", cases(STACKAUTH_USERS))
def test_a_stack_auth_user_that_cannot_be_read(caplog, record: dict) -> None:
    for read in (
        lambda: stackauth.read_user(dict(record), PID),
        lambda: stackauth.read_identity(dict(record), PID),
        lambda: stackauth.read_user_id(dict(record)),
        lambda: stackauth.read_session_user(dict(record), [{"id": "$admin"}], PID),
    ):
        refused(caplog, read, STACK_USER)


@pytest.mark.parametrize("record", cases(STACKAUTH_TEAMS))
def test_a_stack_auth_team_that_cannot_be_read(caplog, record: dict) -> None:
    refused(
        caplog,
        lambda: stackauth.read_team(record),
        "Stack Auth answered a team that could not be read",
    )


@pytest.mark.parametrize("grants", cases(STACKAUTH_GRANTS))
def test_stack_auth_team_permissions_that_cannot_be_read(caplog, grants: list) -> None:
    user = {"id": "member", "selected_team_id": "t1", "selected_team": {"id": "t1"}}
    refused(
        caplog,
        lambda: stackauth.read_session_user(user, grants, PID),
        "Stack Auth answered a team permission listing that could not be read",
    )


def test_what_stack_auth_leaves_out_keeps_its_default() -> None:
    user = stackauth.read_user({"id": "u1"}, PID)
    assert (user.id, user.email, user.organization_id, user.roles) == ("u1", None, "default", [])
    nulls = {
        "id": "u1",
        "display_name": None,
        "signed_up_at_millis": None,
        "selectedTeam": {"permissions": [{"id": None}, {}, {"id": "$member"}]},
    }
    user = stackauth.read_user(nulls, PID)
    assert (user.created_at, user.display_name, user.roles) == (None, None, ["member"])
    # The snake_case key wins, so a camelCase key it hides is not read.
    hidden = {"id": "u1", "primary_email": "a@x", "primaryEmail": 1, "selected_team": None}
    assert stackauth.read_identity(hidden, PID).email == "a@x"
    session = stackauth.read_session_user(
        {"id": "u1", "selected_team_id": "t1", "selected_team": {"id": "t1"}},
        [{"id": "$admin", "team_id": "t1"}, {"id": "$member", "team_id": "t2"}],
        PID,
    )
    assert session.roles == ["admin"]
    assert stackauth.read_team({"id": "t1"}).name == ""


def test_a_record_the_checks_pass_and_the_record_refuses(caplog) -> None:
    # No check names it: the record's own validation does, and is read as the fault's kind.
    refused(
        caplog,
        lambda: stackauth.read_user({"id": "u1", "primary_email_verified": None}, PID),
        STACK_USER,
    )
    assert caplog.messages == [STACK_USER + ": User refused is_verified (bool_type)"]


# -- Keycloak -----------------------------------------------------------------------------------

INTROSPECTION = "Keycloak answered a token introspection that could not be read"
ADMIN_USER = "Keycloak's Admin interface answered a user that could not be read"


@pytest.mark.parametrize("claims", cases(KEYCLOAK_CLAIMS))
def test_a_keycloak_introspection_that_cannot_be_read(caplog, claims: dict) -> None:
    payload = {"active": True, "sub": "u1", **claims}
    for read in (
        lambda: keycloak.read_introspection(payload),
        lambda: keycloak.read_token_user(payload, PID, "org-1"),
        lambda: keycloak.read_token_identity(payload, PID),
    ):
        refused(caplog, read, INTROSPECTION)


def test_what_an_introspection_leaves_out_keeps_its_default() -> None:
    # An inactive token's claims are not read; a missing `active` is no active token.
    for inactive in ({"active": False, "sub": [LEAK]}, {"sub": [LEAK]}):
        assert keycloak.read_introspection(inactive) is inactive
    bare = {"active": True, "exp": None, "realm_access": {}, "cnf": {}}
    user = keycloak.read_token_user(bare, PID, None)
    assert (user.id, user.roles, user.organization_id) == ("", [], "default")
    # A null is missing: no roles, from either claim.
    for nulls in ({"realm_access": None}, {"realm_access": {"roles": None}}, {"roles": None}):
        assert keycloak.read_token_user({"active": True, **nulls}, PID, None).roles == []
    assert keycloak.read_token_user(
        {"active": True, "realm_access": None, "roles": ["r"]}, PID, None
    ).roles == ["r"]
    assert keycloak.read_token_identity({"active": True, "exp": 1.5e9}, PID).external_id == ""


def _agent_of_client() -> Any:
    provider = KeycloakProvider(KeycloakConfig(server_url="http://127.0.0.1:9", client_id="c"))
    return provider._map_keycloak_client_to_agent(agent_client("agent:bot", "int-1", {}))


@pytest.mark.parametrize(
    ("owner", "mapper", "read"),
    [
        (
            keycloak,
            "map_keycloak_introspection_to_user",
            lambda: keycloak.read_token_user({"active": True, "sub": "u1"}, PID, None),
        ),
        (
            keycloak,
            "map_keycloak_user_to_external_identity",
            lambda: keycloak.read_token_identity({"active": True, "sub": "u1"}, PID),
        ),
        (
            keycloak,
            "map_keycloak_admin_user_to_user",
            lambda: keycloak.read_user({"id": "u1"}, PID, []),
        ),
        (KeycloakProvider, "_safe_parse_depth", _agent_of_client),
    ],
)
def test_a_fault_of_korvas_own_mapping_is_no_unreadable_answer(
    caplog, monkeypatch, owner: Any, mapper: str, read: Callable[[], Any]
) -> None:
    def broken(*args: Any) -> Any:
        return {}["a key korva's own code got wrong"]

    monkeypatch.setattr(owner, mapper, broken)
    with pytest.raises(KeyError) as raised:
        read()
    # The fault leaves as itself, its traceback reaching into the code at fault.
    assert raised.traceback[-1].name == "broken"
    assert caplog.records == []


@pytest.mark.parametrize("record", cases(KEYCLOAK_USERS))
def test_a_keycloak_user_that_cannot_be_read(caplog, record: dict) -> None:
    refused(caplog, lambda: keycloak.read_user(record, PID, ["admin"]), ADMIN_USER)
    refused(caplog, lambda: keycloak.read_user_id(record), ADMIN_USER)


def test_what_a_keycloak_user_leaves_out_keeps_its_default() -> None:
    user = keycloak.read_user({"id": "u1", "createdTimestamp": None}, PID, [])
    assert (user.organization_id, user.is_active, user.created_at) == ("default", True, None)
    assert keycloak.read_user_id({"id": "u1", "attributes": {}}) == "u1"


@pytest.mark.parametrize("roles", cases(KEYCLOAK_ROLES))
def test_keycloak_roles_that_cannot_be_read(caplog, roles: list) -> None:
    refused(
        caplog,
        lambda: keycloak.read_role_names(roles),
        "Keycloak's Admin interface answered the user's roles that could not be read",
    )


@pytest.mark.parametrize("sessions", cases(KEYCLOAK_SESSIONS))
def test_keycloak_sessions_that_cannot_be_read(caplog, sessions: list) -> None:
    refused(
        caplog,
        lambda: keycloak.read_session_ids(sessions),
        "Keycloak's Admin interface answered the user's sessions that could not be read",
    )


@pytest.mark.parametrize("changes", cases(KEYCLOAK_AGENT_CLIENTS))
def test_a_keycloak_agent_client_that_cannot_be_read(caplog, changes: dict) -> None:
    provider = KeycloakProvider(KeycloakConfig(server_url="http://127.0.0.1:9", client_id="c"))
    client = agent_client("agent:bot", "int-1", changes)
    refused(
        caplog,
        lambda: provider._map_keycloak_client_to_agent(client),
        "Keycloak's Admin interface answered a client that could not be read",
    )


def test_what_a_keycloak_agent_client_leaves_out_keeps_its_default() -> None:
    provider = KeycloakProvider(KeycloakConfig(server_url="http://127.0.0.1:9", client_id="c"))
    client = agent_client("agent:bot", "int-1", {"attributes": None, "name": None})
    agent = provider._map_keycloak_client_to_agent(client)
    assert (agent.name, agent.status, agent.max_delegation_depth) == (
        "agent:bot",
        AgentStatus.ACTIVE,
        3,
    )
    # Texts or lists of texts; an unreadable depth or scope ceiling stays the lenient default.
    listed = agent_client(
        "agent:x",
        "int-2",
        {"attributes": {"korva_status": ["suspended"], "korva_max_delegation_depth": "deep"}},
    )
    assert keycloak.read_client_attributes(listed)["korva_status"] == ["suspended"]
    assert provider._map_keycloak_client_to_agent(listed).max_delegation_depth == 3


# -- the boundary itself ------------------------------------------------------------------------


def test_one_fault_is_said_once_however_deep_the_readers_nest(caplog) -> None:
    logger = logging.getLogger("korva.tests._answers")

    @reads(logger, "Service", "an outer record")
    def outer(value: Any) -> Any:
        return inner(value)

    @reads(logger, "Service", "an inner record")
    def inner(value: Any) -> Any:
        return 10 ** (value * 1000) * 1.0  # overflows for a large value

    assert outer(0) == 1.0
    refused(caplog, lambda: outer(10), "Service answered an inner record that could not be read")
    assert caplog.messages == [
        "Service answered an inner record that could not be read: OverflowError"
    ]
