"""Local password sign-in of the native provider, password change and reset, and its answers to
the multi-factor operations."""

from __future__ import annotations

import asyncio
import logging
import secrets
from typing import TYPE_CHECKING, cast

from sqlalchemy import select

from korva.core.exceptions import (
    ConfigurationError,
    InvalidCredentialsError,
    ProviderUnavailableError,
    UserNotFoundError,
)
from korva.core.types.auth import ExternalIdentity
from korva.core.types.mfa import MFAEnrollment, MFAMethod
from korva.providers.native import utils
from korva.providers.native._db_errors import CONFLICT_ATTEMPTS, unavailable_on_database_error
from korva.providers.native._writes import writes
from korva.providers.native.mappers import PROVIDER_TYPE
from korva.providers.native.mixins import _user_queries as users
from korva.providers.native.mixins import _verified_password as verified_password
from korva.providers.native.mixins._sql import checks_text
from korva.providers.native.mixins._user_fields import no_user_for_password
from korva.providers.native.models import LocalCredentialModel, UserModel
from korva.providers.native.utils import (
    PasswordValidationError,
    detect_password_hash_algorithm,
    get_password_hash,
    storable_text,
    validate_password,
    verify_password,
)

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from korva.core.types.inputs import Credentials
    from korva.providers.native.config import NativeConfig

    AsyncSessionFactory = async_sessionmaker[AsyncSession]

logger = logging.getLogger(__name__)

_ERR_LOCAL_AUTH_NOT_ENABLED = "Local authentication is not enabled"
# A password write that kept losing to concurrent ones (or whose verified password kept being
# replaced): korva's answer instead of the driver's.
_PASSWORD_BUSY = "User store unavailable"
# Tokens are sessions: what the session store answers when its database fails.
_SESSIONS_UNAVAILABLE = "Session store unavailable"

__all__ = ["NativeAuthMixin", "PostgreSQLAuthMixin"]


# A hash of a random password under the current hashing parameters, with the context that made
# it: the verification that a sign-in without a stored hash spends instead.
_dummy: tuple[object, str] | None = None


def _verify_against(password: str, stored: str | None) -> bool:
    """Whether the password matches the stored hash; without one, the same work against a
    hash of a random password (no match). Slow: run it in a worker thread."""
    global _dummy
    if stored is None:
        if _dummy is None or _dummy[0] is not utils.pwd_context:
            _dummy = (utils.pwd_context, get_password_hash(secrets.token_urlsafe(32)))
        verify_password(password, _dummy[1])
        return False
    return verify_password(password, stored)


def _check_new_password(new_password: str) -> None:
    try:
        validate_password(new_password)
    except PasswordValidationError as exc:
        raise InvalidCredentialsError(str(exc)) from exc


