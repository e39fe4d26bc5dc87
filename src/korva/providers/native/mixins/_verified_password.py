"""The password a sign-in verified, carried to the session that the sign-in opens.

A sign-in takes two calls: `authenticate` verifies the password, `create_session` writes the
session row. A password change or reset ends the user's sessions in its own transaction, so a row
written just after that commit, by a sign-in that verified the old password just before it, would
outlive the change. `authenticate` therefore notes, for the running task, the hash it verified,
and `create_session` writes the row only while that hash is still the stored one: in the same
statement, under a share lock on the credential row, so that a change in flight is waited for and
then decides.

The note is a context variable: it follows the task that signed in (the gateway runs both calls in
one task) and never reaches another request. It names the database and the user, so it guards
only sessions of that user in that database; a task that verified no password (single sign-on, an
application's own call to `create_session`) writes its session as before.

The other side is `replace_password`, the one write of every password change, reset and set: it
locks the credential row before anything else, so it waits for the guarded session writes in
flight and holds up those that come after; it then stores the new hash and ends the user's
sessions, those written while it waited included, and commits. No connection is held while a
password is hashed or verified: callers do that work before, with no transaction open.
"""

from __future__ import annotations

import logging
from contextvars import ContextVar
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from sqlalchemy import Boolean, DateTime, String, insert, literal, select

from korva.core.exceptions import InvalidCredentialsError, UserNotFoundError
from korva.providers.native._writes import writes
from korva.providers.native.mixins._entitlement import end_sessions
from korva.providers.native.mixins._sql import affected_rows
from korva.providers.native.mixins._user_queries import upsert_credential
from korva.providers.native.models import LocalCredentialModel, SessionModel, UserModel
from korva.providers.native.utils import utcnow_naive

if TYPE_CHECKING:
    from datetime import datetime

    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

logger = logging.getLogger("korva.providers.native.mixins.session")


@dataclass(frozen=True, slots=True)
class _Verified:
    # The database URL may carry its password and the hash is a credential: neither is shown.
    database: str = field(repr=False)
    user_id: str
    hashed_secret: str = field(repr=False)


_verified: ContextVar[_Verified | None] = ContextVar("korva_verified_password", default=None)


def forget() -> None:
    """Drop the task's note (a new sign-in attempt starts)."""
    _verified.set(None)


def note(database: str, user_id: str, hashed_secret: str) -> None:
    """The task verified this user's password against this stored hash."""
    _verified.set(_Verified(database, user_id, hashed_secret))


def renote(database: str, user_id: str, hashed_secret: str) -> None:
    """The task itself stored a new hash for the user: its later sessions rest on that one."""
    held = _verified.get()
    if held is not None and (held.database, held.user_id) == (database, user_id):
        note(database, user_id, hashed_secret)


async def add_session_row(
    session: AsyncSession, database: str, session_id: str, user_id: str, expires_at: datetime
) -> None:
    """Add the session row to `session` (not committed). When the task verified the user's
    password, the row is written only while that password is still the stored one; otherwise
    `InvalidCredentialsError`, the answer to a wrong password."""
    held = _verified.get()
    if held is None or (held.database, held.user_id) != (database, user_id):
        session.add(
            SessionModel(id=session_id, user_id=user_id, expires_at=expires_at, is_revoked=False)
        )
        return
    source = (
        select(
            literal(session_id, String()),
            LocalCredentialModel.user_id,
            literal(expires_at, DateTime()),
            literal(False, Boolean()),
        )
        .where(
            LocalCredentialModel.user_id == user_id,
            LocalCredentialModel.hashed_secret == held.hashed_secret,
        )
        # A change in flight holds the row: wait for it, then see whether the hash still stands.
        .with_for_update(read=True)
    )
    written = await session.execute(
        insert(SessionModel).from_select(["id", "user_id", "expires_at", "is_revoked"], source)
    )
    if affected_rows(written) == 0:
        logger.warning(
            "Session refused: the password changed after the sign-in verified it",
            extra={"user_id": user_id},
        )
        raise InvalidCredentialsError("Invalid credentials")


# One whole write (see `_writes`): it runs at read committed whatever the database's default, so
# it rests on its row locks, not on a snapshot. Each statement sees what was committed before it
# ran, and the statement that ends the sessions reaches those written by the sign-ins that the
# lock waited for.
@writes("User store unavailable")
async def replace_password(
    session_factory: async_sessionmaker[AsyncSession],
    user_id: str,
    hashed_secret: str,
    algo: str,
    *,
    verified: str | None = None,
) -> bool:
    """Store the user's new password hash and end every session of the user, in one
    transaction; true once committed.

    With `verified` (the stored hash that the caller's current password was checked against),
    the hash is replaced only while that one is still stored: false otherwise, nothing written.
    `UserNotFoundError` when the user does not exist.
    """
    async with session_factory() as session:
        # The user row first, as deleting a user locks it: the user stays while this runs.
        user = (
            await session.execute(
                select(UserModel.id)
                .where(UserModel.id == user_id)
                .with_for_update(read=True, key_share=True)
            )
        ).scalar_one_or_none()
        if user is None:
            raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
        # Waits for the sign-ins writing their sessions under a share lock of this row; those
        # that come later wait for this commit and then find the new hash.
        stored = (
            await session.execute(
                select(LocalCredentialModel.hashed_secret)
                .where(LocalCredentialModel.user_id == user_id)
                .with_for_update()
            )
        ).scalar_one_or_none()
        if verified is not None and stored != verified:
            return False
        now = utcnow_naive()
        await session.execute(upsert_credential(user_id, hashed_secret, algo, now))
        await session.execute(end_sessions(user_id, now))
        await session.commit()
    return True
