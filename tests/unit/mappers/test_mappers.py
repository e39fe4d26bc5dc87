"""Row mappers on plain attribute objects: any object with the named attributes serves as a row."""

from __future__ import annotations

import json
import logging
from datetime import UTC, datetime, timedelta, timezone
from types import SimpleNamespace
from typing import Any

import pytest

from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.providers.native import mappers
from korva.providers.native.mappers import (
    PROVIDER_TYPE,
    map_external_identity_model_to_external_identity,
    map_external_identity_to_model_dict,
    map_org_data_to_model_dict,
    map_organization_model_to_organization,
    map_user_data_to_model_dict,
    map_user_model_to_user,
)

LOGGER = "korva.providers.native.mappers"
CREATED = datetime(2024, 3, 1, 12, 0, 0)
UPDATED = datetime(2024, 3, 2, 8, 30, 0)


def user_row(**kw: Any) -> SimpleNamespace:
    values = {
        "id": "u-1",
        "email": "ann@example.com",
        "display_name": "Ann",
        "username": "ann",
        "first_name": "Ann",
        "last_name": "Lee",
        "avatar_url": None,
        "is_active": True,
        "is_verified": False,
        "organization_id": "org-1",
        "metadata_json": None,
        "created_at": CREATED,
        "updated_at": None,
        "last_login_at": None,
    }
    return SimpleNamespace(**(values | kw))


def identity_row(**kw: Any) -> SimpleNamespace:
    values = {
        "provider_type": "keycloak",
        "provider_id": "keycloak-main",
        "external_id": "ext-1",
        "email": "ann@example.com",
        "username": "ann",
        "display_name": "Ann",
        "attributes_json": None,
        "linked_at": CREATED,
        "last_used_at": None,
    }
    return SimpleNamespace(**(values | kw))


def org_row(**kw: Any) -> SimpleNamespace:
    values = {
        "id": "org-1",
        "name": "Acme",
        "slug": "acme",
        "description": None,
        "is_active": True,
        "owner_id": None,
        "settings_json": None,
        "metadata_json": None,
        "created_at": CREATED,
        "updated_at": None,
    }
    return SimpleNamespace(**(values | kw))


def test_module_names() -> None:
    assert PROVIDER_TYPE == "postgresql"
    assert mappers.logger.name == LOGGER
    assert not hasattr(mappers, "__all__")


# --- users ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stored", [None, "", "{not json", "[1, 2]", "42", '"text"', "null"], ids=repr
)
def test_user_metadata_without_a_stored_object_holds_only_the_provider_type(
    stored: str | None, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    user = map_user_model_to_user(user_row(metadata_json=stored))
    assert user.metadata == {"provider_type": "postgresql"}
    assert caplog.records == []


def test_user_metadata_keeps_stored_keys_but_not_a_stored_provider_type() -> None:
    row = user_row(metadata_json=json.dumps({"provider_type": "keycloak", "team": "blue"}))
    user = map_user_model_to_user(row)
    assert user.metadata == {"provider_type": "postgresql", "team": "blue"}


def test_user_found_through_an_identity_carries_its_reference() -> None:
    stored = {"external_id": "stale", "team": "blue"}
    row = user_row(metadata_json=json.dumps(stored))
    user = map_user_model_to_user(row, include_external_identity=identity_row())
    assert user.metadata == {
        "external_id": "ext-1",
        "team": "blue",
        "external_provider_type": "keycloak",
        "external_provider_id": "keycloak-main",
        "provider_type": "postgresql",
    }
    plain = map_user_model_to_user(row)
    assert not {"external_provider_type", "external_provider_id"} & plain.metadata.keys()
    assert plain.metadata["external_id"] == "stale"


def test_user_fields_and_times() -> None:
    row = user_row(updated_at=UPDATED, last_login_at=None, avatar_url="https://a/b.png")
    before = dict(vars(row))
    user = map_user_model_to_user(row)
    assert user.model_dump(exclude={"metadata"}) == {
        "id": "u-1",
        "email": "ann@example.com",
        "display_name": "Ann",
        "username": "ann",
        "first_name": "Ann",
        "last_name": "Lee",
        "avatar_url": "https://a/b.png",
        "is_active": True,
        "is_verified": False,
        "organization_id": "org-1",
        "roles": [],
        "permissions": [],
        "created_at": CREATED.replace(tzinfo=UTC),
        "updated_at": UPDATED.replace(tzinfo=UTC),
        "last_login_at": None,
    }
    assert user.created_at.tzinfo is UTC
    assert vars(row) == before  # the row is left alone


def test_aware_times_are_normalised_to_utc_not_shifted() -> None:
    plus_two = datetime(2024, 3, 1, 14, 0, tzinfo=timezone(timedelta(hours=2)))
    user = map_user_model_to_user(user_row(created_at=plus_two))
    assert user.created_at == plus_two
    assert user.created_at.tzinfo is UTC and user.created_at.hour == 12


def test_each_user_gets_its_own_lists() -> None:
    first, second = map_user_model_to_user(user_row()), map_user_model_to_user(user_row())
    first.roles.append("admin")
    assert second.roles == [] and second.permissions == []


def test_a_row_missing_an_attribute_is_not_absorbed() -> None:
    row = user_row()
    del row.last_login_at
    with pytest.raises(AttributeError):
        map_user_model_to_user(row)


# --- external identities -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("last_used_at", "expected"), [(None, CREATED), (UPDATED, UPDATED)], ids=["unused", "used"]
)
def test_identity_authenticated_at_is_the_last_use_else_the_link_time(
    last_used_at: datetime | None, expected: datetime
) -> None:
    identity = map_external_identity_model_to_external_identity(
        identity_row(last_used_at=last_used_at)
    )
    assert identity.authenticated_at == expected.replace(tzinfo=UTC)
    assert identity.authenticated_at.tzinfo is UTC


