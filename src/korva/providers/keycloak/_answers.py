"""The Keycloak records korva reads: token introspections, and through the Admin interface users,
their realm roles and sessions, and the clients that are agents.

Every record the provider, its agents and the DPoP binding check take from Keycloak goes through
a reader here before it is used. A record that cannot be read (a claim or field korva reads holds
another type, a time out of range, attributes that are not a mapping of lists of texts, a user,
role, session or client without the id or name that names it) raises ProviderUnavailableError,
as an answer that is not JSON does: Keycloak answered, but nothing in it was judged. Missing
fields keep their mappers' defaults.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping, Sequence
from enum import Enum
from typing import Any

from pydantic import ValidationError

from korva.core.types.auth import ExternalIdentity
from korva.core.types.user import User
from korva.providers._answers import (
    FLAG,
    MILLIS,
    OBJECT,
    SECONDS,
    TEXT,
    TEXTS,
    Kind,
    Unreadable,
    expect,
    reads,
    require,
)
from korva.providers.keycloak.mappers import (
    map_keycloak_admin_user_to_user,
    map_keycloak_introspection_to_user,
    map_keycloak_user_to_external_identity,
)

logger = logging.getLogger(__name__)

_TOKENS = "Keycloak"
_ADMIN = "Keycloak's Admin interface"

# The claims of an active token that korva reads: the mappers', the session and client a token
# names, its expiry, its binding (`cnf`), and the profile claims a delegation carries on.
_CLAIMS: dict[str, Kind] = {
    "sub": TEXT,
    "id": TEXT,
    "email": TEXT,
    "email_verified": FLAG,
    "emailVerified": FLAG,
    "preferred_username": TEXT,
    "username": TEXT,
    "name": TEXT,
    "nickname": TEXT,
    "given_name": TEXT,
    "family_name": TEXT,
    "firstName": TEXT,
    "lastName": TEXT,
    "picture": TEXT,
    "locale": TEXT,
    "zoneinfo": TEXT,
    "organization_id": TEXT,
    "client_id": TEXT,
    "azp": TEXT,
    "scope": TEXT,
    "sid": TEXT,
    "session_state": TEXT,
    "exp": SECONDS,
    "roles": TEXTS,
    "realm_access": OBJECT,
    "cnf": OBJECT,
}

# The fields of an Admin REST user that the mapper reads, besides `id` and `attributes`.
_USER_FIELDS: dict[str, Kind] = {
    "email": TEXT,
    "username": TEXT,
    "firstName": TEXT,
    "lastName": TEXT,
    "enabled": FLAG,
    "emailVerified": FLAG,
    "createdTimestamp": MILLIS,
}


# A client attribute is one text; the agent mixin reads a list of texts too.
_TEXT_OR_TEXTS = Kind(
    "text or a list of texts", lambda value: TEXT.test(value) or TEXTS.test(value)
)


def _object(record: Any) -> Mapping[str, Any]:
    if not isinstance(record, Mapping):
        raise Unreadable("the record is not an object")
    return record


def _check_fields(record: Mapping[str, Any], fields: Mapping[str, Kind]) -> None:
    for field, kind in fields.items():
        expect(record.get(field), kind, field)


def _check_claims(payload: Any) -> None:
    claims = _object(payload)
    expect(claims.get("active"), FLAG, "active")
    if not claims.get("active"):
        return
    _check_fields(claims, _CLAIMS)
    realm_access = claims.get("realm_access")
    if realm_access is not None:
        expect(realm_access.get("roles"), TEXTS, "realm_access.roles")
    cnf = claims.get("cnf")
    if cnf is not None:
        expect(cnf.get("jkt"), TEXT, "cnf.jkt")


def _check_user(data: Any) -> None:
    user = _object(data)
    require(user.get("id"), TEXT, "id")
    _check_fields(user, _USER_FIELDS)
    # Missing, they are none; null is no mapping of them.
    attributes = user.get("attributes", {})
    if not isinstance(attributes, Mapping):
        raise Unreadable("attributes is not an object")
    for values in attributes.values():
        expect(values, TEXTS, "an attribute")


@reads(logger, _TOKENS, "a token introspection")
def read_introspection(payload: dict[str, Any]) -> dict[str, Any]:
    """The introspection as Keycloak answered it, once its `active` is a boolean and, for an
    active token, the claims korva reads hold their types."""
    _check_claims(payload)
    return payload


# A record that passed its checks is mapped under a narrower guard: only a value korva's types
# refuse (an email that is no address) is the answer's fault. Any other fault of the mapping is a
# bug of korva's own, and leaves with its traceback rather than as an unreadable answer.
_MAPPING_FAULTS = (ValidationError,)


@reads(logger, _TOKENS, "a token introspection")
def _checked_claims(payload: Mapping[str, Any]) -> Mapping[str, Any]:
    _check_claims(payload)
    return payload


@reads(logger, _TOKENS, "a token introspection", _MAPPING_FAULTS)
def _token_user(payload: Mapping[str, Any], provider_id: str, organization_id: str | None) -> User:
    return map_keycloak_introspection_to_user(payload, provider_id, organization_id)


@reads(logger, _TOKENS, "a token introspection", _MAPPING_FAULTS)
def _token_identity(payload: Mapping[str, Any], provider_id: str) -> ExternalIdentity:
    return map_keycloak_user_to_external_identity(payload, provider_id)


@reads(logger, _ADMIN, "a user")
def _checked_user(data: Mapping[str, Any]) -> Mapping[str, Any]:
    _check_user(data)
    return data


@reads(logger, _ADMIN, "a user", _MAPPING_FAULTS)
def _admin_user(data: Mapping[str, Any], provider_id: str, roles: list[str]) -> User:
    return map_keycloak_admin_user_to_user(data, provider_id, roles)


def read_token_user(
    payload: Mapping[str, Any], provider_id: str, organization_id: str | None
) -> User:
    return _token_user(_checked_claims(payload), provider_id, organization_id)


def read_token_identity(payload: Mapping[str, Any], provider_id: str) -> ExternalIdentity:
    return _token_identity(_checked_claims(payload), provider_id)


def read_user(data: Mapping[str, Any], provider_id: str, roles: list[str]) -> User:
    return _admin_user(_checked_user(data), provider_id, roles)


@reads(logger, _ADMIN, "a user")
def read_user_id(data: Mapping[str, Any]) -> str:
    _check_user(data)
    return str(data["id"])


@reads(logger, _ADMIN, "a user")
def read_user_enabled(data: Mapping[str, Any]) -> bool:
    """Whether the user may act: Keycloak's `enabled` (missing, as the mapper reads it: yes)."""
    _check_user(data)
    return data.get("enabled") is not False


