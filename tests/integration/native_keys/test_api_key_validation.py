"""Validating presented API keys: candidates, grace periods, the two verifications, the memo."""

from __future__ import annotations

import asyncio
import hashlib
import threading
from datetime import UTC, datetime, timedelta

import pytest
from sqlalchemy import text
from support.native_keys import execute, row, set_store_clock
from support.waiting import HANG_SECONDS, until

from korva.core.types.api_key import ApiKeyTier, KeyBindingMode
from korva.providers.native.mixins import _api_key_rows as rows_module
from korva.providers.native.mixins.api_key import NativeApiKeyMixin
from korva.providers.native.models import ApiKeyModel

ORG = ApiKeyTier.ORGANIZATION


@pytest.fixture
def clock(monkeypatch):
    """The store's naive UTC clock, settable by the test."""
    state = {"now": datetime(2030, 1, 1, 12, 0, 0)}
    set_store_clock(monkeypatch, NativeApiKeyMixin, lambda: state["now"])
    return state


async def test_current_key(provider, engine, org, clock) -> None:
    key, plain = await provider.create_api_key(
        "k", ORG, org, scopes=["a:read"], binding_mode=KeyBindingMode.DPOP, bound_jkt="thumb"
    )
    identity = await provider.validate_api_key(plain)
    assert identity.api_key_id == key.id and identity.scopes == ["a:read"]
    assert identity.organization_id == org
    assert (identity.binding_mode, identity.bound_jkt) == (KeyBindingMode.DPOP, "thumb")
    assert (await row(engine, "api_keys", key.id))["last_used_at"] == clock["now"]
    assert threading.get_ident() not in provider.hasher.threads


@pytest.mark.parametrize("presented", ["", "korva_", "nope", "korva_\x00abc", "korva_\udc80x"])
async def test_unusable_or_unknown_keys(provider, org, presented) -> None:
    await provider.create_api_key("k", ORG, org)
    assert await provider.validate_api_key(presented) is None


async def test_expiry_boundary_and_revocation(provider, engine, org, clock) -> None:
    end = clock["now"]
    key, plain = await provider.create_api_key("k", ORG, org, expires_at=end)
    clock["now"] = end - timedelta(microseconds=1)
    assert await provider.validate_api_key(plain) is not None  # just before its end
    before = (await row(engine, "api_keys", key.id))["last_used_at"]
    for clock["now"] in (end, end + timedelta(microseconds=1)):  # at its end, and after
        assert await provider.validate_api_key(plain) is None
    assert (await row(engine, "api_keys", key.id))["last_used_at"] == before
    # A rotation keeps the end: the new value is refused at it too.
    clock["now"] = end
    rotated, new_plain = await provider.rotate_api_key(key.id, grace_period_seconds=60)
    assert rotated.expires_at == end.replace(tzinfo=UTC)
    for presented in (plain, new_plain):
        assert await provider.validate_api_key(presented) is None

    other, other_plain = await provider.create_api_key("r", ORG, org)
    # Revoked but still active: verified, matched, refused.
    await execute(engine, "UPDATE api_keys SET revoked_at = now() WHERE id = :id", id=other.id)
    provider.hasher.reset()
    assert await provider.validate_api_key(other_plain) is None
    assert provider.hasher.verify_calls  # it was verified
    # Inactive rows are never candidates: no verification spent on them.
    await execute(engine, "UPDATE api_keys SET is_active = false WHERE id = :id", id=other.id)
    provider.hasher.reset()
    await execute(
        engine, "UPDATE api_keys SET key_preview = 'zzzzzzzz' WHERE id <> :id", id=other.id
    )
    assert await provider.validate_api_key(other_plain) is None
    assert provider.hasher.verify_calls == []


