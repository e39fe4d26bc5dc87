"""Passwords of the native user store: creating a user with a password, setting a user's
password without the old one, and checking a password. Hashing and verification run in worker
threads."""

from __future__ import annotations

import asyncio

from korva.core.exceptions import ConfigurationError, UserNotFoundError
from korva.core.types.inputs import UserCreateInput
from korva.core.types.user import User
from korva.providers.native._writes import reads, writes
from korva.providers.native.mixins import _user_fields as fields
from korva.providers.native.mixins import _user_queries as users
from korva.providers.native.mixins import _verified_password as verified_password
from korva.providers.native.mixins._sql import checks_text
from korva.providers.native.mixins._user_creation import check_password_policy
from korva.providers.native.mixins._user_creation import hash_password as _hash_password
from korva.providers.native.mixins._user_records import UserRecords, logger
from korva.providers.native.utils import storable_text, verify_password

_LOCAL_AUTH_DISABLED = "Local authentication is not enabled"


class UserPasswords(UserRecords):
    """The local passwords of the store's users."""

    @writes()
    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> User:
        if not self.config.enable_auth_hosting:
            raise ConfigurationError(_LOCAL_AUTH_DISABLED)
        check_password_policy(password)
        credential = await asyncio.to_thread(_hash_password, password)
        return await self._store_created_user(user_data, organization_id, credential)

    @checks_text(unknown=fields.USER_KEYS, answer=fields.no_user_for_password)
    @writes()
    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Set a user's password without the old one; only for a user of ``organization_id``.

        Every session of the user issued before the change ends. The refusals come in the order
        of the administrative reset: local authentication off, the password policy, then the
        user.
        """
        if not self.config.enable_auth_hosting:
            raise ConfigurationError(_LOCAL_AUTH_DISABLED)
        check_password_policy(password)
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            in_org = (
                await session.execute(users.select_user_id(user_id, organization_id))
            ).scalar_one_or_none()
        if in_org is None:
            raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
        admin_reset = getattr(self, "admin_reset_password", None)
        if admin_reset is not None:
            await admin_reset(user_id, password)
        else:
            await self._reset_password_locally(user_id, password)
        return True

    async def _reset_password_locally(self, user_id: str, password: str) -> None:
        # The administrative reset for providers without the authentication mixin: same steps,
        # same messages, the same one write (which also settles two concurrent first-time sets).
        hashed, algo = await asyncio.to_thread(_hash_password, password)
        await verified_password.replace_password(self._session_factory, user_id, hashed, algo.value)
        logger.info(f"Admin reset password for user {user_id}")

    @reads()
    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Whether ``password`` is the password of that user of ``organization_id``."""
        if not self.config.enable_auth_hosting:
            return False
        if not storable_text(user_id, organization_id):
            return False
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            hashed = (
                await session.execute(users.select_password_hash(user_id, organization_id))
            ).scalar_one_or_none()
        if hashed is None:
            return False
        return await asyncio.to_thread(verify_password, password, hashed)