class NativeAuthMixin:
    """Password sign-in against the native store; sessions come from the session mixin."""

    _session_factory: AsyncSessionFactory
    config: NativeConfig

    @property
    def provider_type(self) -> str:
        return PROVIDER_TYPE

    @property
    def provider_id(self) -> str:
        return "postgresql"

    # A failing database is no wrong password: the caller learns the store is unavailable.
    @unavailable_on_database_error("User store unavailable")
    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        if not self.config.enable_auth_hosting:
            raise ConfigurationError(_ERR_LOCAL_AUTH_NOT_ENABLED)
        verified_password.forget()
        await self._ensure_tables()  # type: ignore[attr-defined]

        data = credentials.to_dict()
        username = data.get("username")
        email = data.get("email")
        password = data.get("password")
        if not password:
            raise InvalidCredentialsError("Password is required")
        if not username and not email:
            raise InvalidCredentialsError("Username or email is required")
        if username:
            username = str(username).strip()
        if email:
            # E-mail addresses match without regard to letter case; the stored text keeps its own.
            email = str(email).strip()
        # Text the database cannot hold names no account: the same refusal as an unknown user,
        # instead of a driver error.
        if not storable_text(email or username, organization_id):
            raise InvalidCredentialsError("Invalid credentials")

        # The look-ups run in a short transaction of their own; the connection is back in the
        # pool before the slow verification, which holds none. The session that a successful
        # sign-in opens is written only while the verified hash is still the stored one (see
        # `_verified_password`), so a password changed in between is still honoured.
        session_factory = self._session_factory
        async with session_factory() as session:
            if email:
                found = await session.execute(users.select_users_by_email(email, organization_id))
                user = users.pick_email_match(found.scalars().all(), email)
            else:
                query = select(UserModel).where(
                    UserModel.organization_id == organization_id, UserModel.username == username
                )
                user = (await session.execute(query)).scalar_one_or_none()

            stored: str | None = None
            if user is not None:
                stored = (
                    await session.execute(
                        select(LocalCredentialModel.hashed_secret).where(
                            LocalCredentialModel.user_id == user.id
                        )
                    )
                ).scalar_one_or_none()

        # Every refusal that concerns the account costs one verification and reads the same, so
        # neither the answer nor its time tells whether the account exists or has a password.
        # Slow hashing runs in a worker thread: the event loop stays free.
        matches = await asyncio.to_thread(_verify_against, password, stored)
        if user is None or stored is None or not matches:
            raise InvalidCredentialsError("Invalid credentials")
        if not user.is_active:
            # Same answer as a wrong password, given only after the hash check, so a
            # deactivated account reveals nothing and its flag is honoured.
            raise InvalidCredentialsError("Invalid credentials")

        # The session this sign-in opens stands only while this password does.
        verified_password.note(self.config.database_url, user.id, stored)
        return ExternalIdentity(
            provider_type=self.provider_type,
            provider_id=self.provider_id,
            external_id=user.id,
            email=user.email,
            username=user.username,
            display_name=user.display_name,
            first_name=user.first_name,
            last_name=user.last_name,
        )

    @unavailable_on_database_error(_SESSIONS_UNAVAILABLE)
    async def validate_token(self, token: str, organization_id: str) -> ExternalIdentity | None:
        user = await self.validate_session(token, organization_id)  # type: ignore[attr-defined]
        if not user:
            return None
        return ExternalIdentity(
            provider_type=self.provider_type,
            provider_id=self.provider_id,
            external_id=user.id,
            email=user.email,
            username=user.username,
        )

    @unavailable_on_database_error(_SESSIONS_UNAVAILABLE)
    async def revoke_token(self, token: str, organization_id: str) -> bool:
        revoked: bool = await self.revoke_session(token, organization_id)  # type: ignore[attr-defined]
        return revoked

    # -- password change and reset --------------------------------------------------------

    @checks_text(unknown={"user_id": UserModel.id}, answer=no_user_for_password)
    @writes(_PASSWORD_BUSY)
    async def change_password(
        self, user_id: str, new_password: str, current_password: str | None = None
    ) -> None:
        """Store a new password for the user, checking the current one when it is given.

        Every session of the user issued before the change ends with it, the caller's own
        included: whoever held a session signs in again with the new password. No connection
        is held while the passwords are verified and hashed.
        """
        if not self.config.enable_auth_hosting:
            raise ConfigurationError(_ERR_LOCAL_AUTH_NOT_ENABLED)
        _check_new_password(new_password)
        await self._ensure_tables()  # type: ignore[attr-defined]

        new_hash: str | None = None
        algo = ""
        for _ in range(CONFLICT_ATTEMPTS):
            stored = await self._stored_password(user_id)
            if current_password is not None:
                if stored is None:
                    raise InvalidCredentialsError("No local credentials found for user")
                matches = await asyncio.to_thread(verify_password, current_password, stored)
                if not matches:
                    raise InvalidCredentialsError("Current password is incorrect")
            elif new_hash is None:
                logger.warning(
                    "change_password() called without current_password \u2013 this is deprecated "
                    "and will be required in a future release. Use admin_reset_password() for "
                    "admin-initiated resets.",
                    extra={"user_id": user_id},
                )
            if new_hash is None:
                new_hash = await asyncio.to_thread(get_password_hash, new_password)
                algo = detect_password_hash_algorithm(new_hash).value
            # The current password stands only for the hash it was verified against: when
            # another change replaced that hash meanwhile, it is checked again, as a change
            # made after that one would check it.
            verified = stored if current_password is not None else None
            if await self._replace_password(user_id, new_hash, algo, verified):
                logger.info("Updated password for user " + user_id)
                return
        raise ProviderUnavailableError(_PASSWORD_BUSY)

    @checks_text(unknown={"user_id": UserModel.id}, answer=no_user_for_password)
    @writes(_PASSWORD_BUSY)
    async def admin_reset_password(self, user_id: str, new_password: str) -> None:
        """Store a new password for the user without the old one; every session of the user
        issued before the reset ends with it. No connection is held while it is hashed."""
        if not self.config.enable_auth_hosting:
            raise ConfigurationError(_ERR_LOCAL_AUTH_NOT_ENABLED)
        _check_new_password(new_password)
        await self._ensure_tables()  # type: ignore[attr-defined]

        # An unknown user costs no hash.
        await self._stored_password(user_id)
        new_hash = await asyncio.to_thread(get_password_hash, new_password)
        algo = detect_password_hash_algorithm(new_hash).value
        await self._replace_password(user_id, new_hash, algo, None)
        logger.info("Admin reset password for user " + user_id)

    async def _stored_password(self, user_id: str) -> str | None:
        """The user's stored password hash (None without one), read in a short transaction;
        `UserNotFoundError` for an unknown user."""
        async with self._session_factory() as session:
            found = (
                await session.execute(
                    select(UserModel.id, LocalCredentialModel.hashed_secret)
                    .outerjoin(LocalCredentialModel, LocalCredentialModel.user_id == UserModel.id)
                    .where(UserModel.id == user_id)
                )
            ).first()
        if found is None:
            raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
        return cast("str | None", found.hashed_secret)

    async def _replace_password(
        self, user_id: str, new_hash: str, algo: str, verified: str | None
    ) -> bool:
        replaced = await verified_password.replace_password(
            self._session_factory, user_id, new_hash, algo, verified=verified
        )
        if replaced:
            # This task's own later sessions rest on the new password.
            verified_password.renote(self.config.database_url, user_id, new_hash)
        return replaced

    # -- multi-factor operations: the native provider offers none -----------------------------

    async def is_mfa_required(self, _user_id: str, _organization_id: str) -> bool:
        await asyncio.sleep(0)
        return False

    async def is_mfa_enabled(self, _user_id: str, _organization_id: str) -> bool:
        await asyncio.sleep(0)
        return False

    async def get_mfa_enrollments(
        self, _user_id: str, _organization_id: str
    ) -> list[MFAEnrollment]:
        await asyncio.sleep(0)
        return []

    async def enroll_mfa(
        self, _user_id: str, _method: MFAMethod, _organization_id: str
    ) -> MFAEnrollment:
        await asyncio.sleep(0)
        raise NotImplementedError("MFA enrollment is not implemented")

    async def verify_mfa_enrollment(self, _enrollment_id: str, _code: str) -> bool:
        await asyncio.sleep(0)
        return False

    async def remove_mfa_enrollment(self, _enrollment_id: str) -> bool:
        await asyncio.sleep(0)
        return False

    async def create_mfa_challenge(
        self, _user_id: str, _organization_id: str, _method: MFAMethod | None = None
    ) -> str:
        await asyncio.sleep(0)
        raise NotImplementedError("MFA challenges are not implemented")

    async def verify_mfa_challenge(self, _challenge_id: str, _code: str) -> bool:
        await asyncio.sleep(0)
        return False

    async def generate_backup_codes(
        self, _user_id: str, _organization_id: str, _count: int = 10
    ) -> list[str]:
        await asyncio.sleep(0)
        return []

    async def verify_backup_code(self, _user_id: str, _code: str, _organization_id: str) -> bool:
        await asyncio.sleep(0)
        return False


# Deprecated name of the same class.
PostgreSQLAuthMixin = NativeAuthMixin
