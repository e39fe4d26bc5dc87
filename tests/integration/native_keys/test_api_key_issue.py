"""Issuing API keys: tier and scope rules, stored rows, bootstrap."""

from __future__ import annotations

import asyncio
import json
import logging
import threading
import uuid
from datetime import UTC, datetime, timedelta, timezone

import pytest
from sqlalchemy import text
from support.native_keys import execute, row, set_store_clock

from korva.core.exceptions import ConfigurationError, ValidationError
from korva.core.types.api_key import ApiKeyTier, KeyBindingMode, KeyStorageMode
from korva.core.types.result import ErrorCode
from korva.providers.native.crypto import VersionedFernet
from korva.providers.native.mixins import api_key as api_key_module
from korva.providers.native.mixins.api_key import ScopeInheritanceError, TierValidationError

ORG, PERSONAL = ApiKeyTier.ORGANIZATION, ApiKeyTier.PERSONAL


@pytest.mark.parametrize(
    ("tier", "org", "user", "message", "constraint"),
    [
        (
            ApiKeyTier.PLATFORM,
            "o",
            None,
            "Tier 'platform' forbids organization_id",
            "forbids_organization_id",
        ),  # noqa: E501
        (
            ApiKeyTier.PLATFORM,
            "o",
            "u",
            "Tier 'platform' forbids organization_id",
            "forbids_organization_id",
        ),  # noqa: E501
        (
            ApiKeyTier.PLATFORM,
            "",
            None,
            "Tier 'platform' forbids organization_id",
            "forbids_organization_id",
        ),  # noqa: E501
        (ApiKeyTier.PLATFORM, None, "u", "Tier 'platform' forbids user_id", "forbids_user_id"),
        (ApiKeyTier.PLATFORM, None, None, None, None),
        (
            ORG,
            None,
            None,
            "Tier 'organization' requires organization_id",
            "requires_organization_id",
        ),  # noqa: E501
        (ORG, "o", "u", "Tier 'organization' forbids user_id", "forbids_user_id"),
        (ORG, "o", None, None, None),
        (ORG, "", None, None, None),
        (
            PERSONAL,
            None,
            None,
            "Tier 'personal' requires organization_id",
            "requires_organization_id",
        ),  # noqa: E501
        (PERSONAL, "o", None, "Tier 'personal' requires user_id", "requires_user_id"),
        (PERSONAL, "o", "u", None, None),
    ],
)
def test_tier_rules(provider, tier, org, user, message, constraint) -> None:
    result = provider.validate_tier_constraints(tier, org, user)
    if message is None:
        assert result.is_ok
        return
    assert result.error.code is ErrorCode.VALIDATION_ERROR
    assert result.error.message == message
    assert list(result.error.details.items()) == [("tier", tier.value), ("constraint", constraint)]


async def test_scope_inheritance(provider, org) -> None:
    parent, _ = await provider.create_api_key("p", ORG, org, scopes=["c", "svc:*"])
    star, _ = await provider.create_api_key("s", ORG, org, scopes=["*"])

    missing = await provider.validate_scope_inheritance("nope", ["a"])
    assert missing.error.code is ErrorCode.API_KEY_NOT_FOUND
    assert missing.error.message == "Parent key not found: nope"
    assert missing.error.details == {"parent_key_id": "nope"}

    exceeded = await provider.validate_scope_inheritance(parent.id, ["b", "a", "b", "c"])
    assert exceeded.error.message == "Child scopes exceed parent: b, a, b"
    assert exceeded.error.details == {"invalid_scopes": ["b", "a", "b"], "parent_key_id": parent.id}
    assert (await provider.validate_scope_inheritance(parent.id, ["*"])).is_err
    assert (await provider.validate_scope_inheritance(parent.id, [])).is_ok
    assert (await provider.validate_scope_inheritance(star.id, ["*", "x:y"])).is_ok

    # Revoked or expired parents are judged by their scopes alone.
    await provider.revoke_api_key(parent.id)
    assert (await provider.validate_scope_inheritance(parent.id, ["c"])).is_ok