async def test_two_verifications_per_candidate(provider, engine, org, clock) -> None:
    # Three keys stored before digests existed, sharing one preview: one plain, one in grace,
    # and the presented one.
    plain_row, _ = await provider.create_api_key("a", ORG, org)
    graced, _ = await provider.create_api_key("b", ORG, org)
    target, target_plain = await provider.create_api_key("c", ORG, org)
    preview = target_plain[:8]
    await execute(
        engine,
        "UPDATE api_keys SET key_preview = :p, key_digest = NULL WHERE id IN (:a, :b, :c)",
        p=preview,
        a=plain_row.id,
        b=graced.id,
        c=target.id,
    )
    await execute(
        engine,
        "UPDATE api_keys SET previous_key_hash = 'prevhash', previous_key_preview = 'xxxxxxxx',"
        " previous_key_expires_at = :t WHERE id = :id",
        t=clock["now"] + timedelta(hours=1),
        id=graced.id,
    )
    hashes = {
        r: (await row(engine, "api_keys", r))["key_hash"]
        for r in (plain_row.id, graced.id, target.id)
    }
    provider.hasher.reset()
    wrong = preview + "y" * 41
    assert await provider.validate_api_key(wrong) is None
    targets = [h for k, h in provider.hasher.verify_calls if k == wrong]
    # Every candidate costs two verifications; a row in grace verifies both of its hashes.
    assert len(targets) == 6
    assert targets.count(hashes[plain_row.id]) == 2 and targets.count(hashes[target.id]) == 2
    assert targets.count(hashes[graced.id]) == 1 and targets.count("prevhash") == 1
    assert (await provider.validate_api_key(target_plain)).api_key_id == target.id
    await execute(engine, "UPDATE api_keys SET is_active = false WHERE organization_id = :o", o=org)


async def test_rotation_grace(provider, engine, org, clock) -> None:
    key, old = await provider.create_api_key("k", ORG, org)
    _, new = await provider.rotate_api_key(key.id, grace_period_seconds=60)
    assert (await provider.validate_api_key(old)).api_key_id == key.id
    assert (await provider.validate_api_key(new)).api_key_id == key.id
    clock["now"] += timedelta(seconds=60)  # exactly at the end: over
    assert await provider.validate_api_key(old) is None
    assert (await provider.validate_api_key(new)).api_key_id == key.id
    # The ended window is still stored: the matching row itself is never cleaned.
    assert (await row(engine, "api_keys", key.id))["previous_key_hash"] is not None


async def test_cleanup_of_non_matching_candidates(provider, engine, org, clock) -> None:
    stale, _ = await provider.create_api_key("stale", ORG, org)
    fresh, _ = await provider.create_api_key("fresh", ORG, org)
    _, presented = await provider.create_api_key("presented", ORG, org)
    for key_id, expiry in ((stale.id, -1), (fresh.id, 3600)):
        await execute(
            engine,
            "UPDATE api_keys SET key_preview = :p, key_digest = NULL, previous_key_hash = 'h', "
            "previous_key_preview = 'pppppppp', previous_key_encrypted = 'v1:c', "
            "previous_key_digest = 'd', previous_key_expires_at = :t WHERE id = :id",
            p=presented[:8],
            t=clock["now"] + timedelta(seconds=expiry),
            id=key_id,
        )
    assert await provider.validate_api_key(presented[:8] + "x" * 41) is None
    cleared = await row(engine, "api_keys", stale.id)
    assert [cleared[c] for c in ("previous_key_hash", "previous_key_preview")] == [None, None]
    assert cleared["previous_key_digest"] is None
    assert cleared["previous_key_expires_at"] is None and cleared["previous_key_encrypted"] is None
    assert (await row(engine, "api_keys", fresh.id))["previous_key_hash"] == "h"
    await execute(engine, "UPDATE api_keys SET is_active = false WHERE organization_id = :o", o=org)


async def test_cleanup_keeps_a_window_opened_since_the_read(provider, engine, org, clock) -> None:
    key, _ = await provider.create_api_key("k", ORG, org)
    await execute(
        engine,
        "UPDATE api_keys SET previous_key_hash = 'h', previous_key_expires_at = :t WHERE id = :id",
        t=clock["now"] - timedelta(seconds=1),
        id=key.id,
    )
    async with provider._session_factory() as session:
        model = await session.get(ApiKeyModel, key.id)
        # A rotation commits a fresh window after this validation read the row.
        await execute(
            engine,
            "UPDATE api_keys SET previous_key_hash = 'new', previous_key_expires_at = :t "
            "WHERE id = :id",
            t=clock["now"] + timedelta(hours=1),
            id=key.id,
        )
        await provider._cleanup_expired_grace_period(session, model, clock["now"])
    assert (await row(engine, "api_keys", key.id))["previous_key_hash"] == "new"


