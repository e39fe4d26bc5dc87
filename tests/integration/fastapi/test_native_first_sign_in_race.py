"""Parallel first sign-ins of one identity race to link it (or, just in time, to create its user).
Losing to an identical link is success: every sign-in answers with a session and the link is
stored once. An identity that turns out to be linked to another user is a failed result, never
an exception. The race is forced: every sign-in has read "no link" (and, where it looks, "no
user with this e-mail") before any of them writes. A sign-in that lost the race and then cannot
read the winner's user (the database went down) answers the outage."""

from __future__ import annotations

import asyncio
import uuid
from typing import Any

import pytest
from sqlalchemy import func, select
from support.gateway_fakes import OutsideProvider
from support.outages import database_down
from support.races import hold_until_all_have_read
from support.waiting import HANG_SECONDS

from korva.core.exceptions import UserAlreadyExistsError
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.core.types.result import ErrorCode
from korva.providers.native.models import ExternalIdentityModel, UserModel

from .conftest import ORG, PASSWORD

PARALLEL = 5


async def _in_parallel(sign_in: Any, times: int = PARALLEL) -> list[Any]:
    # The bound only stops a broken run (a barrier nobody else reaches).
    async with asyncio.timeout(HANG_SECONDS):
        return await asyncio.gather(*(sign_in() for _ in range(times)))


async def _count(native: Any, *where: Any, of: Any = ExternalIdentityModel) -> int:
    async with native._session_factory() as session:
        return (await session.execute(select(func.count()).select_from(of).where(*where))).scalar()


async def _links_of(native: Any, external_id: str) -> list[str]:
    async with native._session_factory() as session:
        found = await session.execute(
            select(ExternalIdentityModel.user_id).where(
                ExternalIdentityModel.external_id == external_id
            )
        )
        return list(found.scalars().all())


async def test_parallel_first_password_sign_ins_all_get_a_session(
    native, make_gateway, monkeypatch
):
    gateway = make_gateway()
    email = f"first-{uuid.uuid4().hex[:10]}@example.com"
    user = await native.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)
    assert await _links_of(native, user.id) == []
    hold_until_all_have_read(monkeypatch, native, "get_user_by_external_identity", PARALLEL)

    results = await _in_parallel(
        lambda: gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), ORG)
    )

    assert [r.error for r in results if r.is_err] == []
    assert {r.user.id for r in results} == {user.id}
    monkeypatch.undo()
    for result in results:
        assert (await gateway.validate_session(result.token.access_token, ORG)).is_ok
    assert await _links_of(native, user.id) == [user.id]


async def test_an_identity_linked_to_another_user_meanwhile_is_a_failed_sign_in(
    native, make_gateway, audit, monkeypatch
):
    gateway = make_gateway()
    email = f"taken-{uuid.uuid4().hex[:10]}@example.com"
    user = await native.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)
    other = await native.create_user(
        UserCreateInput(email=f"other-{uuid.uuid4().hex[:10]}@example.com"), ORG
    )
    original = native.get_user_by_external_identity

    async def linked_elsewhere_after_the_read(identity: ExternalIdentity, **kwargs: Any) -> Any:
        found = await original(identity, **kwargs)
        if not await _links_of(native, identity.external_id):
            # Another request links this identity to someone else before this one links it.
            await native.link_external_identity(other.id, identity, ORG)
        return found

    monkeypatch.setattr(native, "get_user_by_external_identity", linked_elsewhere_after_the_read)
    result = await gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), ORG)

    assert result.is_err and result.error.code == ErrorCode.USER_NOT_FOUND
    assert await _links_of(native, user.id) == [other.id]
    assert await native.get_active_sessions(user.id, ORG) == []
    assert "login_success" not in audit.types


