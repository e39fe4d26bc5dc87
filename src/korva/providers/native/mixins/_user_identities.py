"""External identities of the native user store: the user behind an identity that an outside
identity provider asserts, linking and unlinking identities, and just-in-time provisioning."""

from __future__ import annotations

from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any

from sqlalchemy.exc import IntegrityError

from korva.core.exceptions import IdentityAlreadyLinkedError, UserNotFoundError
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserUpdateInput
from korva.core.types.user import User
from korva.providers.native._db_errors import is_transaction_conflict
from korva.providers.native._writes import writes
from korva.providers.native.mappers import map_user_model_to_user
from korva.providers.native.mixins import _user_fields as fields
from korva.providers.native.mixins import _user_queries as users
from korva.providers.native.mixins._sql import checks_text, under
from korva.providers.native.mixins._user_creation import identity_changes, just_in_time_input
from korva.providers.native.mixins._user_records import UserRecords, logger
from korva.providers.native.models import UserModel
from korva.providers.native.utils import storable_text
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession


class UserIdentities(UserRecords):
    """Outside identities linked to the store's users."""

    # Sign-in's look-up, with the identity's use stamp: a write, for the stamp.
    @writes()
    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        if not storable_text(
            external_identity.provider_type,
            external_identity.provider_id,
            external_identity.external_id,
            organization_id,
        ):
            return None
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            identity = (
                await session.execute(users.select_identity(external_identity))
            ).scalar_one_or_none()
            if identity is None:
                return None
            user_row = (
                await session.execute(
                    users.select_user_where(UserModel.id == identity.user_id, organization_id)
                )
            ).scalar_one_or_none()
            if user_row is None:
                return None
            roles = await self._load_user_roles(session, user_row.id)
            now = _utcnow_naive()
            if users.identity_use_due(identity.last_used_at, now):
                await self._stamp_identity_use(session, identity.id, now)
            await session.commit()
            user = map_user_model_to_user(user_row, include_external_identity=identity)
            return self._enhance_user_with_roles(user, roles)

    async def _stamp_identity_use(self, session: AsyncSession, identity_id: str, now: Any) -> None:
        """Stamp the identity's use, best effort: a stamp that loses to a concurrent
        transaction is left out (the next sign-in writes it), never the sign-in's failure."""
        try:
            async with session.begin_nested():
                await session.execute(users.touch_identity(identity_id, now))
        except Exception as exc:
            if not is_transaction_conflict(exc):
                raise
            logger.debug(
                "Identity use stamp skipped after a transaction conflict",
                extra={"identity_id": identity_id},
            )

    @checks_text(
        refuse=under("external_identity", fields.IDENTITY_FIELDS),
        unknown=fields.USER_KEYS,
        answer=fields.no_user_in_organization,
    )
    @writes()
    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            # Share-locked: a concurrent deletion of the user waits for the link, or the link
            # finds the user gone.
            user_row = (
                await session.execute(
                    users.select_user_id(user_id, organization_id).with_for_update(
                        read=True, key_share=True
                    )
                )
            ).scalar_one_or_none()
            if user_row is None:
                raise UserNotFoundError(
                    f"User {user_id} not found in organization {organization_id}",
                    user_id=user_id,
                )
            try:
                session.add(users.new_identity_row(external_identity, user_id))
                await session.commit()
                logger.info(
                    f"Linked external identity {external_identity.external_id} "
                    f"({external_identity.provider_type}) to user {user_id}"
                )
                return True
            except IntegrityError as exc:
                await session.rollback()
                raise IdentityAlreadyLinkedError(
                    f"External identity {external_identity.external_id} is already linked"
                ) from exc

    @checks_text(unknown=fields.LINK_KEYS, answer=lambda *_: False)
    @writes()
    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            user_row = (
                await session.execute(users.select_user_id(user_id, organization_id))
            ).scalar_one_or_none()
            if user_row is None:
                return False
            result = await session.execute(
                users.delete_identity(user_id, provider_type, provider_id)
            )
            await session.commit()
            if result.rowcount > 0:  # type: ignore[attr-defined]
                logger.info(
                    f"Unlinked external identity from user {user_id} "
                    f"(provider: {provider_type}/{provider_id})"
                )
                return True
            return False

    @checks_text(refuse=under("external_identity", fields.IDENTITY_FIELDS))
    # Find, link or create: one write, run again as a whole when it loses to a concurrent one.
    @writes()
    async def upsert_user_from_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User:
        """Find, link or create (just in time) the user of an outside identity."""
        await self._ensure_tables()  # type: ignore[attr-defined]
        user = await self.get_user_by_external_identity(external_identity, organization_id)
        if user is not None:
            changes = identity_changes(external_identity, user)
            if changes:
                return await self.update_user(user.id, UserUpdateInput(**changes), organization_id)
            return user
        if external_identity.email:
            by_email = await self.get_user_by_email(external_identity.email, organization_id)
            if by_email is not None:
                await self.link_external_identity(by_email.id, external_identity, organization_id)
                refreshed = await self.get_user_by_id(by_email.id, organization_id)
                return refreshed if refreshed is not None else by_email
        create_input = just_in_time_input(external_identity, datetime.now(UTC))
        return await self.create_user(create_input, organization_id)