def test_identity_fields_and_attributes() -> None:
    row = identity_row(attributes_json=json.dumps({"groups": ["a"], "locale": "fi"}))
    identity = map_external_identity_model_to_external_identity(row)
    assert (identity.provider_type, identity.provider_id, identity.external_id) == (
        "keycloak",
        "keycloak-main",
        "ext-1",
    )
    assert (identity.email, identity.username, identity.display_name) == (
        "ann@example.com",
        "ann",
        "Ann",
    )
    assert identity.attributes == {"groups": ["a"], "locale": "fi"}
    assert (identity.first_name, identity.last_name, identity.groups) == (None, None, [])


@pytest.mark.parametrize("stored", [None, "", "not json", "[]"], ids=repr)
def test_identity_attributes_fall_back_to_empty_silently(
    stored: str | None, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    identity = map_external_identity_model_to_external_identity(
        identity_row(attributes_json=stored)
    )
    assert identity.attributes == {}
    assert caplog.records == []


# --- towards the user tables ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (UserUpdateInput(display_name="New"), {"display_name": "New"}),
        (
            UserCreateInput(username="ann"),
            {"username": "ann", "is_active": True, "is_verified": False},
        ),
        ({"email": None}, {"email": None}),
        ({"metadata": {}, "display_name": "X"}, {"display_name": "X"}),
        (
            {"roles": ["admin"], "password": "secret", "external_identity": object(), "x": 1},
            {},
        ),
        (
            UserUpdateInput(metadata={"team": "blue"}, is_active=False),
            {"is_active": False, "metadata_json": '{"team": "blue"}'},
        ),
    ],
    ids=["update-one-field", "create-username", "explicit-none", "empty-metadata", "ignored"]
    + ["update-metadata"],
)
def test_user_data_to_columns(data: Any, expected: dict[str, Any]) -> None:
    assert map_user_data_to_model_dict(data) == expected


def test_user_data_columns_keep_the_fixed_order_and_encode_json_by_default() -> None:
    data = {
        "organization_id": "org-1",
        "metadata": {"name": "Jörg", "n": [1, 2]},
        "is_verified": True,
        "email": "j@example.com",
        "username": "j",
    }
    before = json.dumps(data)
    values = map_user_data_to_model_dict(data)
    assert list(values) == ["email", "username", "is_verified", "organization_id", "metadata_json"]
    assert values["metadata_json"] == '{"name": "J\\u00f6rg", "n": [1, 2]}'
    assert json.dumps(data) == before


