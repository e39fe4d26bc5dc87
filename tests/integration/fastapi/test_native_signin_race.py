"""A sign-in that verified a password which a change, reset or administrative set replaces before
its session is written gets no session: the gateway answers as for wrong credentials, the
provider refuses the session, and no live session of the user remains. The race is forced: the
password operation runs inside the sign-in, between verification and session, or holds its
credential row while the session is being written."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import Awaitable, Callable
from typing import Any

import asyncpg
import pytest
from sqlalchemy import select
from support.waiting import until

from korva.core.exceptions import InvalidCredentialsError
from korva.core.types.audit import AuditEventType
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.core.types.result import ErrorCode
from korva.providers.native.models import SessionModel

from .conftest import ORG, PASSWORD

NEW_PASSWORD = "Another-Horse-Battery-7"

PasswordOperation = Callable[[Any, str], Awaitable[Any]]

# Each of the three ways a password is replaced.
OPERATIONS: dict[str, PasswordOperation] = {
    "change_password": lambda native, uid: native.change_password(uid, NEW_PASSWORD, PASSWORD),
    "admin_reset_password": lambda native, uid: native.admin_reset_password(uid, NEW_PASSWORD),
    "set_user_password": lambda native, uid: native.set_user_password(uid, NEW_PASSWORD, ORG),
}


async def _elsewhere(operation: str, native: Any, user_id: str) -> None:
    """The operation as another request runs it: in a task of its own."""
    await asyncio.create_task(OPERATIONS[operation](native, user_id))


async def _new_user(native: Any) -> Any:
    email = f"race-{uuid.uuid4().hex[:10]}@example.com"
    return await native.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)


async def _session_rows(native: Any, user_id: str) -> list[SessionModel]:
    async with native._session_factory() as session:
        found = await session.execute(select(SessionModel).where(SessionModel.user_id == user_id))
        return list(found.scalars().all())


def _pause_before_session(monkeypatch: Any, native: Any, during: Callable[[], Awaitable[Any]]):
    """Run `during` to completion after the sign-in verified the password and before its session
    is written (the session provider's call is the first thing after)."""
    original = native.create_session

    async def create_session(*args: Any, **kwargs: Any) -> Any:
        await during()
        return await original(*args, **kwargs)

    monkeypatch.setattr(native, "create_session", create_session)


@pytest.mark.parametrize("operation", list(OPERATIONS))
async def test_gateway_sign_in_loses_its_session_to_a_password_change(
    native, make_gateway, audit, monkeypatch, operation
):
    gateway = make_gateway()
    user = await _new_user(native)
    wrong = await gateway.authenticate(PasswordCredentials(email=user.email, password="x"), ORG)
    wrong_event = audit.only()
    audit.events.clear()

    _pause_before_session(monkeypatch, native, lambda: _elsewhere(operation, native, user.id))
    raced = await gateway.authenticate(
        PasswordCredentials(email=user.email, password=PASSWORD), ORG
    )

    # Read as a wrong password reads: nothing tells of the race.
    assert raced.is_err
    assert (raced.error.code, raced.error.message) == (wrong.error.code, wrong.error.message)
    assert raced.error.code == ErrorCode.AUTHENTICATION_FAILED
    event = audit.only()
    assert event.event_type == AuditEventType.LOGIN_ERROR and event.user_id is None
    assert (event.error_code, event.message) == (wrong_event.error_code, wrong_event.message)
    assert await _session_rows(native, user.id) == []
    # The new password signs in, in the same task.
    monkeypatch.undo()
    fresh = await gateway.authenticate(
        PasswordCredentials(email=user.email, password=NEW_PASSWORD), ORG
    )
    assert fresh.is_ok and (await gateway.validate_session(fresh.token.access_token, ORG)).is_ok


@pytest.mark.parametrize("operation", list(OPERATIONS))
async def test_provider_refuses_the_session_of_a_replaced_password(native, operation):
    user = await _new_user(native)
    await native.authenticate(PasswordCredentials(email=user.email, password=PASSWORD), ORG)
    await _elsewhere(operation, native, user.id)

    with pytest.raises(InvalidCredentialsError, match="^Invalid credentials$"):
        await native.create_session(user, ORG)
    assert await _session_rows(native, user.id) == []
    assert await native.get_active_sessions(user.id, ORG) == []


async def test_a_change_made_by_the_signing_in_task_itself_keeps_its_session(native):
    # Signing in with the old password to change it, then opening a session: the task knows the
    # new password, so its session rests on that one.
    user = await _new_user(native)
    await native.authenticate(PasswordCredentials(email=user.email, password=PASSWORD), ORG)
    await native.change_password(user.id, NEW_PASSWORD, PASSWORD)
    token = await native.create_session(user, ORG)
    assert await native.validate_session(token.access_token, ORG) is not None


async def test_another_users_reset_leaves_the_sign_in_alone(native, make_gateway, monkeypatch):
    gateway = make_gateway()
    user, other = await _new_user(native), await _new_user(native)
    _pause_before_session(
        monkeypatch, native, lambda: native.admin_reset_password(other.id, NEW_PASSWORD)
    )
    signed_in = await gateway.authenticate(
        PasswordCredentials(email=user.email, password=PASSWORD), ORG
    )
    assert signed_in.is_ok
    assert (await gateway.validate_session(signed_in.token.access_token, ORG)).is_ok


# -- a password operation in flight while the session is written ------------------------------


def _libpq(url: str) -> str:
    return url.replace("postgresql+asyncpg://", "postgresql://", 1)


@pytest.mark.parametrize("operation", list(OPERATIONS))
async def test_a_session_written_while_the_password_changes_is_refused(
    native, native_url, operation
):
    user = await _new_user(native)
    # An earlier session, whose row the test holds: the operation stops right after writing the
    # new hash, when it comes to end that session, with its transaction open.
    await native.create_session(user, ORG)
    earlier_id = (await native.get_active_sessions(user.id, ORG))[0]["id"]
    blocker = await asyncpg.connect(_libpq(native_url))
    monitor = await asyncpg.connect(_libpq(native_url))

    async def waiting_on_locks() -> int:
        return await monitor.fetchval(
            "SELECT count(*) FROM pg_stat_activity "
            "WHERE datname = current_database() AND wait_event_type = 'Lock'"
        )

    try:
        holding = blocker.transaction()
        await holding.start()
        await blocker.execute("SELECT 1 FROM korva.sessions WHERE id = $1 FOR UPDATE", earlier_id)
        await native.authenticate(PasswordCredentials(email=user.email, password=PASSWORD), ORG)

        changing = asyncio.create_task(OPERATIONS[operation](native, user.id))
        await until(lambda: _at_least(waiting_on_locks, 1), "the operation waiting for the row")
        signing_in = asyncio.create_task(native.create_session(user, ORG))
        # The session waits for the operation's credential row (or, unguarded, is written).
        await until(
            lambda: _done_or(signing_in, waiting_on_locks, 2), "the session written or waiting"
        )
        await holding.rollback()

        await changing
        with pytest.raises(InvalidCredentialsError, match="^Invalid credentials$"):
            await signing_in
    finally:
        await blocker.close()
        await monitor.close()
    assert await native.get_active_sessions(user.id, ORG) == []
    assert all(row.is_revoked for row in await _session_rows(native, user.id))


async def _at_least(count: Callable[[], Awaitable[int]], n: int) -> bool:
    return await count() >= n


async def _done_or(task: asyncio.Task[Any], count: Callable[[], Awaitable[int]], n: int) -> bool:
    return task.done() or await count() >= n


def test_the_note_of_a_verified_password_shows_no_credential():
    import contextvars

    from korva.providers.native.mixins import _verified_password as verified_password

    def noted() -> str:
        verified_password.note("postgresql://app:s3cret@db/app", "user-1", "$argon2id$v=19$hash")
        return repr(verified_password._verified.get())

    shown = contextvars.copy_context().run(noted)
    assert "user-1" in shown
    assert "s3cret" not in shown and "argon2id" not in shown
