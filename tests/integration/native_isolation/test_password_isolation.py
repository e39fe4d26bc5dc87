"""Password changes and the other writes that end sessions or act on what they read, on a
database whose default isolation is serializable or repeatable read.

A session signed in with the old password never outlives a change, reset or set of the password,
whether it was written while the new password was being hashed, while the change waited for a
lock, or by an attacker who keeps signing in throughout; the change goes through all the same.
Ending all sessions, deactivating and deleting a user go through when a concurrent request wrote
the same rows while they waited."""

from __future__ import annotations

import asyncio
import threading
import uuid
from collections.abc import Awaitable, Callable
from datetime import UTC, datetime, timedelta
from typing import Any

import asyncpg
import pytest
from support.native import native_provider
from support.waiting import HANG_SECONDS, until

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from korva.providers.native import NativeProvider, NativeUserStoreProvider
from korva.providers.native import utils as native_utils

from .conftest import bounded

ORG = "default"
PASSWORD = "Correct-Horse-Battery-9"
NEW_PASSWORD = "Another-Horse-Battery-7"

Replace = Callable[[Any, IAMGateway, str], Awaitable[None]]


async def _set_through_gateway(native: Any, gateway: IAMGateway, user_id: str) -> None:
    result = await gateway.set_user_password(user_id, NEW_PASSWORD, ORG)
    assert result.is_ok, result.error


async def _set_by_the_store_alone(native: Any, gateway: IAMGateway, user_id: str) -> None:
    # A provider without the sign-in mixin, on the same database, as a second service runs it.
    async with native_provider(NativeUserStoreProvider, native.config) as store:
        assert await store.set_user_password(user_id, NEW_PASSWORD, ORG) is True


# Every way a password is replaced.
REPLACE: dict[str, Replace] = {
    "change_password": lambda native, _, uid: native.change_password(uid, NEW_PASSWORD, PASSWORD),
    "admin_reset_password": lambda native, _, uid: native.admin_reset_password(uid, NEW_PASSWORD),
    "gateway set_user_password": _set_through_gateway,
    "store set_user_password": _set_by_the_store_alone,
}


def _gateway(native: NativeProvider) -> IAMGateway:
    return IAMGateway(auth_provider=native, user_store=native, session_provider=native)


async def _signed_up(native: NativeProvider) -> Any:
    email = f"pw-{uuid.uuid4().hex[:10]}@example.com"
    return await native.create_user_with_password(UserCreateInput(email=email), PASSWORD, ORG)


def _old(user: Any) -> PasswordCredentials:
    return PasswordCredentials(email=user.email, password=PASSWORD)


async def _nothing_survives(gateway: IAMGateway, native: NativeProvider, user: Any, tokens):
    for token in tokens:
        assert (await gateway.validate_session(token, ORG)).is_err
    assert await native.get_active_sessions(user.id, ORG) == []
    fresh = await gateway.authenticate(
        PasswordCredentials(email=user.email, password=NEW_PASSWORD), ORG
    )
    assert fresh.is_ok, fresh.error
    assert (await gateway.authenticate(_old(user), ORG)).is_err


class _HeldHashing:
    """The password context, with new hashes held until the test releases them."""

    def __init__(self, real: Any) -> None:
        self._real = real
        self.entered = threading.Event()
        self.release = threading.Event()

    def hash(self, password: str) -> str:
        self.entered.set()
        self.release.wait(HANG_SECONDS)
        return self._real.hash(password)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)


@pytest.mark.parametrize("replace", list(REPLACE))
async def test_a_sign_in_while_the_new_password_is_hashed_keeps_no_session(
    isolated_url, monkeypatch, replace
):
    async with native_provider(NativeProvider, isolated_url, pool_size=4) as native:
        gateway = _gateway(native)
        user = await _signed_up(native)
        held = _HeldHashing(native_utils.pwd_context)
        monkeypatch.setattr(native_utils, "pwd_context", held)
        replacing = asyncio.create_task(REPLACE[replace](native, gateway, user.id))
        try:
            assert await asyncio.to_thread(held.entered.wait, HANG_SECONDS)
            # Nothing is written yet: the old password still signs in.
            signed = await gateway.authenticate(_old(user), ORG)
            assert signed.is_ok, signed.error
        finally:
            held.release.set()
        await bounded(replacing)
        await _nothing_survives(gateway, native, user, [signed.token.access_token])


