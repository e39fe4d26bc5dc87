"""Session tokens of the native provider: signed access tokens backed by rows of `sessions`."""

from __future__ import annotations

import asyncio
import logging
import uuid
from collections.abc import Callable
from datetime import UTC, timedelta
from typing import TYPE_CHECKING, Any, cast

from sqlalchemy import Table, and_, bindparam, select, update
from sqlalchemy.exc import IntegrityError
from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

from korva._engine import JoseError
from korva.core._delegation_rules import SESSION_TOKEN_TYPE
from korva.core.exceptions import ConfigurationError, ProviderUnavailableError, UserNotFoundError
from korva.core.types.auth import AuthToken, SessionInfo
from korva.providers.native._db_errors import (
    FOREIGN_KEY_VIOLATION,
    is_database_error,
    is_violation,
    unavailable_on_database_error,
)
from korva.providers.native._driver import (
    DriverSession,
    DriverStatement,
    driver_engine,
    schema_table,
)
from korva.providers.native._writes import reads, writes
from korva.providers.native.config import require_signing_key
from korva.providers.native.mixins import _verified_password as verified_password
from korva.providers.native.mixins._entitlement import belongs_to, end_sessions
from korva.providers.native.mixins._sql import TEXT, affected_rows, checks_text
from korva.providers.native.models import RoleModel, SessionModel, UserModel, UserRoleModel
from korva.providers.native.utils import (
    create_access_token,
    decode_access_token,
    storable_text,
    utcnow_naive,
)

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncEngine

    from korva.core.types.user import User
    from korva.providers.native.config import NativeConfig

# Looked up at every call, so assigning another signer or decoder here changes every provider.
_create_access_token_fn: Callable[..., str] = create_access_token
_decode_access_token_fn: Callable[..., dict[str, Any]] = decode_access_token
_utcnow_naive = utcnow_naive

_ERR_LOCAL_AUTH_NOT_ENABLED = "Local authentication is not enabled"

_SessionFactoryType = async_sessionmaker[AsyncSession]

logger = logging.getLogger(__name__)

# What the session operations answer when the database fails.
_SESSION_UNAVAILABLE = "Session store unavailable"


_sessions = schema_table(cast(Table, SessionModel.__table__))
_users = schema_table(cast(Table, UserModel.__table__))
_user_roles = schema_table(cast(Table, UserRoleModel.__table__))
_roles = schema_table(cast(Table, RoleModel.__table__))

# The session row, the token's user within the organization, and that user's role names, in
# one statement: one row per role (a single row with no role name when there is none), no row
# when the session does not exist. Run on the driver (compiled once, prepared per connection).
_SESSION_WITH_USER = DriverStatement(
    select(
        *(column.label(f"session_{column.name}") for column in _sessions.c),
        *_users.c,
        _roles.c.name.label("role_name"),
    )
    .select_from(
        _sessions.outerjoin(
            _users,
            and_(
                _users.c.id == bindparam("user_id"),
                _users.c.organization_id == bindparam("organization_id"),
            ),
        )
        .outerjoin(_user_roles, _user_roles.c.user_id == _users.c.id)
        .outerjoin(_roles, _roles.c.id == _user_roles.c.role_id)
    )
    .where(_sessions.c.id == bindparam("session_id"))
)