@pytest.mark.parametrize("jit", [False, True], ids=["no-provisioning", "provisioning"])
async def test_a_user_deleted_between_its_email_lookup_and_the_link_is_a_result(
    native, make_gateway, monkeypatch, jit
):
    # An outside identity whose address names a local user, who is deleted (by another
    # request) right after this sign-in found it: answered as a sign-in after the deletion.
    marker = f"gone-{uuid.uuid4().hex[:10]}"
    email = f"{marker}@example.com"
    gone = await native.create_user(UserCreateInput(email=email), ORG)
    original = native.get_user_by_email

    async def deleted_after_the_read(address: str, **kwargs: Any) -> Any:
        found = await original(address, **kwargs)
        if found is not None and found.id == gone.id:
            await native.delete_user(gone.id, ORG)
        return found

    monkeypatch.setattr(native, "get_user_by_email", deleted_after_the_read)
    gateway = make_gateway(
        auth_provider=OutsideProvider(external_id=marker, email=email),
        enable_jit_provisioning=jit,
    )
    result = await gateway.authenticate(PasswordCredentials(username="x", password="y"), ORG)

    if jit:
        assert result.is_ok, result.error
        assert result.user.id != gone.id and result.user.email == email
        assert await _links_of(native, marker) == [result.user.id]
    else:
        assert result.is_err and result.error.code == ErrorCode.USER_NOT_FOUND
        assert await _links_of(native, marker) == []


@pytest.mark.parametrize("with_email", [True, False], ids=["email", "no-email"])
async def test_parallel_just_in_time_sign_ins_provision_one_user(
    native, make_gateway, monkeypatch, with_email
):
    marker = f"jit-{uuid.uuid4().hex[:10]}"
    fields: dict[str, Any] = {"external_id": marker, "display_name": marker}
    if with_email:
        fields["email"] = f"{marker}@example.com"
    gateway = make_gateway(auth_provider=OutsideProvider(**fields), enable_jit_provisioning=True)
    # All have found neither a link nor a user by e-mail before any creates a user.
    hold_until_all_have_read(monkeypatch, native, "get_user_by_external_identity", PARALLEL)
    if with_email:
        hold_until_all_have_read(monkeypatch, native, "get_user_by_email", PARALLEL)

    results = await _in_parallel(
        lambda: gateway.authenticate(PasswordCredentials(username="x", password="y"), ORG)
    )

    assert [r.error for r in results if r.is_err] == []
    user_ids = {r.user.id for r in results}
    assert len(user_ids) == 1
    assert await _links_of(native, marker) == list(user_ids)
    # The users that lost the race to link are gone again.
    assert await _count(native, UserModel.display_name == marker, of=UserModel) == 1
    monkeypatch.undo()
    for result in results:
        assert (await gateway.validate_session(result.token.access_token, ORG)).is_ok


async def test_a_lost_just_in_time_race_then_an_outage_is_an_outage(
    native, native_url, pg_url, make_gateway, audit, monkeypatch
):
    marker = f"jit-{uuid.uuid4().hex[:10]}"
    outside = OutsideProvider(external_id=marker, email=f"{marker}@example.com")
    gateway = make_gateway(auth_provider=outside, enable_jit_provisioning=True)
    credentials = PasswordCredentials(username="x", password="y")
    create_user, read_link = native.create_user, native.get_user_by_external_identity
    winners: list[Any] = []

    async def read_in_an_outage(*args: Any, **kwargs: Any) -> Any:
        with database_down(pg_url, native_url):
            return await read_link(*args, **kwargs)

    async def create_after_a_parallel_sign_in(*args: Any, **kwargs: Any) -> Any:
        # A parallel first sign-in of the identity provisions its user first; this creation
        # then finds the address taken, and the database goes down as the winner is read.
        monkeypatch.setattr(native, "create_user", create_user)
        winners.append(await gateway.authenticate(credentials, ORG))
        monkeypatch.setattr(native, "get_user_by_external_identity", read_in_an_outage)
        with pytest.raises(UserAlreadyExistsError) as lost:
            await create_user(*args, **kwargs)
        raise lost.value

    monkeypatch.setattr(native, "create_user", create_after_a_parallel_sign_in)
    result = await gateway.authenticate(credentials, ORG)

    assert result.is_err and result.error.code == ErrorCode.PROVIDER_UNAVAILABLE, result.error
    [winner] = winners
    assert winner.is_ok, winner.error
    assert "provider_unavailable" in [event.error_code for event in audit.events]
    monkeypatch.undo()
    # The database is back: the identity signs in as the winner's user, the only one made.
    again = await gateway.authenticate(credentials, ORG)
    assert again.is_ok and again.user.id == winner.user.id
    assert await _links_of(native, marker) == [winner.user.id]
    assert await _count(native, UserModel.email == f"{marker}@example.com", of=UserModel) == 1