async def test_memo_skips_repeated_verification(provider, engine, org, clock) -> None:
    key, plain = await provider.create_api_key("k", ORG, org)
    assert await provider.validate_api_key(plain) is not None
    provider.hasher.reset()
    clock["now"] += timedelta(seconds=5)
    assert (await provider.validate_api_key(plain)).api_key_id == key.id
    assert provider.hasher.verify_calls == []
    # The row is still read and written: last use moves, revocation is honoured at once.
    assert (await row(engine, "api_keys", key.id))["last_used_at"] == clock["now"]
    await provider.revoke_api_key(key.id)
    assert await provider.validate_api_key(plain) is None


async def test_memo_follows_rotation_and_expiry(provider, engine, org, clock) -> None:
    key, old = await provider.create_api_key("k", ORG, org)
    assert await provider.validate_api_key(old) is not None
    _, new = await provider.rotate_api_key(key.id, grace_period_seconds=30)
    provider.hasher.reset()
    # The remembered hash is now the previous one: still valid in grace, without verifying.
    assert (await provider.validate_api_key(old)).api_key_id == key.id
    assert provider.hasher.verify_calls == []
    clock["now"] += timedelta(seconds=31)
    assert await provider.validate_api_key(old) is None
    # A rotation without grace: the remembered key no longer matches anything.
    assert await provider.validate_api_key(new) is not None
    await provider.rotate_api_key(key.id)
    assert await provider.validate_api_key(new) is None
    # An expired key stays refused although it is remembered.
    _, newest = await provider.rotate_api_key(key.id)
    assert await provider.validate_api_key(newest) is not None
    await execute(engine, "UPDATE api_keys SET expires_at = '2000-01-01' WHERE id = :id", id=key.id)
    assert await provider.validate_api_key(newest) is None


async def test_memo_is_bypassed_for_a_replaced_matcher(provider, org, clock) -> None:
    _, plain = await provider.create_api_key("k", ORG, org)
    assert await provider.validate_api_key(plain) is not None

    class Strict(type(provider)):
        def _check_key_match(self, key, model, now):  # noqa: ANN001, ANN202
            super()._check_key_match(key, model, now)
            return False

    strict = Strict(provider.config)
    strict._hasher = provider._hasher
    strict._api_key_validation_memo = provider._api_key_memo()
    try:
        assert await strict.validate_api_key(plain) is None
    finally:
        await strict.close()


def _digest(plain: str) -> str:
    return hashlib.sha256(plain.encode()).hexdigest()


@pytest.fixture(params=["driver", "session"])
def validator(request, provider):
    """The provider on its request path (statements on the driver), or on ORM sessions (the
    path a replaced grace clean-up takes)."""
    if request.param == "driver":
        return provider

    class OnSessions(type(provider)):
        async def _cleanup_expired_grace_period(self, session, model, now):  # noqa: ANN001, ANN202
            await super()._cleanup_expired_grace_period(session, model, now)

    provider.__class__ = OnSessions
    assert provider._validation_engine() is None
    return provider


async def test_a_wrong_key_sharing_a_real_preview_costs_no_slow_hash(
    validator, engine, org, clock
) -> None:
    keys = [await validator.create_api_key(f"k{i}", ORG, org) for i in range(3)]
    preview = keys[0][1][:8]
    # However many keys share the preview (with a long prefix, every key does).
    await execute(
        engine, "UPDATE api_keys SET key_preview = :p WHERE organization_id = :o", p=preview, o=org
    )
    for key, plain in keys:
        assert (await row(engine, "api_keys", key.id))["key_digest"] == _digest(plain)
    validator.hasher.reset()
    for wrong in (preview + "y" * 41, preview, keys[0][1] + "x"):
        assert await validator.validate_api_key(wrong) is None
    assert validator.hasher.verify_calls == []
    # The right key is found by its digest, and its one row is verified as before.
    key, plain = keys[1]
    assert (await validator.validate_api_key(plain)).api_key_id == key.id
    assert {hashed for _, hashed in validator.hasher.verify_calls} == {
        (await row(engine, "api_keys", key.id))["key_hash"]
    }
    await execute(engine, "UPDATE api_keys SET is_active = false WHERE organization_id = :o", o=org)


