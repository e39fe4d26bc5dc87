"""Writes that reference a user which is not there, or goes while they work, at every isolation
level: a session for a missing or deleted user is `UserNotFoundError`, as after the deletion."""

from __future__ import annotations

import asyncio
import logging
import uuid
from typing import Any

import pytest
from support.gateway_fakes import OutsideProvider
from support.native import native_provider

from korva.core.exceptions import UserNotFoundError
from korva.core.gateway import IAMGateway
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider

from .conftest import bounded

ORG = "default"


async def _count(held: Any, table: str, user_id: str) -> int:
    column = "owner_user_id" if table == "agents" else "user_id"
    return await held.monitor.fetchval(
        f"SELECT count(*) FROM korva.{table} WHERE {column} = $1", user_id
    )


async def _user_exists(held: Any, user_id: str) -> bool:
    found = await held.monitor.fetchval("SELECT count(*) FROM korva.users WHERE id = $1", user_id)
    return bool(found)


# -- a session for a user that is not there ---------------------------------------------------


@pytest.mark.parametrize("missing", ["never there", "deleted"])
async def test_a_session_for_a_missing_user_is_user_not_found(isolated_url, holder, missing):
    async with native_provider(NativeProvider, isolated_url) as native:
        user = await native.create_user(UserCreateInput(email="gone@example.com"), ORG)
        if missing == "deleted":
            await native.delete_user(user.id, ORG)
        else:
            user = user.model_copy(update={"id": str(uuid.uuid4())})
        with pytest.raises(UserNotFoundError) as raised:
            await native.create_session(user, ORG)
        assert raised.value.details.get("user_id") == user.id
        async with holder(isolated_url) as held:
            assert await _count(held, "sessions", user.id) == 0


async def test_a_session_racing_the_deletion_of_its_user_answers_as_after_it(isolated_url, holder):
    async with native_provider(NativeProvider, isolated_url) as native:
        user = await native.create_user(UserCreateInput(email="going@example.com"), ORG)
        async with holder(isolated_url) as held:
            # The deletion is under way: the session's reference to its user waits for it.
            await held.conn.execute("DELETE FROM korva.users WHERE id = $1", user.id)
            signing_in = asyncio.create_task(native.create_session(user, ORG))
            await held.until_waiting(1)
            await held.transaction.commit()
            with pytest.raises(UserNotFoundError):
                await bounded(signing_in)
            assert await _count(held, "sessions", user.id) == 0


async def test_a_sign_in_whose_user_goes_before_its_session_fails_with_korvas_error(
    isolated_url, monkeypatch, caplog
):
    identity = {"external_id": f"ext-{uuid.uuid4().hex[:8]}", "email": "leaving@example.com"}
    async with native_provider(NativeProvider, isolated_url) as native:
        user = await native.create_user(UserCreateInput(email="leaving@example.com"), ORG)
        outside = OutsideProvider(**identity)
        await native.link_external_identity(
            user.id,
            ExternalIdentity(
                provider_type=outside.provider_type, provider_id=outside.provider_id, **identity
            ),
            ORG,
        )
        gateway = IAMGateway(auth_provider=outside, user_store=native, session_provider=native)
        create_session = native.create_session

        async def deleted_first(*args: Any, **kwargs: Any) -> Any:
            await native.delete_user(user.id, ORG)
            return await create_session(*args, **kwargs)

        monkeypatch.setattr(native, "create_session", deleted_first)
        caplog.set_level(logging.ERROR, logger="korva")
        result = await gateway.authenticate(PasswordCredentials(username="x", password="y"), ORG)
    assert result.is_err and result.error.code == ErrorCode.SESSION_ERROR
    failures = [r for r in caplog.records if r.exc_info]
    assert [type(r.exc_info[1]) for r in failures] == [UserNotFoundError]