class _SessionRow:
    """The session columns of a joined row under the session model's attribute names, for the
    hooks that judge a session row."""

    __slots__ = (
        "access_token_hash",
        "created_at",
        "expires_at",
        "id",
        "is_revoked",
        "revoked_at",
        "user_id",
    )

    def __init__(self, row: Any) -> None:
        self.id = row.session_id
        self.user_id = row.session_user_id
        self.access_token_hash = row.session_access_token_hash
        self.expires_at = row.session_expires_at
        self.is_revoked = row.session_is_revoked
        self.created_at = row.session_created_at
        self.revoked_at = row.session_revoked_at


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

    def _decode_or_refuse(self, access_token: str, operation: str) -> dict[str, Any] | None:
        """The claims of a session token, or None for a token the decoding hook refuses.

        Refusing a token (expired, badly signed, malformed) is the expected answer to outside
        input: one line at INFO without a traceback, so a stream of bad tokens cannot flood
        the log. A refused signing key and a failing store are not refusals: they propagate.
        """
        try:
            return self._decode_session_token(access_token)
        except ConfigurationError:
            raise
        except Exception as exc:
            if is_database_error(exc):
                raise
            # The engine's refusals never quote the token; another decoder's text might.
            reason = str(exc) if isinstance(exc, JoseError) else type(exc).__name__
            logger.info("Session token refused during %s: %s", operation, reason)
            return None

    # -- issue and validation -------------------------------------------------------------

    # The user's row is referenced; the organization and the key thumbprint become claims.
    @checks_text(
        refuse={
            "user.id": (SessionModel.user_id, "user_id"),
            "organization_id": TEXT,
            "dpop_thumbprint": TEXT,
        }
    )
    @writes(_SESSION_UNAVAILABLE)
    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        """A new session for the user. When this task's sign-in verified the user's password,
        the session is written only while that password is still the stored one; otherwise
        `InvalidCredentialsError`, the answer to a wrong password."""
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
            "type": SESSION_TOKEN_TYPE,
        }
        if dpop_thumbprint:
            claims["cnf"] = {"jkt": dpop_thumbprint}
        access_token = _create_access_token_fn(claims, secret_key, expires_delta=lifetime)

        factory = cast(_SessionFactoryType, self._session_factory)
        async with factory() as session:
            try:
                await verified_password.add_session_row(
                    session, self.config.database_url, session_id, user.id, expires_at
                )
                await session.commit()
            except IntegrityError as exc:
                # The session's only reference is its user: one that does not exist, or whose
                # deletion committed first, is answered as after that deletion.
                if not is_violation(exc, FOREIGN_KEY_VIOLATION):
                    raise
                raise UserNotFoundError(f"User {user.id} not found", user_id=user.id) from exc
            return AuthToken(
                access_token=access_token,
                token_type="DPoP" if dpop_thumbprint else "Bearer",
                refresh_token=None,
                expires_at=expires_at.replace(tzinfo=UTC),
            )

    # A failing database says nothing about the session: answering "no such session" would sign
    # every client out. Refused statements, outages and conflicts that outlast their retries
    # alike are an unavailable store.
    @unavailable_on_database_error(_SESSION_UNAVAILABLE)
    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        if not self.config.enable_auth_hosting:
            return None
        try:
            payload = self._decode_or_refuse(access_token, "validation")
            if payload is None:
                return None
            sub = payload.get("sub")
            jti = payload.get("jti")
            token_org_id = payload.get("org_id")
            if not sub or not jti:
                return None
            if not isinstance(sub, str) or not isinstance(jti, str):
                return None
            if not storable_text(sub, jti, organization_id):
                # Claims (or an organization) that no stored session can have: a bad token, to
                # be refused before the database is asked, which would fail on it.
                return None
            if payload.get("type") != SESSION_TOKEN_TYPE:
                # A principal or other token signed with the same key is no session token,
                # whatever claims it carries.
                return None
            if not token_org_id or token_org_id != organization_id:
                logger.warning(
                    "Token organization mismatch",
                    extra={"token_org_id": token_org_id, "requested_org_id": organization_id},
                )
                return None

            engine = self._joined_lookup_engine()
            if engine is not None:
                return await self._validate_session_joined(engine, jti, sub, organization_id)

            factory = cast(_SessionFactoryType, self._session_factory)
            async with factory() as session:
                found = await session.execute(select(SessionModel).where(SessionModel.id == jti))
                row = found.scalar_one_or_none()
                if row is None or row.is_revoked or row.user_id != sub:
                    logger.info(f"Session {jti} is invalid or revoked")
                    return None
                if not self._is_session_valid(row):
                    logger.info(f"Session {jti} expired")
                    return None

            user = await self._lookup_session_user(sub, organization_id)
            return self._active_session_user(user, jti)
        except (ConfigurationError, ProviderUnavailableError):
            # A refused signing key is a deployment fault, not a bad token; a user look-up that
            # could not answer says nothing about the session.
            raise
        except Exception as exc:
            if is_database_error(exc):
                raise
            # The session was not judged: answering "no such session" would have the caller
            # sign its client out of a session that may well stand.
            logger.exception("Unexpected error during session validation")
            raise ProviderUnavailableError(_SESSION_UNAVAILABLE) from exc

    def _active_session_user(self, user: User | None, jti: str) -> User | None:
        if user is not None and not user.is_active:
            # A deactivated account's sessions stop working at once, not at expiry.
            logger.warning(f"Session {jti} belongs to an inactive user")
            return None
        return user

    def _joined_lookup_engine(self) -> AsyncEngine | None:
        """The engine whose driver reads session, user and roles in one statement, or None when
        this class or instance looks users up its own way (then its lookup is used), or the
        provider's statements must go through SQLAlchemy (see `driver_engine`)."""
        cls = type(self)
        if cls._lookup_session_user is not NativeSessionMixin._lookup_session_user:
            return None
        if "get_user_by_id" in vars(self) or "_lookup_session_user" in vars(self):
            return None
        if getattr(cls, "get_user_by_id", None) is not None:
            from korva.providers.native.mixins.user_store import NativeUserStoreMixin as Store

            stock = (
                getattr(cls, "get_user_by_id", None) is Store.get_user_by_id
                and getattr(cls, "_get_user_where", None) is Store._get_user_where
                and getattr(cls, "_load_user_roles", None) is Store._load_user_roles
            )
            if not stock:
                return None
        return driver_engine(self)

    async def _validate_session_joined(
        self, engine: AsyncEngine, jti: str, sub: str, organization_id: str
    ) -> User | None:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with DriverSession(engine) as db:
            rows = await db.fetch(
                _SESSION_WITH_USER,
                {"session_id": jti, "user_id": sub, "organization_id": organization_id},
            )
        if not rows or rows[0].session_is_revoked or rows[0].session_user_id != sub:
            logger.info(f"Session {jti} is invalid or revoked")
            return None
        first = rows[0]
        if not self._is_session_valid(cast(SessionModel, _SessionRow(first))):
            logger.info(f"Session {jti} expired")
            return None
        if first.id is None:
            return None
        from korva.providers.native.mappers import map_user_model_to_user

        user = map_user_model_to_user(cast("UserModel", first))
        enhance = getattr(self, "_enhance_user_with_roles", None)
        if enhance is not None:
            roles = [row.role_name for row in rows if row.role_name is not None]
            user = enhance(user, roles)
        return self._active_session_user(user, jti)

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

    # A sign-out that could not reach the session's row has not ended it: the store is
    # unavailable (the client may try again), never a refused sign-out.
    @unavailable_on_database_error(_SESSION_UNAVAILABLE)
    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        """Revoke the token's session when its user belongs to ``organization_id``; false for a
        session of another organization's user (a token naming no stored session is true)."""
        if not self.config.enable_auth_hosting:
            return False
        try:
            payload = self._decode_or_refuse(access_token, "revocation")
            if payload is None:
                return False
            jti = payload.get("jti")
            if not jti or not isinstance(jti, str):
                return False
            if not storable_text(jti, organization_id):
                return False
            return await self._revoke_session_row(jti, organization_id)
        except (ConfigurationError, ProviderUnavailableError):
            raise
        except Exception as exc:
            if is_database_error(exc):
                raise
            logger.exception("Unexpected error during session revocation")
            return False

    @writes(_SESSION_UNAVAILABLE)
    async def _revoke_session_row(self, jti: str, organization_id: str) -> bool:
        # Parallel sign-outs of one session each revoke it in turn: the later ones wait for the
        # earlier's row lock and then find the row still theirs to revoke.
        factory = cast(_SessionFactoryType, self._session_factory)
        async with factory() as session:
            result = await session.execute(
                update(SessionModel)
                .where(
                    SessionModel.id == jti,
                    belongs_to(SessionModel.user_id, organization_id),
                )
                .values(is_revoked=True, revoked_at=_utcnow_naive())
            )
            if affected_rows(result) == 0:
                return await self._no_such_session(session, jti)
            await session.commit()
        return True

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        # The native provider issues no refresh tokens.
        await asyncio.sleep(0)
        return None

    async def _no_such_session(self, session: AsyncSession, jti: str) -> bool:
        # Nothing was revoked: either no session has this id, or its user is of another
        # organization, which is refused.
        found = await session.execute(select(SessionModel.id).where(SessionModel.id == jti))
        return found.scalar_one_or_none() is None

    @writes(_SESSION_UNAVAILABLE)
    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        """Revoke the open sessions of a user of ``organization_id`` (0 for anyone else)."""
        if not self.config.enable_auth_hosting:
            return 0
        if not storable_text(user_id, organization_id):
            return 0
        factory = cast(_SessionFactoryType, self._session_factory)
        async with factory() as session:
            result = await session.execute(
                end_sessions(user_id, _utcnow_naive()).where(belongs_to(user_id, organization_id))
            )
            await session.commit()
            return affected_rows(result)

    @reads(_SESSION_UNAVAILABLE)
    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        """The active sessions of a user of ``organization_id`` (none for anyone else)."""
        if not self.config.enable_auth_hosting:
            return []
        if not storable_text(user_id, organization_id):
            return []
        factory = cast(_SessionFactoryType, self._session_factory)
        async with factory() as session:
            found = await session.execute(
                select(SessionModel).where(
                    SessionModel.user_id == user_id,
                    SessionModel.is_revoked.is_(False),
                    belongs_to(user_id, organization_id),
                )
            )
            rows = list(found.scalars().all())
            return [
                SessionInfo(id=row.id, created_at=row.created_at, expires_at=row.expires_at)
                for row in self._filter_active_sessions(rows)
            ]


# Deprecated name of the same class.
PostgreSQLSessionMixin = NativeSessionMixin