async def test_a_key_stored_without_a_digest_gets_it_on_its_next_validation(
    validator, engine, org, clock
) -> None:
    key, plain = await validator.create_api_key("legacy", ORG, org)
    await execute(engine, "UPDATE api_keys SET key_digest = NULL WHERE id = :id", id=key.id)
    wrong = plain[:8] + "y" * 41
    validator.hasher.reset()
    assert await validator.validate_api_key(wrong) is None
    assert validator.hasher.verify_calls  # the preview path, for this row only until it is filled
    assert (await row(engine, "api_keys", key.id))["key_digest"] is None

    assert (await validator.validate_api_key(plain)).api_key_id == key.id
    stored = await row(engine, "api_keys", key.id)
    assert stored["key_digest"] == _digest(plain) and stored["last_used_at"] == clock["now"]
    validator.hasher.reset()
    assert await validator.validate_api_key(wrong) is None
    assert validator.hasher.verify_calls == []
    assert (await validator.validate_api_key(plain)).api_key_id == key.id
    await execute(engine, "UPDATE api_keys SET is_active = false WHERE organization_id = :o", o=org)


async def test_rotation_carries_the_digest_into_the_grace_period(
    validator, engine, org, clock
) -> None:
    key, old = await validator.create_api_key("k", ORG, org)
    _, new = await validator.rotate_api_key(key.id, grace_period_seconds=60)
    stored = await row(engine, "api_keys", key.id)
    assert (stored["key_digest"], stored["previous_key_digest"]) == (_digest(new), _digest(old))
    validator.hasher.reset()
    assert (await validator.validate_api_key(old)).api_key_id == key.id
    assert (await validator.validate_api_key(new)).api_key_id == key.id
    assert await validator.validate_api_key(old[:8] + "y" * 41) is None
    assert await validator.validate_api_key(new[:8] + "y" * 41) is None
    assert all(presented in (old, new) for presented, _ in validator.hasher.verify_calls)
    clock["now"] += timedelta(seconds=60)
    assert await validator.validate_api_key(old) is None

    # A key rotated before digests existed: its previous key gets its digest when it is used.
    legacy, legacy_old = await validator.create_api_key("legacy", ORG, org)
    await execute(engine, "UPDATE api_keys SET key_digest = NULL WHERE id = :id", id=legacy.id)
    _, legacy_new = await validator.rotate_api_key(legacy.id, grace_period_seconds=60)
    assert (await row(engine, "api_keys", legacy.id))["previous_key_digest"] is None
    assert (await validator.validate_api_key(legacy_old)).api_key_id == legacy.id
    stored = await row(engine, "api_keys", legacy.id)
    assert stored["previous_key_digest"] == _digest(legacy_old)
    assert stored["key_digest"] == _digest(legacy_new)
    await execute(engine, "UPDATE api_keys SET is_active = false WHERE organization_id = :o", o=org)


async def test_a_rotation_that_writes_no_digest_leaves_both_keys_findable(
    validator, engine, org, clock
) -> None:
    # An instance of an earlier release sharing the database rotates without digests: the
    # replaced key's digest must not stay on the row, or the new key would be found nowhere.
    key, old = await validator.create_api_key("k", ORG, org)
    new = validator._generate_api_key()
    await execute(
        engine,
        "UPDATE api_keys SET previous_key_hash = key_hash, previous_key_preview = key_preview, "
        "previous_key_expires_at = :until, key_hash = :h, key_preview = :p WHERE id = :id",
        until=clock["now"] + timedelta(seconds=60),
        h=validator._hash_api_key(new),
        p=new[:8],
        id=key.id,
    )
    stored = await row(engine, "api_keys", key.id)
    assert (stored["key_digest"], stored["previous_key_digest"]) == (None, None)
    assert (await validator.validate_api_key(new)).api_key_id == key.id
    assert (await validator.validate_api_key(old)).api_key_id == key.id
    clock["now"] += timedelta(seconds=60)
    assert await validator.validate_api_key(old) is None
    assert (await validator.validate_api_key(new)).api_key_id == key.id
    assert (await row(engine, "api_keys", key.id))["key_digest"] == _digest(new)
    await execute(engine, "UPDATE api_keys SET is_active = false WHERE organization_id = :o", o=org)


async def use_stamp(engine, key_id: str) -> tuple[datetime | None, str]:
    """The key's `last_used_at` and its row version (which every write of the row changes)."""
    async with engine.connect() as conn:
        found = await conn.execute(
            text("SELECT last_used_at, xmin::text FROM api_keys WHERE id = :id"), {"id": key_id}
        )
        return tuple(found.one())


