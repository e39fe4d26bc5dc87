"""API keys over HTTP, served by two workers of one application (each a process with a provider of
its own, its pool and validation memo, on one database): what ends a key ends it at every worker,
at once."""

from __future__ import annotations

import uuid
from collections.abc import Iterator

import httpx
import pytest
from support.waiting import HANG_SECONDS

from korva.core.types.api_key import ApiKeyTier
from korva.core.types.inputs import UserCreateInput
from korva.providers.native.mixins.api_key import ApiKeyRotationError

from .conftest import ORG
from .key_service import workers


@pytest.fixture(scope="module")
def key_workers(native_url: str) -> Iterator[list[str]]:
    with workers(native_url) as urls:
        yield urls


async def _answers(urls: list[str], plain: str) -> list[tuple[int, str | None]]:
    """Each worker's status for the key, and the organization it opens."""
    answers = []
    async with httpx.AsyncClient(timeout=HANG_SECONDS) as client:
        for url in urls:
            response = await client.get(f"{url}/key", headers={"X-API-Key": plain})
            body = response.json() if response.status_code == 200 else {}
            answers.append((response.status_code, body.get("organization_id")))
    return answers


def _name() -> str:
    return f"key-{uuid.uuid4().hex[:8]}"


@pytest.mark.parametrize("grace", [None, 0])
async def test_a_rotation_without_grace_ends_every_older_value(native, key_workers, grace):
    # A value rotated out with a grace period, then a rotation because a value leaked.
    key, v0 = await native.create_api_key(_name(), ApiKeyTier.ORGANIZATION, ORG)
    _, v1 = await native.rotate_api_key(key.id, grace_period_seconds=3600)
    for plain in (v0, v1):  # each worker now remembers both as verified
        assert await _answers(key_workers, plain) == [(200, ORG)] * 2
    _, v2 = await native.rotate_api_key(key.id, grace_period_seconds=grace)
    assert await _answers(key_workers, v0) == [(401, None)] * 2
    assert await _answers(key_workers, v1) == [(401, None)] * 2
    assert await _answers(key_workers, v2) == [(200, ORG)] * 2


async def test_a_member_removed_from_an_organization_keeps_no_key_there(native, key_workers):
    org = (await native.create_organization({"name": f"org-{uuid.uuid4().hex[:10]}"})).id
    user = (
        await native.create_user(UserCreateInput(email=f"u-{uuid.uuid4().hex}@example.com"), ORG)
    ).id
    assert await native.add_user_to_organization(user, org) is True
    key, plain = await native.create_api_key(_name(), ApiKeyTier.PERSONAL, org, user_id=user)
    _, home = await native.create_api_key(_name(), ApiKeyTier.PERSONAL, ORG, user_id=user)
    assert await _answers(key_workers, plain) == [(200, org)] * 2

    assert await native.remove_user_from_organization(user, org) is True
    assert await _answers(key_workers, plain) == [(401, None)] * 2
    assert await _answers(key_workers, home) == [(200, ORG)] * 2
    with pytest.raises(ApiKeyRotationError):
        await native.rotate_api_key(key.id)
    assert await native.list_api_keys(organization_id=org) == []
