from datetime import UTC, datetime, timedelta, timezone

import pydantic
import pytest

from korva.core.exceptions import ValidationError
from korva.core.types import api_key as api_key_module
from korva.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyScope,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)
from korva.providers.native.mixins import _api_key_rows as key_rows

PLAT, ORG, PERS = ApiKeyTier.PLATFORM, ApiKeyTier.ORGANIZATION, ApiKeyTier.PERSONAL


def test_module_surface_and_enum_values():
    assert api_key_module.__all__ == [
        "KeyStorageMode",
        "KeyBindingMode",
        "ApiKeyScope",
        "ApiKeyTier",
        "ApiKey",
        "ApiKeyIdentity",
    ]
    assert [m.value for m in KeyStorageMode] == ["hashed", "encrypted"]
    assert list(KeyBindingMode) == ["bearer", "dpop", "signature", "mtls"]
    assert [m.value for m in ApiKeyScope] == ["read", "write", "delete", "admin"]
    assert list(ApiKeyTier) == [PLAT, ORG, PERS]
    assert ApiKeyTier.PERSONAL == "personal" and KeyBindingMode.DPOP == "dpop"


@pytest.mark.parametrize(
    ("tier", "req_org", "forbid_org", "req_user", "forbid_user"),
    [
        (PLAT, False, True, False, True),
        (ORG, True, False, False, True),
        (PERS, True, False, True, False),
    ],
)
def test_owner_field_rules(tier, req_org, forbid_org, req_user, forbid_user):
    assert tier.requires_organization_id is req_org
    assert tier.forbids_organization_id is forbid_org
    assert tier.requires_user_id is req_user
    assert tier.forbids_user_id is forbid_user


@pytest.mark.parametrize(
    ("tier", "target", "expected"),
    [
        (PLAT, PLAT, True),
        (PLAT, ORG, True),
        (PLAT, PERS, True),
        (ORG, PLAT, False),
        (ORG, ORG, True),
        (ORG, PERS, True),
        (PERS, PLAT, False),
        (PERS, ORG, False),
        (PERS, PERS, False),
        (ORG, "personal", True),
        (ORG, "platform", False),
        (PLAT, "service", False),
        (ORG, "service", False),
        (PLAT, None, False),
    ],
)
def test_can_create_tier(tier, target, expected):
    assert tier.can_create_tier(target) is expected


def test_api_key_defaults():
    key = ApiKey(id="k1", name="n", key_preview="abcdefgh", scope="ignored")
    assert key.tier is ORG and key.scopes == [] and key.metadata == {}
    assert key.storage_mode is KeyStorageMode.HASHED and key.is_retrievable is False
    assert key.binding_mode is KeyBindingMode.BEARER and key.is_active is True
    assert not hasattr(key, "scope")
    assert key.validate_tier_constraints() == (
        False,
        "Tier 'organization' requires organization_id",
    )
    other = ApiKey(id="k2", name="n", key_preview="x")
    key.scopes.append("a:b")
    assert other.scopes == []


@pytest.mark.parametrize(
    ("fields", "bad"),
    [({"tier": "service"}, "tier"), ({"binding_mode": "hmac"}, "binding_mode"), ({}, "id")],
)
def test_api_key_rejects_bad_input(fields, bad):
    data = {"id": "k", "name": "n", "key_preview": "p", **fields}
    if bad == "id":
        data.pop("id")
    with pytest.raises(pydantic.ValidationError) as exc:
        ApiKey(**data)
    assert exc.value.errors()[0]["loc"] == (bad,)


@pytest.mark.parametrize(
    ("tier", "org", "user", "expected"),
    [
        (PLAT, None, None, (True, None)),
        (PLAT, "", None, (False, "Tier 'platform' forbids organization_id")),
        (PLAT, "o", "u", (False, "Tier 'platform' forbids organization_id")),
        (PLAT, None, "u", (False, "Tier 'platform' forbids user_id")),
        (ORG, "", None, (True, None)),
        (ORG, "o", "u", (False, "Tier 'organization' forbids user_id")),
        (PERS, None, None, (False, "Tier 'personal' requires organization_id")),
        (PERS, "o", None, (False, "Tier 'personal' requires user_id")),
        (PERS, "o", "u", (True, None)),
    ],
)
def test_validate_tier_constraints(tier, org, user, expected):
    key = ApiKey(id="k", name="n", key_preview="p", tier=tier, organization_id=org, user_id=user)
    assert key.validate_tier_constraints() == expected


NOW = datetime(2030, 1, 1, 12, 0, tzinfo=UTC)


@pytest.fixture
def frozen_now(monkeypatch):
    class Frozen(datetime):
        @classmethod
        def now(cls, tz=None):
            return NOW.astimezone(tz) if tz else NOW.replace(tzinfo=None)

    monkeypatch.setattr(api_key_module, "datetime", Frozen)


EXPIRIES = [
    (None, False),
    # A key ends at the instant of its expiry.
    (NOW, True),
    (NOW + timedelta(microseconds=1), False),
    (NOW + timedelta(hours=1), False),
    (NOW - timedelta(microseconds=1), True),
    # Same instant written in another zone.
    (NOW.astimezone(timezone(timedelta(hours=5))), True),
    # A naive expiry is read as UTC.
    (NOW.replace(tzinfo=None), True),
    (NOW.replace(tzinfo=None) - timedelta(microseconds=1), True),
    (NOW.replace(tzinfo=None) + timedelta(minutes=1), False),
]