@pytest.mark.parametrize(
    ("parent_scopes", "child_scopes", "allowed"),
    [
        (["svc:*"], ["svc:read", "svc:write"], True),  # the gates grant these to the parent
        (["svc:*"], ["svc:*"], True),
        (["*:read"], ["svc:read", "other:read"], True),
        (["svc:*"], ["other:read"], False),
        (["svc:read"], ["svc:*"], False),  # never wider than the parent
        (["*:*"], ["svc:*"], False),
        (["svc:*"], ["*"], False),
    ],
)
async def test_child_scopes_follow_the_gates_matcher(
    provider, org, parent_scopes, child_scopes, allowed
) -> None:
    parent, parent_plain = await provider.create_api_key("p", ORG, org, scopes=parent_scopes)
    identity = await provider.validate_api_key(parent_plain)
    gates_grant = all(identity.has_scope(scope) for scope in child_scopes)
    checked = await provider.validate_scope_inheritance(parent.id, child_scopes)
    assert checked.is_ok is allowed
    if allowed:
        assert gates_grant
        child, _ = await provider.create_api_key(
            "c", ORG, org, scopes=child_scopes, parent_key_id=parent.id
        )
        assert child.scopes == child_scopes
    else:
        with pytest.raises(ScopeInheritanceError):
            await provider.create_api_key(
                "c", ORG, org, scopes=child_scopes, parent_key_id=parent.id
            )


async def test_create_organization_key_row_and_log(provider, engine, org, caplog) -> None:
    caplog.set_level(logging.INFO, "korva.providers.native.mixins.api_key")
    key, plain = await provider.create_api_key(
        "svc", ORG, org, scopes=["a:read"], metadata={"x": 1}
    )
    assert plain.startswith("korva_") and len(plain) == 49
    assert key.key_preview == plain[:8] and key.tier is ORG and key.is_active
    assert key.created_at is not None and key.created_at.tzinfo is UTC
    stored = await row(engine, "api_keys", key.id)
    assert stored["key_hash"].startswith("$2b$") and plain not in str(stored)
    assert json.loads(stored["scopes_json"]) == ["a:read"]
    assert stored["storage_mode"] == "hashed" and stored["binding_mode"] == "bearer"
    assert stored["key_encrypted"] is None and stored["expires_at"] is None

    record = next(r for r in caplog.records if r.getMessage() == "Created API key")
    assert (record.key_id, record.tier, record.storage_mode) == (key.id, "organization", "hashed")
    assert record.organization_id == org and record.user_id is None
    assert plain not in caplog.text


async def test_personal_key_redacts_user(provider, org, user, caplog) -> None:
    caplog.set_level(logging.INFO, "korva.providers.native.mixins.api_key")
    key, _ = await provider.create_api_key("mine", PERSONAL, org, user_id=user, scopes=[])
    record = next(r for r in caplog.records if r.getMessage() == "Created API key")
    assert record.user_id == "[REDACTED]"
    assert user not in caplog.text
    assert key.scopes == [] and key.metadata == {}


async def test_hashing_runs_off_the_event_loop(provider, org) -> None:
    await provider.create_api_key("t", ORG, org)
    assert threading.get_ident() not in provider.hasher.threads
    assert provider.hasher.hash_calls == 1


@pytest.mark.parametrize(
    ("kwargs", "error", "text"),
    [
        ({}, TierValidationError, "Tier 'organization' requires organization_id"),
        (
            {"organization_id": "o", "binding_mode": KeyBindingMode.DPOP},
            ConfigurationError,
            "bound_jkt is required",
        ),
        (
            {"organization_id": "o", "storage_mode": KeyStorageMode.ENCRYPTED},
            ConfigurationError,
            "Encryption keys must be configured to use ENCRYPTED storage mode.",
        ),
        (
            {"organization_id": "o", "parent_key_id": "nope", "scopes": ["a", "b"]},
            ScopeInheritanceError,
            "Parent key not found: nope",
        ),
    ],
)
async def test_refusals_write_nothing(provider, kwargs, error, text) -> None:
    with pytest.raises(error) as caught:
        await provider.create_api_key("n", **kwargs)
    assert caught.value.message.startswith(text)
    if error is ScopeInheritanceError:
        assert caught.value.invalid_scopes == ["a", "b"]
    assert provider.hasher.hash_calls == 0


