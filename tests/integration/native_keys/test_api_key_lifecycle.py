"""Queries, rotation, revocation and secret retrieval of API keys."""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Awaitable, Callable
from datetime import datetime, timedelta
from typing import Any

import pytest
from support.native_keys import execute, insert_org, row, set_store_clock
from support.readme import README

from korva.core.exceptions import ConfigurationError, ValidationError
from korva.core.types.api_key import ApiKey, ApiKeyTier, KeyStorageMode
from korva.providers.native.crypto import VersionedFernet
from korva.providers.native.mixins.api_key import ApiKeyRotationError, NativeApiKeyMixin

ORG = ApiKeyTier.ORGANIZATION
LOGGER = "korva.providers.native.mixins.api_key"


async def test_queries(provider, engine, org, user) -> None:
    other = await insert_org(engine)
    first, _ = await provider.create_api_key("a", ORG, org)
    personal, _ = await provider.create_api_key("b", ApiKeyTier.PERSONAL, org, user_id=user)
    platform, _ = await provider.create_api_key("p", ApiKeyTier.PLATFORM)
    # Only a platform key issues keys for another organization.
    child, _ = await provider.create_api_key("c", ORG, other, parent_key_id=platform.id)
    grandchild, _ = await provider.create_api_key("d", ORG, other, parent_key_id=child.id)
    await execute(engine, "UPDATE api_keys SET expires_at = '2000-01-01' WHERE id = :i", i=first.id)
    await provider.revoke_api_key(personal.id)

    assert (await provider.get_api_key(personal.id)).is_active is False
    assert (await provider.get_api_key(first.id, org)).id == first.id  # expired: still found
    assert await provider.get_api_key(first.id, other) is None
    assert await provider.get_api_key("missing") is None

    mine = await provider.list_api_keys(organization_id=org)
    assert [k.id for k in mine] == [first.id]
    with_revoked = await provider.list_api_keys(organization_id=org, include_revoked=True)
    assert [k.id for k in with_revoked] == [personal.id, first.id]  # newest first
    assert [k.id for k in await provider.list_api_keys(user_id=user, include_revoked=True)] == [
        personal.id
    ]
    assert await provider.list_api_keys(organization_id="") == []
    by_tier = await provider.get_api_keys_by_tier(ORG, other)
    assert [k.id for k in by_tier] == [
        k.id for k in await provider.list_api_keys(organization_id=other, tier=ORG)
    ]
    assert [k.id for k in await provider.get_child_keys(platform.id)] == [child.id]
    assert grandchild.id not in [k.id for k in await provider.get_child_keys(platform.id)]
    assert await provider.get_child_keys("missing") == []


@pytest.mark.parametrize(
    ("grace", "message"),
    [
        (-1, "grace_period_seconds must be non-negative"),
        (
            604801,
            "grace_period_seconds 604801 exceeds maximum allowed value of 604800 seconds (7 days)",
        ),
    ],
)
async def test_grace_period_bounds(provider, grace, message) -> None:
    with pytest.raises(ValueError) as caught:
        await provider.rotate_api_key("missing", grace_period_seconds=grace)
    assert str(caught.value) == message
    provider._validate_grace_period(0)
    provider._validate_grace_period(604800)


async def test_rotation(provider, engine, org, caplog, monkeypatch) -> None:
    caplog.set_level(logging.INFO, LOGGER)
    other = await insert_org(engine)
    key, old = await provider.create_api_key("k", ORG, org, scopes=["s"])
    with pytest.raises(ValueError, match=f"^API key not found: {key.id}$"):
        await provider.rotate_api_key(key.id, other)

    before = await row(engine, "api_keys", key.id)
    rotated, new = await provider.rotate_api_key(key.id, org, 0)
    after = await row(engine, "api_keys", key.id)
    assert rotated.id == key.id and rotated.key_preview == new[:8] and rotated.scopes == ["s"]
    assert after["key_hash"] != before["key_hash"] and after["previous_key_hash"] is None
    assert await provider.validate_api_key(old) is None
    record = next(r for r in caplog.records if r.getMessage() == "Rotated API key")
    assert (record.key_id, record.organization_id, record.grace_period_seconds) == (key.id, org, 0)
    assert new not in caplog.text and old not in caplog.text

    # Grace, then a rotation without grace: every older value ends at once.
    now = datetime(2030, 1, 1)
    set_store_clock(monkeypatch, NativeApiKeyMixin, lambda: now)
    _, third = await provider.rotate_api_key(key.id, grace_period_seconds=3600)
    graced = await row(engine, "api_keys", key.id)
    assert graced["previous_key_hash"] == after["key_hash"]
    assert graced["previous_key_expires_at"] == now + timedelta(hours=1)
    _, fourth = await provider.rotate_api_key(key.id)
    assert await provider.validate_api_key(new) is None
    assert await provider.validate_api_key(third) is None
    assert await provider.validate_api_key(fourth) is not None

    # Expired keys rotate and stay expired; revoked keys do not rotate.
    await execute(engine, "UPDATE api_keys SET expires_at = '2000-01-01' WHERE id = :i", i=key.id)
    expired, _ = await provider.rotate_api_key(key.id)
    assert expired.expires_at is not None and expired.expires_at.year == 2000
    await provider.revoke_api_key(key.id)
    with pytest.raises(ValueError, match=f"^Cannot rotate revoked API key: {key.id}$"):
        await provider.rotate_api_key(key.id)