@reads(logger, _ADMIN, "the user's roles")
def read_role_names(representations: Sequence[Mapping[str, Any]]) -> list[str]:
    names: list[str] = []
    for representation in representations:
        name = _object(representation).get("name")
        require(name, TEXT, "name")
        names.append(str(name))
    return names


@reads(logger, _ADMIN, "the user's sessions")
def read_session_ids(sessions: Sequence[Mapping[str, Any]]) -> list[str]:
    ids: list[str] = []
    for session in sessions:
        session_id = _object(session).get("id")
        require(session_id, TEXT, "id")
        ids.append(str(session_id))
    return ids


def check_client(data: Any) -> Mapping[str, Any]:
    """A client representation whose names, flag and attributes (a mapping of texts, or of
    lists of texts) korva can read."""
    client = _object(data)
    require(client.get("clientId"), TEXT, "clientId")
    require(client.get("id"), TEXT, "id")
    expect(client.get("name"), TEXT, "name")
    expect(client.get("enabled"), FLAG, "enabled")
    attributes = client.get("attributes")
    expect(attributes, OBJECT, "attributes")
    for value in (attributes or {}).values():
        expect(value, _TEXT_OR_TEXTS, "an attribute")
    return client


def member[E: Enum](enum: type[E], value: Any, field: str) -> E:
    """The member of `enum` whose value `value` is; a value outside it cannot be read."""
    for candidate in enum:
        if candidate.value == value:
            return candidate
    raise Unreadable(f"{field} holds no {enum.__name__}")


# The reader of an agent client: its mapping method is the one in the agent mixin.
# Its checks say what they refuse (Unreadable), and its record what it refuses: any other fault
# of the mapping is korva's own, as for a token or a user.
reads_client = reads(logger, _ADMIN, "a client", (Unreadable, *_MAPPING_FAULTS))


@reads_client
def read_client_attributes(data: Mapping[str, Any]) -> dict[str, Any]:
    """A copy of the client's attributes (none when it has none), once the client is readable."""
    return dict(check_client(data).get("attributes") or {})