@pytest.mark.parametrize(
    ("kwargs", "message", "details"),
    [
        (
            {"organization_id": "no-such-org"},
            "Organization not found: no-such-org",
            {"organization_id": "no-such-org"},
        ),
        (
            {"organization_id": "ORG", "parent_key_id": "no-such-key"},
            "Parent key not found: no-such-key",
            {"parent_key_id": "no-such-key"},
        ),
        (
            {"tier": PERSONAL, "organization_id": "ORG", "user_id": "no-such-user"},
            "User no-such-user does not belong to organization ORG",
            {},
        ),
    ],
)
async def test_a_key_that_names_rows_that_do_not_exist(
    provider, engine, org, kwargs, message, details
) -> None:
    # Refused with the store's error naming the missing row, never the driver's.
    kwargs = {name: org if value == "ORG" else value for name, value in kwargs.items()}
    name = f"dangling-{uuid.uuid4().hex[:8]}"
    with pytest.raises(ValidationError) as caught:
        await provider.create_api_key(name, **{"tier": ORG, **kwargs})
    assert str(caught.value) == message.replace("ORG", org)
    assert caught.value.details == details
    async with engine.connect() as conn:
        found = await conn.execute(
            text("SELECT count(*) FROM api_keys WHERE name = :n"), {"n": name}
        )
        assert found.scalar() == 0


async def test_child_keys(provider, engine, org) -> None:
    parent, _ = await provider.create_api_key("p", ORG, org, scopes=["a"])
    with pytest.raises(ScopeInheritanceError) as caught:
        await provider.create_api_key("c", ORG, org, scopes=["a", "b"], parent_key_id=parent.id)
    assert caught.value.invalid_scopes == ["b"]
    # No scopes: no inheritance check, the reference is stored.
    child, _ = await provider.create_api_key("c", ORG, org, parent_key_id=parent.id)
    assert child.parent_key_id == parent.id and child.scopes == []
    stored = await row(engine, "api_keys", child.id)
    assert stored["scopes_json"] is None and stored["metadata_json"] is None


@pytest.mark.parametrize(
    ("spent", "refusal"),
    [("revoked", "revoked"), ("expired", "expired"), ("at its end", "expired")],
)
async def test_a_revoked_or_expired_parent_issues_no_key(
    provider, engine, org, user, spent, refusal, monkeypatch
) -> None:
    parent, _ = await provider.create_api_key("p", ORG, org, scopes=["a"])
    child, child_plain = await provider.create_api_key("c", ORG, org, parent_key_id=parent.id)
    if spent == "revoked":
        assert await provider.revoke_api_key(parent.id) is True
    elif spent == "expired":
        await execute(
            engine, "UPDATE api_keys SET expires_at = '2000-01-01' WHERE id = :i", i=parent.id
        )
    else:
        end = datetime.now(UTC).replace(tzinfo=None) + timedelta(hours=1)
        await execute(
            engine, "UPDATE api_keys SET expires_at = :t WHERE id = :i", t=end, i=parent.id
        )
        set_store_clock(monkeypatch, type(provider), lambda: end)
    before = await row(engine, "api_keys", parent.id)
    # With scopes to check and without, and for another tier.
    for tier, kwargs in ((ORG, {"scopes": ["a"]}), (ORG, {}), (PERSONAL, {"user_id": user})):
        with pytest.raises(ValidationError) as refused:
            await provider.create_api_key("c2", tier, org, parent_key_id=parent.id, **kwargs)
        assert str(refused.value) == f"Parent key {refusal}: {parent.id}"
        assert refused.value.details == {"parent_key_id": parent.id}
    assert [k.id for k in await provider.get_child_keys(parent.id, include_revoked=True)] == [
        child.id
    ]
    assert await row(engine, "api_keys", parent.id) == before
    # A child issued before stays valid, and issues keys of its own.
    assert (await provider.validate_api_key(child_plain)).api_key_id == child.id
    grandchild, _ = await provider.create_api_key("g", ORG, org, parent_key_id=child.id)
    assert grandchild.parent_key_id == child.id