PREVIOUS_KEY = (
    "previous_key_hash",
    "previous_key_preview",
    "previous_key_expires_at",
    "previous_key_encrypted",
    "previous_key_digest",
)


@pytest.mark.parametrize(
    ("grace", "accepted"),
    [
        # Without grace (a value leaked): only the new value, whatever an earlier rotation kept.
        (None, ["v2"]),
        (0, ["v2"]),
        # With grace: the value it replaces, and nothing older.
        (60, ["v1", "v2"]),
    ],
)
async def test_a_rotation_keeps_at_most_the_value_it_replaces(
    provider, engine, org, grace, accepted
) -> None:
    key, v0 = await provider.create_api_key("k", ORG, org)
    _, v1 = await provider.rotate_api_key(key.id, grace_period_seconds=3600)
    # Both remembered by the validation memo, as on a busy service.
    assert await provider.validate_api_key(v0) is not None
    assert await provider.validate_api_key(v1) is not None

    _, v2 = await provider.rotate_api_key(key.id, org, grace)
    values = {"v0": v0, "v1": v1, "v2": v2}
    valid = [name for name, plain in values.items() if await provider.validate_api_key(plain)]
    assert valid == accepted
    stored = await row(engine, "api_keys", key.id)
    if grace is None or grace == 0:
        assert [stored[column] for column in PREVIOUS_KEY] == [None] * len(PREVIOUS_KEY)


@pytest.mark.parametrize("refused", ["unknown", "other organization", "revoked"])
async def test_a_rotation_refused_for_its_key(provider, engine, org, refused) -> None:
    # Korva's refusal naming the key, and still the ValueError that callers of a rotation catch.
    key, _ = await provider.create_api_key("k", ORG, org)
    key_id, organization, message = key.id, org, f"API key not found: {key.id}"
    if refused == "unknown":
        key_id, message = "no-such-key", "API key not found: no-such-key"
    elif refused == "other organization":
        organization = await insert_org(engine)
    else:
        await provider.revoke_api_key(key.id)
        message = f"Cannot rotate revoked API key: {key.id}"
    before = await row(engine, "api_keys", key.id)
    provider.hasher.reset()
    with pytest.raises(ApiKeyRotationError) as caught:
        await provider.rotate_api_key(key_id, organization)
    assert isinstance(caught.value, ValidationError) and isinstance(caught.value, ValueError)
    assert (str(caught.value), caught.value.error_code) == (message, "validation_error")
    assert caught.value.details == {"key_id": key_id}
    assert await row(engine, "api_keys", key.id) == before
    assert provider.hasher.hash_calls == 0  # refused before the new value's hash


# The writes that hash a new value, each given a key of an organization.
HASHING_WRITES: dict[str, Callable[[Any, ApiKey], Awaitable[object]]] = {
    "create_api_key": lambda p, key: p.create_api_key("k", ORG, key.organization_id),
    "create_api_key for a parent": lambda p, key: p.create_api_key(
        "c", ORG, key.organization_id, parent_key_id=key.id
    ),
    "create_bootstrap_key": lambda p, key: p.create_bootstrap_key("boot"),
    "rotate_api_key": lambda p, key: p.rotate_api_key(key.id, key.organization_id, 60),
    "rotate_api_key of an ENCRYPTED key": lambda p, key: p.rotate_api_key(
        key.id, key.organization_id
    ),
}