def test_create_input_with_identity_and_metadata() -> None:
    identity = ExternalIdentity(provider_type="keycloak", provider_id="kc", external_id="e")
    data = UserCreateInput(
        email="a@example.com", roles=["admin"], metadata={"k": "v"}, external_identity=identity
    )
    assert map_user_data_to_model_dict(data) == {
        "email": "a@example.com",
        "is_active": True,
        "is_verified": False,
        "metadata_json": '{"k": "v"}',
    }


@pytest.mark.parametrize(
    ("attributes", "stored"),
    [({}, None), ({"locale": "fi", "ä": 1}, '{"locale": "fi", "\\u00e4": 1}')],
    ids=["empty", "with-attributes"],
)
def test_external_identity_to_columns(attributes: dict[str, Any], stored: str | None) -> None:
    identity = ExternalIdentity(
        provider_type="stackauth",
        provider_id="stackauth-p1",
        external_id="e-9",
        email="b@example.com",
        username="b",
        display_name="B",
        first_name="Not",
        last_name="Stored",
        groups=["g"],
        attributes=attributes,
    )
    values = map_external_identity_to_model_dict(identity, "u-7")
    assert list(values.items()) == [
        ("user_id", "u-7"),
        ("provider_type", "stackauth"),
        ("provider_id", "stackauth-p1"),
        ("external_id", "e-9"),
        ("email", "b@example.com"),
        ("username", "b"),
        ("display_name", "B"),
        ("attributes_json", stored),
    ]


# --- organizations -------------------------------------------------------------------------------


def test_organization_fields_and_times() -> None:
    row = org_row(
        description="Tenant",
        owner_id="u-1",
        settings_json='{"sso": true}',
        metadata_json='{"tier": "gold"}',
        updated_at=UPDATED,
    )
    org = map_organization_model_to_organization(row)
    assert org.model_dump() == {
        "id": "org-1",
        "name": "Acme",
        "slug": "acme",
        "description": "Tenant",
        "is_active": True,
        "owner_id": "u-1",
        "settings": {"sso": True},
        "metadata": {"tier": "gold"},
        "created_at": CREATED.replace(tzinfo=UTC),
        "updated_at": UPDATED.replace(tzinfo=UTC),
    }


@pytest.mark.parametrize(
    ("settings_json", "metadata_json", "settings", "metadata", "warned"),
    [
        (None, "", {}, {}, []),
        ("{broken", '{"tier": "gold"}', {}, {"tier": "gold"}, ["settings_json"]),
        ('{"a": 1}', "[1]", {"a": 1}, {}, ["metadata_json"]),
        ("nope", "nope", {}, {}, ["settings_json", "metadata_json"]),
    ],
    ids=["empty", "bad-settings", "metadata-not-an-object", "both-bad"],
)
def test_corrupted_organization_json_is_warned_about_once_per_column(
    settings_json: str | None,
    metadata_json: str | None,
    settings: dict[str, Any],
    metadata: dict[str, Any],
    warned: list[str],
    caplog: pytest.LogCaptureFixture,
) -> None:
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    org = map_organization_model_to_organization(
        org_row(id="org-42", settings_json=settings_json, metadata_json=metadata_json)
    )
    assert (org.settings, org.metadata) == (settings, metadata)
    assert [(r.name, r.levelno) for r in caplog.records] == [(LOGGER, logging.WARNING)] * len(
        warned
    )
    assert [r.getMessage() for r in caplog.records] == [
        f"Corrupted {column} for organization org-42, falling back to empty dict"
        for column in warned
    ]


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (
            {"metadata": {"m": 1}, "owner_id": None, "name": "N", "extra": 1, "settings": {"s": 2}},
            {
                "name": "N",
                "owner_id": None,
                "settings_json": '{"s": 2}',
                "metadata_json": '{"m": 1}',
            },
        ),
        ({"settings": {}, "metadata": {}, "is_active": False}, {"is_active": False}),
        (
            {"slug": "s", "description": None},
            {"slug": "s", "description": None},
        ),
    ],
    ids=["all", "empty-mappings-not-stored", "explicit-none"],
)
def test_org_data_to_columns(data: dict[str, Any], expected: dict[str, Any]) -> None:
    values = map_org_data_to_model_dict(data)
    assert list(values.items()) == list(expected.items())
