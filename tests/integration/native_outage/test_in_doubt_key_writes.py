"""API key writes whose COMMIT's answer was lost: the server committed them, the caller was told
the store is unavailable. What the README tells a caller to do before retrying: read back, with
the calls it names, and revoke a stray key."""

from __future__ import annotations

import uuid
from typing import Any

import pytest
from support.native import native_provider
from support.pg_proxy import pg_proxy

from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.api_key import ApiKeyTier
from korva.providers.native import NativeProvider

ORG = "default"


async def test_a_graced_rotation_answered_as_an_outage_is_read_back_before_a_retry(database):
    with pg_proxy(database) as proxy:
        async with native_provider(
            NativeProvider, proxy.url, pool_size=1, max_overflow=0, enable_audit_log=False
        ) as provider:
            key, in_use = await provider.create_api_key("service", ApiKeyTier.ORGANIZATION, ORG)
            delivered: list[str] = []

            async def deliver(new_value: str) -> None:
                delivered.append(new_value)

            proxy.lose_answer("COMMIT")
            with pytest.raises(ProviderUnavailableError, match="^API key store unavailable$"):
                await provider.rotate_api_key(key.id, ORG, 3600, before_commit=deliver)
            assert proxy.lost_answers == 1

            # Read back: the delivered value opens the key, so the rotation was applied, and
            # the value in use stays valid through its grace period.
            assert await provider.validate_api_key(delivered[0]) is not None
            assert await provider.validate_api_key(in_use) is not None
            # Retried all the same, the rotation would end the value every client still uses.
            _, retried = await provider.rotate_api_key(key.id, ORG, 3600)
            assert await provider.validate_api_key(in_use) is None
            assert await provider.validate_api_key(retried) is not None

            # Not applied (the connection closed before the COMMIT reached the server): the
            # delivered value opens nothing, the old one alone works, and it is rotated again.
            proxy.close_before("COMMIT")
            with pytest.raises(ProviderUnavailableError, match="^API key store unavailable$"):
                await provider.rotate_api_key(key.id, ORG, 3600, before_commit=deliver)
            assert proxy.closed_before == 1
            assert await provider.validate_api_key(delivered[-1]) is None
            assert await provider.validate_api_key(retried) is not None
            _, again = await provider.rotate_api_key(key.id, ORG, 3600)
            assert await provider.validate_api_key(retried) is not None
            assert await provider.validate_api_key(again) is not None

            # Without grace, one applied and made again ends nothing the first had not ended.
            proxy.lose_answer("COMMIT")
            with pytest.raises(ProviderUnavailableError):
                await provider.rotate_api_key(key.id, ORG, before_commit=deliver)
            _, last = await provider.rotate_api_key(key.id, ORG)
            for ended in (retried, again, delivered[-1]):
                assert await provider.validate_api_key(ended) is None
            assert await provider.validate_api_key(last) is not None


async def test_a_key_creation_answered_as_an_outage_leaves_a_key_to_revoke(database):
    with pg_proxy(database) as proxy:
        async with native_provider(
            NativeProvider, proxy.url, pool_size=1, max_overflow=0, enable_audit_log=False
        ) as provider:
            mark = {"request": str(uuid.uuid4())}
            proxy.lose_answer("COMMIT")
            with pytest.raises(ProviderUnavailableError, match="^API key store unavailable$"):
                await provider.create_api_key(
                    "in doubt", ApiKeyTier.ORGANIZATION, ORG, metadata=mark
                )
            assert proxy.lost_answers == 1

            def marked(keys: list[Any]) -> list[Any]:
                return [key for key in keys if key.metadata == mark]

            # Read back: a key with the mark exists, active, and nobody has its value.
            [stray] = marked(await provider.list_api_keys(organization_id=ORG))
            assert stray.is_active
            assert await provider.revoke_api_key(stray.id) is True
            assert marked(await provider.list_api_keys(organization_id=ORG)) == []
            _, plain = await provider.create_api_key(
                "in doubt", ApiKeyTier.ORGANIZATION, ORG, metadata=mark
            )
            assert await provider.validate_api_key(plain) is not None
            assert len(marked(await provider.list_api_keys(organization_id=ORG))) == 1