@pytest.mark.parametrize("write", list(HASHING_WRITES))
async def test_no_connection_is_held_while_a_new_value_is_hashed(provider, engine, org, write):
    # Nor so any transaction: a role's idle_in_transaction_session_timeout ends none.
    provider.backend = VersionedFernet.from_single_key(VersionedFernet.generate_key())
    mode = KeyStorageMode.ENCRYPTED if "ENCRYPTED" in write else KeyStorageMode.HASHED
    key, _ = await provider.create_api_key("k", ORG, org, storage_mode=mode)
    # No active platform key (an earlier test's) stops the bootstrap.
    await execute(engine, "UPDATE api_keys SET is_active = false WHERE tier = 'platform'")
    provider.hasher.reset()
    provider.hasher.pool = provider.engine.pool
    await HASHING_WRITES[write](provider, key)
    assert provider.hasher.held == [0]


class _StoreDown(Exception):
    pass


async def test_rotation_delivers_the_new_value_before_it_commits(provider, engine, org) -> None:
    key, old = await provider.create_api_key("k", ORG, org)
    before = await row(engine, "api_keys", key.id)
    offered: list[tuple[str, str]] = []

    async def refuse(new: str) -> None:
        # Others still read the old value while the rotation is open.
        offered.append((new, (await row(engine, "api_keys", key.id))["key_hash"]))
        raise _StoreDown

    with pytest.raises(_StoreDown):
        await provider.rotate_api_key(key.id, before_commit=refuse)
    assert offered[0][1] == before["key_hash"]
    assert await row(engine, "api_keys", key.id) == before
    assert await provider.validate_api_key(old) is not None
    assert await provider.validate_api_key(offered[0][0]) is None

    delivered: list[str] = []

    async def store(new: str) -> None:
        delivered.append(new)

    _, new = await provider.rotate_api_key(key.id, before_commit=store)
    assert delivered == [new]
    assert await provider.validate_api_key(new) is not None
    assert await provider.validate_api_key(old) is None


async def test_encrypted_rotation_and_retrieval(provider, engine, org, caplog) -> None:
    caplog.set_level(logging.INFO, LOGGER)
    provider.backend = VersionedFernet.from_single_key(VersionedFernet.generate_key())
    key, plain = await provider.create_api_key("e", ORG, org, storage_mode=KeyStorageMode.ENCRYPTED)
    assert await provider.retrieve_api_key_secret(key.id) == plain
    record = next(r for r in caplog.records if r.getMessage() == "API key secret retrieved")
    assert (record.key_id, record.key_preview, record.organization_id) == (key.id, plain[:8], org)

    _, new = await provider.rotate_api_key(key.id, grace_period_seconds=60)
    stored = await row(engine, "api_keys", key.id)
    assert stored["previous_key_encrypted"] is None
    assert provider.backend.decrypt(stored["key_encrypted"]) == new
    assert await provider.retrieve_api_key_secret(key.id, org) == new

    # Without a backend: a rotation refuses, before the new value's hash, and writes nothing;
    # retrieval warns.
    backend, provider.backend = provider.backend, None
    provider.hasher.reset()
    with pytest.raises(ConfigurationError, match=f"^Cannot rotate ENCRYPTED-mode key {key.id}:"):
        await provider.rotate_api_key(key.id)
    assert provider.hasher.hash_calls == 0
    assert (await row(engine, "api_keys", key.id))["key_hash"] == stored["key_hash"]
    caplog.clear()
    assert await provider.retrieve_api_key_secret(key.id) is None
    assert caplog.records[-1].getMessage() == (
        "Cannot retrieve API key secret: no encryption keys configured"
    )

    # A ciphertext of a key version no longer held: refused with an ERROR line, no details.
    provider.backend = VersionedFernet.from_single_key(VersionedFernet.generate_key(), version=2)
    caplog.clear()
    assert await provider.retrieve_api_key_secret(key.id) is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("ERROR", "Failed to decrypt API key secret")
    ]
    assert caplog.records[0].exc_info is None
    provider.backend = backend

    # Revocation wipes both ciphertexts and keeps the other previous-key columns.
    assert await provider.revoke_api_key(key.id, org) is True
    revoked = await row(engine, "api_keys", key.id)
    assert revoked["key_encrypted"] is None and revoked["previous_key_encrypted"] is None
    assert revoked["previous_key_hash"] is not None and revoked["is_active"] is False
    caplog.clear()
    assert await provider.retrieve_api_key_secret(key.id) is None
    assert await provider.retrieve_api_key_secret("missing") is None
    assert caplog.records == []


def _readable(backend, stored: dict) -> set[str]:
    """The plain values that the row's columns decrypt to."""
    plains = set()
    for value in stored.values():
        if isinstance(value, str) and value.startswith("v"):
            try:
                plains.add(backend.decrypt(value))
            except Exception:  # noqa: BLE001, S112 - not a ciphertext of this backend
                continue
    return plains