@pytest.mark.parametrize("replace", list(REPLACE))
async def test_a_sign_in_the_change_waited_for_keeps_no_session(isolated_url, holder, replace):
    async with native_provider(NativeProvider, isolated_url, pool_size=4) as native:
        gateway = _gateway(native)
        user = await _signed_up(native)
        assert (await gateway.authenticate(_old(user), ORG)).is_ok  # links the identity
        async with holder(isolated_url) as held:
            # A request holding the user's row stops the sign-in's session write after it took
            # its share of the credential row; the change then comes and waits.
            await held.conn.execute("SELECT 1 FROM korva.users WHERE id = $1 FOR UPDATE", user.id)
            signing_in = asyncio.create_task(gateway.authenticate(_old(user), ORG))
            await held.until_waiting(1)
            replacing = asyncio.create_task(REPLACE[replace](native, gateway, user.id))
            await held.until_waiting(2)
            await held.transaction.rollback()
            signed, _ = await bounded(signing_in, replacing)
        tokens = [signed.token.access_token] if signed.is_ok else []
        await _nothing_survives(gateway, native, user, tokens)


@pytest.mark.parametrize("replace", ["change_password", "admin_reset_password"])
async def test_a_change_goes_through_while_old_password_sign_ins_keep_coming(isolated_url, replace):
    async with native_provider(NativeProvider, isolated_url, pool_size=8, max_overflow=0) as native:
        gateway = _gateway(native)
        user = await _signed_up(native)
        changed = asyncio.Event()
        tokens: list[str] = []

        async def keep_signing_in() -> None:
            while not changed.is_set():
                signed = await gateway.authenticate(_old(user), ORG)
                if signed.is_ok:
                    tokens.append(signed.token.access_token)

        async def signed_in() -> bool:
            await asyncio.sleep(0)
            return bool(tokens)

        async def change() -> None:
            # Once sign-ins with the old password are coming in.
            await until(signed_in, "sign-ins with the old password coming in")
            try:
                await REPLACE[replace](native, gateway, user.id)
            finally:
                changed.set()

        await bounded(change(), *(keep_signing_in() for _ in range(4)))
        await _nothing_survives(gateway, native, user, tokens)


# -- the other writes, when a concurrent request wrote their rows while they waited ------------


async def _session_row(held: Any, user_id: str) -> None:
    # A sign-in's session, written but not yet committed.
    await held.conn.execute(
        "INSERT INTO korva.sessions (id, user_id, expires_at, is_revoked) "
        "VALUES ($1, $2, $3, false)",
        str(uuid.uuid4()),
        user_id,
        datetime.now(UTC).replace(tzinfo=None) + timedelta(hours=1),
    )


async def _end_all(native, gateway, user, tokens):
    # One session was signed out meanwhile: the others are the ones this ends.
    assert await native.revoke_all_sessions(user.id, ORG) == len(tokens) - 1
    assert await native.get_active_sessions(user.id, ORG) == []


async def _deactivate(native, gateway, user, tokens):
    result = await gateway.update_user(user.id, UserUpdateInput(is_active=False), ORG)
    assert result.is_ok, result.error


async def _delete(native, gateway, user, tokens):
    assert await native.delete_user(user.id, ORG) is True
    assert await native.get_user_by_id(user.id, ORG) is None


WRITES = {
    "revoke_all_sessions": (
        lambda held, user, session_ids: held.conn.execute(
            "UPDATE korva.sessions SET is_revoked = true, revoked_at = now() WHERE id = $1",
            session_ids[0],
        ),
        _end_all,
    ),
    "deactivation": (
        lambda held, user, _: held.conn.execute(
            "UPDATE korva.users SET display_name = 'renamed' WHERE id = $1", user.id
        ),
        _deactivate,
    ),
    "delete_user": (lambda held, user, _: _session_row(held, user.id), _delete),
}