@pytest.mark.parametrize(("expires_at", "expected"), EXPIRIES)
def test_is_expired(frozen_now, expires_at, expected):
    key = ApiKey(id="k", name="n", key_preview="p", expires_at=expires_at, is_active=False)
    assert key.is_expired() is expected


@pytest.mark.parametrize(("expires_at", "expected"), EXPIRIES)
def test_the_native_store_ends_a_key_where_its_record_does(expires_at, expected):
    """The store's rule over the naive UTC it keeps: a key is refused and issues no child from
    the instant of its expiry on."""
    stored = expires_at
    if expires_at is not None and expires_at.tzinfo is not None:
        stored = expires_at.astimezone(UTC).replace(tzinfo=None)
    now = NOW.replace(tzinfo=None)
    assert key_rows.expired(stored, now) is expected
    if expected:
        with pytest.raises(ValidationError, match="^Parent key expired: p$"):
            key_rows.refuse_spent_parent("p", True, None, stored, now)
    else:
        key_rows.refuse_spent_parent("p", True, None, stored, now)


def test_is_expired_against_the_real_clock():
    past = datetime.now(UTC) - timedelta(seconds=5)
    assert ApiKey(id="k", name="n", key_preview="p", expires_at=past).is_expired() is True
    naive_past = past.replace(tzinfo=None)
    assert ApiKey(id="k", name="n", key_preview="p", expires_at=naive_past).is_expired() is True


@pytest.mark.parametrize(
    ("parent", "child", "expected"),
    [
        ([], [], True),
        (["*"], [], True),
        (["*"], ["*"], True),
        (["calendar:*"], ["*"], False),
        (["*"], ["anything", "a:b", "calendar:*", "*:*"], True),
        (["calendar:*"], ["calendar:read", "calendar:*"], True),
        (["calendar:*"], ["calendar:read", "api:read"], False),
        (["calendar:read"], ["calendar:*"], False),
        (["*:read"], ["calendar:read", "api:read"], True),
        (["*:read"], ["api:write"], False),
        (["*:read"], ["*:read"], True),
        # A requested wildcard needs "*" or the very same wildcard.
        (["*:*"], ["calendar:*"], False),
        (["*:*"], ["*:read"], False),
        (["*:*"], ["*:*"], True),
        (["calendar:*"], ["*:*"], False),
        (["read"], ["read"], True),
        (["read"], ["*"], False),
    ],
)
def test_can_create_child_with_scopes(parent, child, expected):
    key = ApiKey(id="k", name="n", key_preview="p", scopes=parent)
    assert key.can_create_child_with_scopes(child) is expected


@pytest.mark.parametrize(
    ("scopes", "scope", "expected"),
    [
        (["*"], "anything", True),
        (["calendar:*"], "calendar:read", True),
        (["*:read"], "api:read", True),
        (["*:read"], "api:write", False),
        (["read"], "read", True),
        ([], "*", False),
    ],
)
def test_has_scope_uses_the_matcher(scopes, scope, expected):
    assert ApiKey(id="k", name="n", key_preview="p", scopes=scopes).has_scope(scope) is expected
    assert ApiKeyIdentity(api_key_id="k", name="n", scopes=scopes).has_scope(scope) is expected


@pytest.mark.parametrize(
    ("mode", "expected"), [("bearer", False), ("dpop", True), ("signature", True), ("mtls", True)]
)
def test_requires_proof(mode, expected):
    assert ApiKeyIdentity(api_key_id="k", name="n", binding_mode=mode).requires_proof is expected


def test_identity_has_any_scope_and_tier_predicates():
    ident = ApiKeyIdentity(api_key_id="k", name="n", scopes=["*"], tier="personal")
    assert ident.has_any_scope([]) is False
    assert ident.has_any_scope(["x:y", "z"]) is True
    narrow = ApiKeyIdentity(api_key_id="k", name="n", scopes=["docs:read"])
    assert narrow.has_any_scope(["api:read", "docs:read"]) is True
    assert narrow.has_any_scope(["api:read"]) is False
    assert (ident.is_platform_tier(), ident.is_organization_tier(), ident.is_personal_tier()) == (
        False,
        False,
        True,
    )


@pytest.mark.parametrize(
    ("tier", "scopes", "can_create", "creatable"),
    [
        (PERS, ["*"], False, []),
        (ORG, ["org:admin", "keys:create"], True, [ORG, PERS]),
        (PLAT, ["keys:read"], False, []),
        (PLAT, ["keys:*"], True, [PLAT, ORG, PERS]),
        (PLAT, ["*:create"], True, [PLAT, ORG, PERS]),
        (ORG, ["*"], True, [ORG, PERS]),
    ],
)
def test_key_creation_rights(tier, scopes, can_create, creatable):
    ident = ApiKeyIdentity(api_key_id="k", name="n", tier=tier, scopes=scopes)
    assert ident.can_create_keys() is can_create
    assert [t for t in ApiKeyTier if ident.can_create_tier(t)] == creatable
