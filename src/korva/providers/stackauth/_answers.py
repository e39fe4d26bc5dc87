"""The Stack Auth records korva reads: users, teams and the team permission grants of a user.

Every record the provider and its agents take from Stack Auth goes through a reader here before
it is mapped. A record that cannot be read (a field the mappers read holds another type, a time
out of range, a user or team without its id) raises ProviderUnavailableError, as an answer that
is not JSON does: Stack Auth answered, but nothing in it was judged. Missing fields keep their
mappers' defaults.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping, Sequence
from typing import Any

from korva.core.types.auth import ExternalIdentity
from korva.core.types.organization import Organization
from korva.core.types.user import User
from korva.providers._answers import (
    FLAG,
    LIST,
    MILLIS,
    OBJECT,
    OBJECTS,
    TEXT,
    Kind,
    Unreadable,
    expect,
    reads,
    require,
)
from korva.providers.stackauth.mappers import (
    _get_field,
    map_stack_auth_team_to_organization,
    map_stack_auth_user_to_external_identity,
    map_stack_auth_user_to_user,
)

logger = logging.getLogger(__name__)

_SERVICE = "Stack Auth"

# The fields the mappers read, as (snake_case, camelCase, kind); the snake_case key wins.
_USER_FIELDS: tuple[tuple[str, str, Kind], ...] = (
    ("primary_email", "primaryEmail", TEXT),
    ("display_name", "displayName", TEXT),
    ("profile_image_url", "profileImageUrl", TEXT),
    ("primary_email_verified", "primaryEmailVerified", FLAG),
    ("signed_up_at_millis", "signedUpAtMillis", MILLIS),
    ("has_password", "hasPassword", FLAG),
    ("oauth_providers", "oauthProviders", LIST),
    ("selected_team_id", "selectedTeamId", TEXT),
    ("selected_team", "selectedTeam", OBJECT),
)
_TEAM_FIELDS: tuple[tuple[str, str, Kind], ...] = (
    ("display_name", "displayName", TEXT),
    ("created_at_millis", "createdAtMillis", MILLIS),
    ("creator_user_id", "creatorUserId", TEXT),
    ("profile_image_url", "profileImageUrl", TEXT),
)


def _check(data: Any, fields: tuple[tuple[str, str, Kind], ...]) -> None:
    if not isinstance(data, dict):
        raise Unreadable("the record is not an object")
    require(data.get("id"), TEXT, "id")
    for snake_case, camel_case, kind in fields:
        expect(_get_field(data, snake_case, camel_case), kind, snake_case)


def _check_user(data: Any) -> None:
    _check(data, _USER_FIELDS)
    team = _get_field(data, "selected_team", "selectedTeam")
    if team:
        permissions = team.get("permissions")
        expect(permissions, OBJECTS, "selected_team.permissions")
        for entry in permissions or ():
            expect(entry.get("id"), TEXT, "selected_team.permissions[].id")


@reads(logger, _SERVICE, "a user")
def read_user(data: dict[str, Any], provider_id: str) -> User:
    _check_user(data)
    return map_stack_auth_user_to_user(data, provider_id)


@reads(logger, _SERVICE, "a user")
def read_identity(data: dict[str, Any], provider_id: str) -> ExternalIdentity:
    _check_user(data)
    return map_stack_auth_user_to_external_identity(data, provider_id)


@reads(logger, _SERVICE, "a user")
def read_user_id(data: dict[str, Any]) -> str:
    _check_user(data)
    return str(data["id"])


@reads(logger, _SERVICE, "a user")
def read_session_user(
    data: dict[str, Any], grants: Sequence[Mapping[str, Any]], provider_id: str
) -> User:
    """The user of an access token, whose roles and permissions are the `grants` (Stack Auth's
    team permission listing of the token) held in the user's selected team, when both are
    there; else the selected team's own."""
    _check_user(data)
    selected_team = data.get("selected_team")
    if selected_team and grants:
        # Only the permissions held in the selected team count, reduced to their ids.
        selected_team["permissions"] = _held_in(grants, data.get("selected_team_id"))
    return map_stack_auth_user_to_user(data, provider_id)


@reads(logger, _SERVICE, "a team permission listing")
def _held_in(grants: Sequence[Mapping[str, Any]], team_id: Any) -> list[dict[str, Any]]:
    for grant in grants:
        expect(grant.get("id"), TEXT, "id")
        expect(grant.get("team_id"), TEXT, "team_id")
    return [{"id": grant.get("id")} for grant in grants if grant.get("team_id") == team_id]


@reads(logger, _SERVICE, "a team")
def read_team(data: dict[str, Any]) -> Organization:
    _check(data, _TEAM_FIELDS)
    return map_stack_auth_team_to_organization(data)