async def test_encrypted_storage(provider, engine, org) -> None:
    provider.backend = VersionedFernet.from_single_key(VersionedFernet.generate_key())
    key, plain = await provider.create_api_key(
        "enc", ORG, org, storage_mode=KeyStorageMode.ENCRYPTED
    )
    stored = await row(engine, "api_keys", key.id)
    assert stored["key_encrypted"].startswith("v1:")
    assert stored["storage_mode"] == "encrypted" and key.is_retrievable
    assert provider.backend.decrypt(stored["key_encrypted"]) == plain


async def test_expiry(provider, engine, org, monkeypatch) -> None:
    fixed = datetime(2030, 5, 1, 12, 0, 0)
    monkeypatch.setattr(api_key_module, "_utcnow_naive", lambda: fixed)
    provider.config.api_key_default_expiry_days = 30
    defaulted, _ = await provider.create_api_key("d", ORG, org)
    assert (await row(engine, "api_keys", defaulted.id))["expires_at"] == fixed + timedelta(30)

    explicit = datetime(2031, 1, 1, 10, 0, tzinfo=timezone(timedelta(hours=2)))
    aware, _ = await provider.create_api_key("a", ORG, org, expires_at=explicit)
    # An aware expiry is stored as the same instant in naive UTC.
    assert (await row(engine, "api_keys", aware.id))["expires_at"] == datetime(2031, 1, 1, 8, 0)
    assert aware.expires_at == explicit

    provider.config.api_key_default_expiry_days = 0
    never, _ = await provider.create_api_key("n", ORG, org)
    assert never.expires_at is None


async def test_bootstrap(provider, engine, caplog) -> None:
    caplog.set_level(logging.INFO, "korva.providers.native.mixins.api_key")
    await execute(engine, "DELETE FROM api_keys WHERE tier = 'platform'")
    provider.config.api_key_default_expiry_days = 30
    key, plain = await provider.create_bootstrap_key("root")
    assert key.tier is ApiKeyTier.PLATFORM and key.scopes == ["keys:create", "org:admin"]
    assert key.metadata == {"bootstrap": True, "created_via": "cli"} and key.expires_at is None
    record = next(r for r in caplog.records if r.getMessage() == "Created bootstrap PLATFORM key")
    assert (record.key_id, record.key_name, record.scopes) == (key.id, "root", key.scopes)
    assert plain not in caplog.text

    with pytest.raises(ValueError, match=r"^Cannot create bootstrap key: 1 PLATFORM key\(s\)"):
        await provider.create_bootstrap_key("again")
    # Expired keys still count; revoked ones do not.
    await execute(engine, "UPDATE api_keys SET expires_at = '2000-01-01' WHERE id = :id", id=key.id)
    with pytest.raises(ValueError):
        await provider.create_bootstrap_key("again")
    await provider.revoke_api_key(key.id)
    empty, _ = await provider.create_bootstrap_key("third", scopes=[])
    assert empty.scopes == []
    assert (await row(engine, "api_keys", empty.id))["scopes_json"] == "[]"
    await execute(engine, "DELETE FROM api_keys WHERE tier = 'platform'")


async def test_concurrent_bootstraps_create_one_key(provider, engine) -> None:
    await execute(engine, "DELETE FROM api_keys WHERE tier = 'platform'")
    results = await asyncio.gather(
        *(provider.create_bootstrap_key(f"root{i}") for i in range(4)), return_exceptions=True
    )
    created = [r for r in results if not isinstance(r, BaseException)]
    refused = [r for r in results if isinstance(r, ValueError)]
    assert len(created) == 1 and len(refused) == 3
    assert len(await provider.list_api_keys(tier=ApiKeyTier.PLATFORM)) == 1
    await execute(engine, "DELETE FROM api_keys WHERE tier = 'platform'")