@pytest.mark.parametrize("write", list(WRITES))
async def test_a_write_that_waited_for_a_concurrent_one_goes_through(isolated_url, holder, write):
    concurrent, operation = WRITES[write]
    async with native_provider(NativeProvider, isolated_url, pool_size=4) as native:
        gateway = _gateway(native)
        user = await _signed_up(native)
        tokens = [(await native.create_session(user, ORG)).access_token for _ in range(3)]
        session_ids = [info["id"] for info in await native.get_active_sessions(user.id, ORG)]
        async with holder(isolated_url) as held:
            await concurrent(held, user, session_ids)
            running = asyncio.create_task(operation(native, gateway, user, tokens))
            await held.until_waiting(1)
            await held.transaction.commit()
            await bounded(running)
        for token in tokens:
            assert (await gateway.validate_session(token, ORG)).is_err


# -- a password write that loses to a concurrent transaction --------------------------------


async def _stage_conflicts(url: str, sqlstate: str, times: int | None) -> Any:
    """Make the first `times` updates of a credential row (every one, for None) fail with
    `sqlstate`, as a transaction that lost to a concurrent one does; the count lives in a
    sequence, which a rolled-back transaction does not undo. Returns a coroutine function that
    tells how many updates the trigger met."""
    conn = await asyncpg.connect(url.replace("postgresql+asyncpg://", "postgresql://", 1))
    limit = "true" if times is None else f"nextval('korva.staged_conflicts') <= {times}"
    try:
        await conn.execute(
            f"""
            CREATE SEQUENCE korva.staged_conflicts;
            CREATE SEQUENCE korva.staged_writes;
            CREATE FUNCTION korva.stage_conflict() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN
                PERFORM nextval('korva.staged_writes');
                IF {limit} THEN
                    RAISE EXCEPTION 'staged conflict' USING ERRCODE = '{sqlstate}';
                END IF;
                RETURN NEW;
            END $$;
            CREATE TRIGGER stage_conflict BEFORE UPDATE ON korva.local_credentials
                FOR EACH ROW EXECUTE FUNCTION korva.stage_conflict();
            """
        )
    finally:
        await conn.close()

    async def writes_met() -> int:
        conn = await asyncpg.connect(url.replace("postgresql+asyncpg://", "postgresql://", 1))
        try:
            return await conn.fetchval(
                "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM korva.staged_writes"
            )
        finally:
            await conn.close()

    return writes_met


@pytest.mark.parametrize("sqlstate", ["40001", "40P01"], ids=["serialization", "deadlock"])
@pytest.mark.parametrize("replace", list(REPLACE))
async def test_a_password_write_that_lost_once_runs_again_and_goes_through(
    isolated_url, replace, sqlstate
):
    async with native_provider(NativeProvider, isolated_url, pool_size=4) as native:
        gateway = _gateway(native)
        user = await _signed_up(native)
        signed = await gateway.authenticate(_old(user), ORG)
        assert signed.is_ok, signed.error
        writes_met = await _stage_conflicts(isolated_url, sqlstate, times=1)
        await bounded(REPLACE[replace](native, gateway, user.id))
        # Lost once, then written by the run after it.
        assert await writes_met() == 2
        await _nothing_survives(gateway, native, user, [signed.token.access_token])


@pytest.mark.parametrize("sqlstate", ["40001", "40P01"], ids=["serialization", "deadlock"])
@pytest.mark.parametrize("replace", ["change_password", "admin_reset_password"])
async def test_a_password_write_that_keeps_losing_is_unavailable_and_changes_nothing(
    isolated_url, replace, sqlstate
):
    async with native_provider(NativeProvider, isolated_url, pool_size=4) as native:
        gateway = _gateway(native)
        user = await _signed_up(native)
        signed = await gateway.authenticate(_old(user), ORG)
        writes_met = await _stage_conflicts(isolated_url, sqlstate, times=None)
        with pytest.raises(ProviderUnavailableError, match="User store unavailable"):
            await bounded(REPLACE[replace](native, gateway, user.id))
        assert await writes_met() > 1
        assert (await gateway.validate_session(signed.token.access_token, ORG)).is_ok
        assert (await gateway.authenticate(_old(user), ORG)).is_ok