async def test_the_use_stamp_is_written_at_most_once_a_second(validator, engine, org, clock):
    key, plain = await validator.create_api_key("busy", ORG, org)
    start = clock["now"]
    assert await validator.validate_api_key(plain) is not None
    stamped = await use_stamp(engine, key.id)
    assert stamped[0] == start
    for later in (0.001, 0.5, 0.999999):
        clock["now"] = start + timedelta(seconds=later)
        assert (await validator.validate_api_key(plain)).api_key_id == key.id
        assert await use_stamp(engine, key.id) == stamped  # the row is not written
    clock["now"] = start + timedelta(seconds=1)
    assert await validator.validate_api_key(plain) is not None
    assert (await use_stamp(engine, key.id))[0] == clock["now"]
    # Revocation is still read on every request, between two stamps too.
    clock["now"] += timedelta(milliseconds=10)
    await validator.revoke_api_key(key.id)
    assert await validator.validate_api_key(plain) is None


async def test_the_stamp_statement_keeps_a_younger_stamp(
    validator, engine, org, clock, monkeypatch
):
    # Validations that read the row before another one stamped it still send their stamp: the
    # statement itself writes only over a stamp at least a second old.
    key, plain = await validator.create_api_key("raced", ORG, org)
    assert await validator.validate_api_key(plain) is not None
    stamped = await use_stamp(engine, key.id)
    monkeypatch.setattr(rows_module, "stamp_due", lambda last_used_at, now: True)
    clock["now"] += timedelta(milliseconds=500)
    assert await validator.validate_api_key(plain) is not None
    assert await use_stamp(engine, key.id) == stamped
    clock["now"] += timedelta(milliseconds=500)
    assert await validator.validate_api_key(plain) is not None
    assert (await use_stamp(engine, key.id))[0] == clock["now"]


async def test_concurrent_first_validations_share_one_verification(
    provider, org, monkeypatch
) -> None:
    key, plain = await provider.create_api_key("cold", ORG, org)
    hasher = provider.hasher
    gate = threading.Event()
    verify = hasher.verify

    def held(presented: str, hashed: str) -> bool:
        gate.wait(HANG_SECONDS)
        return verify(presented, hashed)

    reads = []
    memo_index = provider._memo_match_index

    def read(*args):  # noqa: ANN002, ANN202
        reads.append(1)
        return memo_index(*args)

    monkeypatch.setattr(hasher, "verify", held)
    monkeypatch.setattr(provider, "_memo_match_index", read)
    hasher.reset()
    validations = [asyncio.create_task(provider.validate_api_key(plain)) for _ in range(50)]
    try:
        # Every validation has read the row and given its connection back before the first
        # verification ends.
        await until(
            lambda: len(reads) == 50 and provider.engine.pool.checkedout() == 0,
            "every validation's read done and its connection back",
        )
    finally:
        gate.set()
    identities = await asyncio.gather(*validations)
    assert {identity.api_key_id for identity in identities} == {key.id}
    # One check of the one row: two verifications in all, not two per validation.
    assert len(hasher.verify_calls) == 2
    assert len(provider._api_key_flights()) == 0


async def test_a_held_row_is_not_waited_for_by_the_stamp(validator, engine, org, clock):
    # A rotation holding the row while it delivers the new value (or any other writer) must not
    # hold up the key's requests: their stamp skips the row and is written by a later one.
    key, plain = await validator.create_api_key("held", ORG, org)
    assert await validator.validate_api_key(plain) is not None
    stamped = await use_stamp(engine, key.id)
    async with engine.connect() as holder:
        transaction = await holder.begin()
        await holder.execute(
            text("SELECT id FROM api_keys WHERE id = :id FOR UPDATE"), {"id": key.id}
        )
        clock["now"] += timedelta(seconds=5)
        # A guard against a hang, not a measure: the validation answers while the row is held.
        found = await asyncio.wait_for(validator.validate_api_key(plain), timeout=HANG_SECONDS)
        assert found.api_key_id == key.id
        await transaction.rollback()
    assert await use_stamp(engine, key.id) == stamped
    clock["now"] += timedelta(seconds=1)
    assert await validator.validate_api_key(plain) is not None
    assert (await use_stamp(engine, key.id))[0] == clock["now"]
