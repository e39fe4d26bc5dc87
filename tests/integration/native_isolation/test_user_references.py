"""Writes that reference a user which is not there, or goes while they work, at every isolation
level: a session for a missing or deleted user is `UserNotFoundError`, as after the deletion;
and the clean-up of a user just created deletes it only while nothing has taken it up, even a
link or a session written at that very moment."""

from __future__ import annotations

import asyncio
import logging
import uuid
from collections.abc import Awaitable, Callable
from typing import Any

import pytest
from support.gateway_fakes import OutsideProvider
from support.native import native_provider

from korva.core.exceptions import ProviderUnavailableError, UserNotFoundError
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.api_key import ApiKeyTier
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


# -- the clean-up of a user nothing has taken up ----------------------------------------------


async def _linked(native: NativeProvider, user_id: str) -> None:
    identity = ExternalIdentity(provider_type="oidc", provider_id="idp", external_id=user_id)
    await native.link_external_identity(user_id, identity, ORG)


async def _signed_in(native: NativeProvider, user_id: str) -> None:
    found = await native.get_user_by_id(user_id, ORG)
    await native.create_session(found, ORG)


async def _member(native: NativeProvider, user_id: str) -> None:
    org = await native.create_organization({"name": f"Team {user_id[:8]}"})
    await native.add_user_to_organization(user_id, org.id)


async def _password(native: NativeProvider, user_id: str) -> None:
    await native.set_user_password(user_id, "Unclaimed-Passw0rd", ORG)


async def _api_key(native: NativeProvider, user_id: str) -> None:
    await native.create_api_key(
        "mine", tier=ApiKeyTier.PERSONAL, organization_id=ORG, user_id=user_id
    )


async def _agent(native: NativeProvider, user_id: str) -> None:
    registration = AgentRegistration(
        name=f"helper {user_id[:8]}",
        agent_type=AgentType.WORKER,
        owner_user_id=user_id,
        operator_org_id=ORG,
    )
    (await native.register_agent(registration)).unwrap()


async def _integration(native: NativeProvider, user_id: str) -> None:
    await native.store_integration(user_id, "github", "token", ORG, "octo")


async def _owner(native: NativeProvider, user_id: str) -> None:
    await native.create_organization({"name": f"Own {user_id[:8]}", "owner_id": user_id})


TAKEN_UP: dict[str, Callable[[NativeProvider, str], Awaitable[None]]] = {
    "identity link": _linked,
    "session": _signed_in,
    "membership": _member,
    "password": _password,
    "api key": _api_key,
    "agent": _agent,
    "integration": _integration,
    "owned organization": _owner,
}


@pytest.mark.parametrize("taken", [None, *TAKEN_UP])
async def test_only_a_user_nothing_has_taken_up_is_deleted(isolated_url, holder, taken):
    async with native_provider(NativeProvider, isolated_url) as native:
        user = await native.create_user(UserCreateInput(email="new@example.com"), ORG)
        if taken is not None:
            await TAKEN_UP[taken](native, user.id)
        deleted = await native.delete_unclaimed_user(user.id, ORG)
        async with holder(isolated_url) as held:
            assert deleted is (taken is None)
            assert await _user_exists(held, user.id) is (taken is not None)


async def test_no_such_user_is_nothing_to_delete(isolated_url, holder):
    async with native_provider(NativeProvider, isolated_url) as native:
        user = await native.create_user(UserCreateInput(email="elsewhere@example.com"), ORG)
        assert await native.delete_unclaimed_user(str(uuid.uuid4()), ORG) is False
        # A user of another organization is none of this one's.
        assert await native.delete_unclaimed_user(user.id, "another-org") is False
        assert await native.delete_unclaimed_user("nul\x00", ORG) is False
        async with holder(isolated_url) as held:
            assert await _user_exists(held, user.id)


# What a parallel sign-in writes for the new user while the clean-up runs.
IN_FLIGHT = {
    "external_identities": (
        "INSERT INTO korva.external_identities (id, user_id, provider_type, provider_id, "
        "external_id) VALUES ($1, $2, 'oidc', 'idp', $1)"
    ),
    "sessions": (
        "INSERT INTO korva.sessions (id, user_id, expires_at, is_revoked) "
        "VALUES ($1, $2, now() + interval '1 hour', false)"
    ),
}


@pytest.mark.parametrize("table", list(IN_FLIGHT))
async def test_a_link_or_session_written_meanwhile_keeps_the_user(isolated_url, holder, table):
    """A parallel sign-in links the identity to the new user (or opens its session) while the
    attempt that created the user cleans up after a failed link: the clean-up waits for that
    write, then finds the user taken up and keeps it, with what was written."""
    async with native_provider(NativeProvider, isolated_url) as native:
        user = await native.create_user(UserCreateInput(email="raced@example.com"), ORG)
        async with holder(isolated_url) as held:
            await held.conn.execute(IN_FLIGHT[table], str(uuid.uuid4()), user.id)
            cleaning = asyncio.create_task(native.delete_unclaimed_user(user.id, ORG))
            await held.until_waiting(1)
            await held.transaction.commit()
            assert await bounded(cleaning) == [False]
            assert await _user_exists(held, user.id)
            assert await _count(held, table, user.id) == 1


async def test_a_link_after_the_clean_up_finds_no_user(isolated_url, holder):
    async with native_provider(NativeProvider, isolated_url) as native:
        user = await native.create_user(UserCreateInput(email="late@example.com"), ORG)
        assert await native.delete_unclaimed_user(user.id, ORG) is True
        with pytest.raises(UserNotFoundError):
            await _linked(native, user.id)
        with pytest.raises(UserNotFoundError):
            await native.create_session(user, ORG)


@pytest.mark.parametrize("taken_up", [True, False], ids=["taken-up-meanwhile", "left-alone"])
async def test_a_just_in_time_sign_in_that_fails_to_link_removes_only_a_user_left_alone(
    isolated_url, monkeypatch, taken_up
):
    """The store fails while this sign-in links the user it just created. A parallel sign-in of
    the same identity may have found that user by its address, linked it and signed in
    meanwhile: then the user is someone's and stays; otherwise it goes, as an orphan would."""
    marker = f"jit-{uuid.uuid4().hex[:10]}"
    identity = {"external_id": marker, "email": f"{marker}@example.com"}
    async with native_provider(NativeProvider, isolated_url) as native:
        gateway = IAMGateway(
            auth_provider=OutsideProvider(**identity),
            user_store=native,
            session_provider=native,
            enable_jit_provisioning=True,
        )
        link = native.link_external_identity
        parallel: dict[str, Any] = {}

        async def link_and_fail(user_id: str, external: ExternalIdentity, **kwargs: Any):
            if taken_up:
                await link(user_id, external, **kwargs)
                user = await native.get_user_by_id(user_id, ORG)
                parallel["token"] = await native.create_session(user, ORG)
            raise ProviderUnavailableError("User store unavailable")

        monkeypatch.setattr(native, "link_external_identity", link_and_fail)
        failed = await gateway.authenticate(PasswordCredentials(username="x", password="y"), ORG)
        monkeypatch.undo()
        assert failed.is_err and failed.error.code == ErrorCode.PROVIDER_UNAVAILABLE

        kept = await native.get_user_by_email(identity["email"], ORG)
        if taken_up:
            assert kept is not None
            session = await gateway.validate_session(parallel["token"].access_token, ORG)
            assert session.is_ok and session.value.id == kept.id
            again = await gateway.authenticate(PasswordCredentials(username="x", password="y"), ORG)
            assert again.is_ok and again.user.id == kept.id
        else:
            assert kept is None
