"""Recognise the legacy ``varno`` API keys and reissue them as korva API keys.

A legacy client key ("sk-client-" and 36 characters) becomes an ORGANIZATION key, a legacy user
key ("sk-user-" and 36 characters) a PERSONAL key. The legacy key is only classified, never
verified, looked up or reused: the new plain key comes fresh from the API key provider. The 36
characters after the prefix are the whole legacy secret, so they are kept nowhere in the clear:
the new key's metadata carries their SHA-256 fingerprint.
"""

from __future__ import annotations

import hashlib
import logging
import re
from dataclasses import dataclass, field
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any

from korva.core.types.api_key import ApiKeyTier

if TYPE_CHECKING:
    from korva.core.types.api_key import ApiKey
    from korva.providers.native.api_key_provider import NativeApiKeyProvider

logger = logging.getLogger(__name__)

__all__ = [
    "VARNO_CLIENT_KEY_PATTERN",
    "VARNO_USER_KEY_PATTERN",
    "VARNOKeyInfo",
    "VARNOMigrator",
    "is_varno_key",
    "legacy_key_fingerprint",
    "parse_varno_client_key",
    "parse_varno_key",
    "parse_varno_user_key",
]

VARNO_CLIENT_KEY_PATTERN = re.compile(r"^sk-client-([a-f0-9-]{36})$")
VARNO_USER_KEY_PATTERN = re.compile(r"^sk-user-([a-f0-9-]{36})$")


@dataclass
class VARNOKeyInfo:
    """A recognised legacy key. The key and its identifier are secrets: they stay out of the
    record's representation."""

    original_key: str = field(repr=False)
    key_type: str
    uuid: str = field(repr=False)
    korva_tier: ApiKeyTier


def legacy_key_fingerprint(identifier: str) -> str:
    """ "sha256:" and the lower-case hex SHA-256 of a legacy key's identifier: enough to match a
    migrated key to its legacy holder, useless for presenting the legacy key."""
    return "sha256:" + hashlib.sha256(identifier.encode("utf-8")).hexdigest()


def parse_varno_client_key(key: str) -> VARNOKeyInfo | None:
    match = VARNO_CLIENT_KEY_PATTERN.match(key)
    if match is None:
        return None
    return VARNOKeyInfo(
        original_key=key,
        key_type="client",
        uuid=match.group(1),
        korva_tier=ApiKeyTier.ORGANIZATION,
    )


def parse_varno_user_key(key: str) -> VARNOKeyInfo | None:
    match = VARNO_USER_KEY_PATTERN.match(key)
    if match is None:
        return None
    return VARNOKeyInfo(
        original_key=key,
        key_type="user",
        uuid=match.group(1),
        korva_tier=ApiKeyTier.PERSONAL,
    )


def parse_varno_key(key: str) -> VARNOKeyInfo | None:
    info = parse_varno_client_key(key)
    if info is not None:
        return info
    return parse_varno_user_key(key)


def is_varno_key(key: str) -> bool:
    return parse_varno_key(key) is not None


def _migration_metadata(metadata: dict[str, Any] | None) -> dict[str, Any]:
    # A caller's non-empty mapping is filled in place; otherwise a new one is used.
    return metadata if metadata else {}


def _now_text() -> str:
    return datetime.now(UTC).isoformat()


class VARNOMigrator:
    """Issues korva API keys for holders of legacy keys through an API key provider."""

    def __init__(self, api_key_provider: NativeApiKeyProvider) -> None:
        self._provider = api_key_provider
        self._migrated_count = 0
        self._failed_count = 0

    async def migrate_varno_client(
        self,
        name: str,
        organization_id: str,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> tuple[ApiKey, str]:
        """An ORGANIZATION key for a legacy client: the pair (key record, new plain key)."""
        migration = _migration_metadata(metadata)
        migration["migrated_from"] = "varno"
        migration["migration_type"] = "client"
        migration["migrated_at"] = _now_text()
        api_key, plain_key = await self._provider.create_api_key(
            name=name,
            tier=ApiKeyTier.ORGANIZATION,
            organization_id=organization_id,
            scopes=scopes,
            expires_at=expires_at,
            metadata=migration,
        )
        self._migrated_count += 1
        logger.info(
            "Migrated VARNO client to Korva ORGANIZATION tier",
            extra={"key_id": api_key.id, "organization_id": organization_id},
        )
        return api_key, plain_key

    async def migrate_varno_user(
        self,
        name: str,
        organization_id: str,
        user_id: str,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> tuple[ApiKey, str]:
        """A PERSONAL key for a legacy user key: the pair (key record, new plain key)."""
        migration = _migration_metadata(metadata)
        migration["migrated_from"] = "varno"
        migration["migration_type"] = "user"
        migration["migrated_at"] = _now_text()
        api_key, plain_key = await self._provider.create_api_key(
            name=name,
            tier=ApiKeyTier.PERSONAL,
            organization_id=organization_id,
            user_id=user_id,
            scopes=scopes,
            expires_at=expires_at,
            metadata=migration,
        )
        self._migrated_count += 1
        logger.info(
            "Migrated VARNO user to Korva PERSONAL tier",
            extra={
                "key_id": api_key.id,
                "organization_id": organization_id,
                "user_id": "[REDACTED]",
            },
        )
        return api_key, plain_key

    async def migrate_varno_key_by_format(
        self,
        old_key: str,
        name: str,
        organization_id: str,
        user_id: str | None = None,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> tuple[ApiKey, str] | None:
        """The migration that the legacy key's form calls for, or None for no legacy key."""
        info = parse_varno_key(old_key)
        if info is None:
            logger.warning("Not a valid VARNO key format: " + old_key[:8] + "...")
            return None
        migration = _migration_metadata(metadata)
        migration["old_varno_uuid"] = legacy_key_fingerprint(info.uuid)
        migration["old_varno_type"] = info.key_type
        if info.korva_tier == ApiKeyTier.ORGANIZATION:
            return await self.migrate_varno_client(
                name=name,
                organization_id=organization_id,
                scopes=scopes,
                expires_at=expires_at,
                metadata=migration,
            )
        if user_id is None:
            raise ValueError("user_id is required for VARNO user key migration")
        return await self.migrate_varno_user(
            name=name,
            organization_id=organization_id,
            user_id=user_id,
            scopes=scopes,
            expires_at=expires_at,
            metadata=migration,
        )

    @property
    def migrated_count(self) -> int:
        return self._migrated_count

    @property
    def failed_count(self) -> int:
        return self._failed_count

    def reset_counters(self) -> None:
        self._migrated_count = 0
        self._failed_count = 0
