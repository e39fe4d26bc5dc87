"""Legacy key recognition and the migrator on the real native API key provider."""

from __future__ import annotations

import hashlib
import logging
from datetime import datetime
from typing import Any

import pytest
from support.native_keys import row

from korva.core.types.api_key import ApiKeyTier
from korva.migration import VARNOKeyInfo, VARNOMigrator
from korva.migration import varno_adapter as va
from korva.providers.native.mixins.api_key import TierValidationError

LEGACY_ID = "0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b"
CLIENT = f"sk-client-{LEGACY_ID}"
USER = f"sk-user-{LEGACY_ID}"


@pytest.mark.parametrize(
    ("key", "kind"),
    [
        (CLIENT, "client"),
        (USER, "user"),
        (f"{CLIENT}\n", "client"),  # one trailing line feed is accepted and kept
        ("sk-client-" + "-" * 36, "client"),  # any arrangement of hex digits and hyphens
        (f"{CLIENT}\n\n", None),
        (f"{CLIENT} ", None),
        (f" {CLIENT}", None),
        (CLIENT.upper(), None),
        ("sk-client-" + LEGACY_ID.upper(), None),
        ("sk-client-" + LEGACY_ID[:35], None),
        ("sk-client-" + LEGACY_ID + "a", None),
        ("sk-client-", None),
        ("sk-user-", None),
        ("", None),
        ("korva_" + "a" * 43, None),
    ],
)
def test_legacy_key_patterns(key: str, kind: str | None) -> None:
    info = va.parse_varno_key(key)
    assert va.is_varno_key(key) is (kind is not None)
    assert (va.parse_varno_client_key(key) is not None) is (kind == "client")
    assert (va.parse_varno_user_key(key) is not None) is (kind == "user")
    if kind is None:
        assert info is None
        return
    tier = ApiKeyTier.ORGANIZATION if kind == "client" else ApiKeyTier.PERSONAL
    assert info == VARNOKeyInfo(
        original_key=key, key_type=kind, uuid=key.rstrip("\n")[-36:], korva_tier=tier
    )
    assert "\n" not in info.uuid
    # The legacy key is a secret: its record shows neither the key nor its identifier.
    assert info.uuid not in repr(info)


def test_a_key_that_is_not_text_is_a_type_error() -> None:
    with pytest.raises(TypeError):
        va.parse_varno_key(None)  # type: ignore[arg-type]


async def test_migrations_issue_working_keys_without_keeping_the_legacy_secret(
    provider: Any, org: str, user: str, caplog: pytest.LogCaptureFixture
) -> None:
    migrator = VARNOMigrator(provider)
    caplog.set_level(logging.INFO, logger="korva.migration.varno_adapter")

    client_key, client_plain = await migrator.migrate_varno_key_by_format(
        CLIENT, name="legacy client", organization_id=org, user_id=user, scopes=["read"]
    )
    assert client_key.tier == ApiKeyTier.ORGANIZATION and client_key.user_id is None
    fingerprint = "sha256:" + hashlib.sha256(LEGACY_ID.encode()).hexdigest()
    assert list(client_key.metadata) == [
        "old_varno_uuid",
        "old_varno_type",
        "migrated_from",
        "migration_type",
        "migrated_at",
    ]
    assert client_key.metadata["old_varno_uuid"] == fingerprint
    assert client_key.metadata["old_varno_type"] == "client"
    assert client_key.metadata["migration_type"] == "client"
    migrated_at = datetime.fromisoformat(client_key.metadata["migrated_at"])
    assert migrated_at.utcoffset() is not None and migrated_at.utcoffset().total_seconds() == 0
    stored = await row(provider.engine, "api_keys", client_key.id)
    assert LEGACY_ID not in str(stored)
    identity = await provider.validate_api_key(client_plain)
    assert identity is not None and identity.tier == ApiKeyTier.ORGANIZATION
    assert identity.scopes == ["read"]

    caller: dict[str, Any] = {"team": "ops", "migrated_from": "elsewhere"}
    user_key, user_plain = await migrator.migrate_varno_key_by_format(
        USER, name="legacy user", organization_id=org, user_id=user, metadata=caller
    )
    assert user_key.tier == ApiKeyTier.PERSONAL and user_key.user_id == user
    assert user_key.scopes == []
    assert caller["migrated_from"] == "varno" and caller["team"] == "ops"
    assert list(caller)[:2] == ["team", "migrated_from"]
    assert user_key.metadata == caller
    assert (await provider.validate_api_key(user_plain)) is not None
    assert migrator.migrated_count == 2 and migrator.failed_count == 0

    records = [r for r in caplog.records if r.name == "korva.migration.varno_adapter"]
    assert [r.getMessage() for r in records] == [
        "Migrated VARNO client to Korva ORGANIZATION tier",
        "Migrated VARNO user to Korva PERSONAL tier",
    ]
    assert records[1].user_id == "[REDACTED]" and records[1].key_id == user_key.id
    assert all(user not in str(r.__dict__) for r in records)

    migrator.reset_counters()
    assert (migrator.migrated_count, migrator.failed_count) == (0, 0)


async def test_direct_migrations_and_their_failures(
    provider: Any, org: str, user: str, caplog: pytest.LogCaptureFixture
) -> None:
    migrator = VARNOMigrator(provider)
    empty: dict[str, Any] = {}
    key, _ = await migrator.migrate_varno_client("client", org, metadata=empty)
    assert empty == {}
    assert list(key.metadata) == ["migrated_from", "migration_type", "migrated_at"]

    key, _ = await migrator.migrate_varno_user("user", org, user)
    assert key.metadata["migration_type"] == "user" and key.tier == ApiKeyTier.PERSONAL

    caller = {"ticket": "T-1"}
    with pytest.raises(ValueError, match="^user_id is required for VARNO user key migration$"):
        await migrator.migrate_varno_key_by_format(USER, "user", org, metadata=caller)
    assert caller["old_varno_type"] == "user" and "migrated_from" not in caller

    with pytest.raises(TierValidationError):
        await migrator.migrate_varno_client("no org", None)  # type: ignore[arg-type]
    assert migrator.migrated_count == 2 and migrator.failed_count == 0
    assert len(await provider.list_api_keys(organization_id=org)) == 2

    caplog.set_level(logging.WARNING, logger="korva.migration.varno_adapter")
    for text, shown in [("sk-clientX1", "sk-clien"), ("abcde", "abcde")]:
        assert await migrator.migrate_varno_key_by_format(text, "x", org) is None
        assert caplog.records[-1].getMessage() == f"Not a valid VARNO key format: {shown}..."
    assert migrator.migrated_count == 2
