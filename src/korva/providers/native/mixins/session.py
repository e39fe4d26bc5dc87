"""Session tokens of the native provider: signed access tokens backed by rows of `sessions`."""

from __future__ import annotations

import asyncio
import logging
import uuid
from collections.abc import Callable
from datetime import UTC, timedelta
from typing import TYPE_CHECKING, Any, cast

from sqlalchemy import select, update
from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

from korva.core.exceptions import ConfigurationError
from korva.core.types.auth import AuthToken, SessionInfo
from korva.providers.native.config import require_signing_key
from korva.providers.native.models import SessionModel
from korva.providers.native.utils import (
    create_access_token,
    decode_access_token,
    utcnow_naive,
)

if TYPE_CHECKING:
    from korva.core.types.user import User
    from korva.providers.native.config import NativeConfig

# Looked up at every call, so assigning another signer or decoder here changes every provider.
_create_access_token_fn: Callable[..., str] = create_access_token
_decode_access_token_fn: Callable[..., dict[str, Any]] = decode_access_token
_utcnow_naive = utcnow_naive

_ERR_LOCAL_AUTH_NOT_ENABLED = "Local authentication is not enabled"

_SessionFactoryType = async_sessionmaker[AsyncSession]

logger = logging.getLogger(__name__)


class NativeSessionMixin:
    """Issue, validate, revoke and list native sessions."""

    config: NativeConfig
    _session_factory: async_sessionmaker[AsyncSession]

    # -- override hooks -------------------------------------------------------------------

    def _decode_session_token(self, access_token: str) -> dict[str, Any]:
        """The verified claims of a session token; raises for a token not to be accepted."""
        secret_key = require_signing_key(self.config.secret_key)
        return _decode_access_token_fn(access_token, secret_key)

    def _is_session_valid(self, session_model: SessionModel) -> bool:
        """Whether the row is still within its lifetime (a row expiring right now still is)."""
        return session_model.expires_at >= _utcnow_naive()

    def _filter_active_sessions(self, sessions: list[SessionModel]) -> list[SessionModel]:
        """The rows, in order, that are still within their lifetime."""
        return [row for row in sessions if self._is_session_valid(row)]

    # -- issue and validation -------------------------------------------------------------

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        if not self.config.enable_auth_hosting:
            raise ConfigurationError(_ERR_LOCAL_AUTH_NOT_ENABLED)
        await self._ensure_tables()  # type: ignore[attr-defined]
        secret_key = require_signing_key(self.config.secret_key)
        session_id = str(uuid.uuid4())
        lifetime = timedelta(hours=self.config.token_expiry_hours)
        expires_at = _utcnow_naive() + lifetime

        claims: dict[str, Any] = {
            "sub": user.id,
            "jti": session_id,
            "org_id": organization_id,
            "type": "access",
        }
        if dpop_thumbprint:
            claims["cnf"] = {"jkt": dpop_thumbprint}
        access_token = _create_access_token_fn(claims, secret_key, expires_delta=lifetime)

        factory = cast(_SessionFactoryType, self._session_factory)
        async with factory() as session:
            session.add(
                SessionModel(
                    id=session_id, user_id=user.id, expires_at=expires_at, is_revoked=False
                )
            )
            await session.commit()
            return AuthToken(
                access_token=access_token,
                token_type="DPoP" if dpop_thumbprint else "Bearer",
                refresh_token=None,
                expires_at=expires_at.replace(tzinfo=UTC),
            )

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        if not self.config.enable_auth_hosting:
            return None
        try:
            payload = self._decode_session_token(access_token)
            sub = payload.get("sub")
            jti = payload.get("jti")
            token_org_id = payload.get("org_id")
            if not sub or not jti:
                return None
            if not token_org_id or token_org_id != organization_id:
                logger.warning(
                    "Token organization mismatch",
                    extra={"token_org_id": token_org_id, "requested_org_id": organization_id},
                )
                return None

            factory = cast(_SessionFactoryType, self._session_factory)
            async with factory() as session:
                found = await session.execute(select(SessionModel).where(SessionModel.id == jti))
                row = found.scalar_one_or_none()
                if row is None or row.is_revoked:
                    logger.warning(f"Session {jti} is invalid or revoked")
                    return None
                if not self._is_session_valid(row):
                    logger.warning(f"Session {jti} expired")
                    return None

            user = await self._lookup_session_user(sub, organization_id)
            if user is not None and not user.is_active:
                # A deactivated account's sessions stop working at once, not at expiry.
                logger.warning(f"Session {jti} belongs to an inactive user")
                return None
            return user
        except ConfigurationError:
            # A refused signing key is a deployment fault, not a bad token.
            raise
        except Exception:
            logger.exception("Unexpected error during session validation")
            return None

    async def _lookup_session_user(self, user_id: str, organization_id: str) -> User | None:
        # The user store's lookup (with roles) when the provider composes it; otherwise a bare
        # read of the user row, so sessions work on a provider without the user store.
        get_user_by_id = getattr(self, "get_user_by_id", None)
        if get_user_by_id is not None:
            return cast("User | None", await get_user_by_id(user_id, organization_id))
        from korva.providers.native.mappers import map_user_model_to_user
        from korva.providers.native.models import UserModel

        await self._ensure_tables()  # type: ignore[attr-defined]
        factory = cast(_SessionFactoryType, self._session_factory)
        async with factory() as session:
            found = await session.execute(
                select(UserModel).where(
                    UserModel.id == user_id, UserModel.organization_id == organization_id
                )
            )
            row = found.scalar_one_or_none()
            return map_user_model_to_user(row) if row is not None else None

    # -- revocation, refresh and listing ----------------------------------------------------

    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        if not self.config.enable_auth_hosting:
            return False
        try:
            payload = self._decode_session_token(access_token)
            jti = payload.get("jti")
            if not jti:
                return False
            factory = cast(_SessionFactoryType, self._session_factory)
            async with factory() as session:
                await session.execute(
                    update(SessionModel)
                    .where(SessionModel.id == jti)
                    .values(is_revoked=True, revoked_at=_utcnow_naive())
                )
                await session.commit()
            return True
        except ConfigurationError:
            raise
        except Exception:
            logger.exception("Unexpected error during session revocation")
            return False

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        # The native provider issues no refresh tokens.
        await asyncio.sleep(0)
        return None

    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        if not self.config.enable_auth_hosting:
            return 0
        factory = cast(_SessionFactoryType, self._session_factory)
        async with factory() as session:
            result = await session.execute(
                update(SessionModel)
                .where(SessionModel.user_id == user_id, SessionModel.is_revoked.is_(False))
                .values(is_revoked=True, revoked_at=_utcnow_naive())
            )
            await session.commit()
            return int(result.rowcount)  # type: ignore[attr-defined]

    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        if not self.config.enable_auth_hosting:
            return []
        factory = cast(_SessionFactoryType, self._session_factory)
        async with factory() as session:
            found = await session.execute(
                select(SessionModel).where(
                    SessionModel.user_id == user_id, SessionModel.is_revoked.is_(False)
                )
            )
            rows = list(found.scalars().all())
            return [
                SessionInfo(id=row.id, created_at=row.created_at, expires_at=row.expires_at)
                for row in self._filter_active_sessions(rows)
            ]


# Deprecated name of the same class.
PostgreSQLSessionMixin = NativeSessionMixin