async def test_a_retired_value_is_not_kept_readable(provider, engine, org, monkeypatch) -> None:
    provider.backend = VersionedFernet.from_single_key(VersionedFernet.generate_key())
    key, old = await provider.create_api_key("e", ORG, org, storage_mode=KeyStorageMode.ENCRYPTED)
    now = datetime(2030, 1, 1)
    set_store_clock(monkeypatch, NativeApiKeyMixin, lambda: now)
    _, new = await provider.rotate_api_key(key.id, grace_period_seconds=60)
    # In grace the old value is checked against its hash: no ciphertext of it is kept.
    assert await provider.validate_api_key(old) is not None
    assert _readable(provider.backend, await row(engine, "api_keys", key.id)) == {new}
    now += timedelta(seconds=61)
    assert await provider.validate_api_key(old) is None
    assert _readable(provider.backend, await row(engine, "api_keys", key.id)) == {new}
    assert await provider.retrieve_api_key_secret(key.id) == new


@pytest.mark.parametrize("clearing", ["rotation", "rotation in grace", "statement"])
async def test_a_ciphertext_an_earlier_korva_kept_is_cleared(
    provider, engine, org, clearing
) -> None:
    # An earlier korva kept the retired value's ciphertext beside its hash.
    provider.backend = VersionedFernet.from_single_key(VersionedFernet.generate_key())
    key, old = await provider.create_api_key("e", ORG, org, storage_mode=KeyStorageMode.ENCRYPTED)
    _, new = await provider.rotate_api_key(key.id, grace_period_seconds=600)
    await execute(
        engine,
        "UPDATE api_keys SET previous_key_encrypted = :c WHERE id = :i",
        c=provider.backend.encrypt(old),
        i=key.id,
    )
    if clearing == "statement":
        statement = "UPDATE korva.api_keys SET previous_key_encrypted = NULL"
        assert f"`{statement}`" in README.read_text()
        await execute(engine, statement)
        assert await provider.validate_api_key(old) is not None  # still in grace
    else:
        grace = 600 if clearing == "rotation in grace" else None
        _, new = await provider.rotate_api_key(key.id, grace_period_seconds=grace)
    assert _readable(provider.backend, await row(engine, "api_keys", key.id)) == {new}
    assert await provider.validate_api_key(new) is not None
    assert await provider.retrieve_api_key_secret(key.id) == new


async def test_revocation(provider, engine, org, caplog) -> None:
    caplog.set_level(logging.INFO, LOGGER)
    other = await insert_org(engine)
    key, _ = await provider.create_api_key("k", ORG, org)
    assert await provider.revoke_api_key(key.id, other) is False
    assert await provider.revoke_api_key(key.id) is True
    first = (await row(engine, "api_keys", key.id))["revoked_at"]
    assert await provider.revoke_api_key(key.id) is False
    assert (await row(engine, "api_keys", key.id))["revoked_at"] == first
    revoked_lines = [r for r in caplog.records if r.getMessage() == "Revoked API key"]
    assert len(revoked_lines) == 1 and revoked_lines[0].key_id == key.id


async def test_concurrent_rotation_and_revocation(provider, engine, org) -> None:
    """Whichever commits first, a revocation is never undone by a rotation."""
    provider.backend = VersionedFernet.from_single_key(VersionedFernet.generate_key())
    provider.hasher.delay = 0.02
    for _ in range(5):
        key, _ = await provider.create_api_key("k", ORG, org, storage_mode=KeyStorageMode.ENCRYPTED)
        outcome = await asyncio.gather(
            provider.rotate_api_key(key.id),
            provider.revoke_api_key(key.id),
            return_exceptions=True,
        )
        stored = await row(engine, "api_keys", key.id)
        assert outcome[1] is True
        assert stored["is_active"] is False and stored["key_encrypted"] is None
        if isinstance(outcome[0], BaseException):
            assert str(outcome[0]) == f"Cannot rotate revoked API key: {key.id}"


async def test_concurrent_rotations_are_serialised(provider, org) -> None:
    key, original = await provider.create_api_key("k", ORG, org)
    provider.hasher.delay = 0.05
    results = await asyncio.gather(
        *(provider.rotate_api_key(key.id, grace_period_seconds=600) for _ in range(3))
    )
    # Every caller's record describes the key it was handed.
    assert all(record.key_preview == plain[:8] for record, plain in results)
    # Each rotation kept the key current before it: the last two keys work, nothing older.
    valid = [plain for _, plain in results if await provider.validate_api_key(plain)]
    assert len(valid) == 2
    assert await provider.validate_api_key(original) is None
