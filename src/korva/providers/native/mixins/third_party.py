"""The native provider's store of users' credentials at outside services (connectors).

A user may hold several accounts of one connector within an organization, told apart by the
account's identifier there; one of them is the selected account. Credentials are stored only
encrypted, bound to their row by associated data when the backend supports it, and handed out
as a masked preview; the plain value leaves the store only through `get_decrypted_auth_string`,
and only while the integration is active.

Every change of the selection (storing an account, explicit selection, deleting the selected
account) is serialised per organization, user and connector by a transaction-scoped advisory
lock. Every write is one transaction at read committed (see `_writes`): it decides on the rows
it locks or on what its own statement did, and answers with what it wrote.
"""

from __future__ import annotations

import hashlib
import json
import logging
import uuid
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any, NoReturn

from sqlalchemy import and_, delete, func, select, update
from sqlalchemy.dialects.postgresql import insert

from korva.core.exceptions import (
    ConfigurationError,
    IntegrationAlreadyExistsError,
    IntegrationNotFoundError,
    OrganizationNotFoundError,
    UserNotFoundError,
)
from korva.core.types.third_party import ThirdPartyIntegration
from korva.providers.native._writes import reads, writes
from korva.providers.native.mixins._sql import (
    JSON,
    TEXT,
    checks_text,
    hold_row,
    unknown_for_unstorable,
)
from korva.providers.native.models import OrganizationModel, ThirdPartyIntegrationModel, UserModel
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from korva.providers.native.config import NativeConfig
    from korva.providers.native.crypto.encryption_backend import EncryptionBackend

logger = logging.getLogger(__name__)

_SessionFactoryType = "async_sessionmaker[AsyncSession]"

# What the store's writes answer when the database is out of reach or a write keeps losing to
# concurrent ones, and its reads when the database fails.
_UNAVAILABLE = "Integration store unavailable"

# Associated data binding a ciphertext to its row: prefix, integration id, suffix.
AAD_PREFIX = "tpi:"
AAD_SUFFIX = ":auth_string"

# Shorter credentials are masked whole: showing eight characters of a short token reveals most
# of it.
_MIN_PREVIEW_LENGTH = 20
_NO_BACKEND = (
    "encryption_key or crypto_config with encryption_keys is required. "
    "See CryptoConfig documentation for key generation instructions."
)


# One user's account at a connector, as its row keeps it.
_ACCOUNT: dict[str, Any] = {
    "organization_id": ThirdPartyIntegrationModel.organization_id,
    "user_id": ThirdPartyIntegrationModel.user_id,
    "connector": ThirdPartyIntegrationModel.connector,
    "user_identifier": ThirdPartyIntegrationModel.user_identifier,
}
# What a store or an update writes besides: the credential is encrypted, the rest JSON.
_CONTENT: dict[str, Any] = {"auth_string": TEXT, "scopes": JSON, "metadata": JSON}
_INTEGRATION_KEYS: dict[str, Any] = {
    "integration_id": ThirdPartyIntegrationModel.id,
    "organization_id": ThirdPartyIntegrationModel.organization_id,
}


def _account_not_found(connector: str, user_identifier: str) -> IntegrationNotFoundError:
    return IntegrationNotFoundError(
        f"Integration not found for connector '{connector}' "
        f"with user_identifier '{user_identifier}'",
        connector=connector,
        user_identifier=user_identifier,
    )


def _no_account(_: Any, arguments: Any, __: str) -> NoReturn:
    raise _account_not_found(arguments["connector"], arguments["user_identifier"])


def _no_integration(_: Any, arguments: Any, __: str) -> NoReturn:
    integration_id = arguments["integration_id"]
    raise IntegrationNotFoundError(
        f"Integration {integration_id} not found", integration_id=integration_id
    )


def _build_aad(integration_id: str) -> bytes:
    return f"{AAD_PREFIX}{integration_id}{AAD_SUFFIX}".encode()


def _mask_auth_string(auth_string: str) -> str:
    if len(auth_string) < _MIN_PREVIEW_LENGTH:
        return "*" * len(auth_string)
    return f"{auth_string[:4]}****{auth_string[-4:]}"


async def _hold_owners(session: AsyncSession, user_id: str, organization_id: str) -> None:
    """Lock the account's user and organization until the account is written, or refuse the
    one that does not exist: a deletion of either that commits first is seen here, one that
    comes later waits and takes the account along."""
    if (await session.execute(hold_row(UserModel, user_id))).first() is None:
        raise UserNotFoundError(f"User {user_id} not found", user_id=user_id)
    if (await session.execute(hold_row(OrganizationModel, organization_id))).first() is None:
        raise OrganizationNotFoundError(
            f"Organization {organization_id} not found", organization_id=organization_id
        )


def _selection_lock_key(organization_id: str, user_id: str, connector: str) -> int:
    digest = hashlib.blake2b(
        "\x00".join(("third_party_selection", organization_id, user_id, connector)).encode(),
        digest_size=8,
    ).digest()
    return int.from_bytes(digest, "big", signed=True)


async def _lock_selection(
    session: AsyncSession, organization_id: str, user_id: str, connector: str
) -> None:
    """Hold the selection of one user's accounts of one connector until the transaction ends."""
    await session.execute(
        select(func.pg_advisory_xact_lock(_selection_lock_key(organization_id, user_id, connector)))
    )


def _aware_utc(value: datetime | None) -> datetime | None:
    # The schema holds naive UTC; records carry aware UTC.
    if value is None or value.tzinfo is not None:
        return value
    return value.replace(tzinfo=UTC)


def _decode_json(text: str | None, default: Any, what: str, integration_id: str) -> Any:
    if not text:
        return default
    try:
        return json.loads(text)
    except json.JSONDecodeError:
        logger.warning(f"Invalid {what} JSON for integration {integration_id}")
        return default


class NativeThirdPartyMixin:
    """Third-party integration store of the native provider; composed after ``NativeBaseMixin``."""

    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    def _get_encryption_backend(self) -> EncryptionBackend | None:
        raise NotImplementedError("Must be provided by base mixin")

    def _resolve_aad(self, backend: EncryptionBackend, integration_id: str) -> bytes | None:
        return _build_aad(integration_id) if backend.supports_aad else None

    def _encrypt_auth_string(self, auth_string: str, integration_id: str) -> str:
        backend = self._get_encryption_backend()
        if backend is None:
            raise ConfigurationError(_NO_BACKEND)
        return backend.encrypt(auth_string, aad=self._resolve_aad(backend, integration_id))

    def _decrypt_auth_string(self, encrypted_auth_string: str, integration_id: str) -> str:
        backend = self._get_encryption_backend()
        if backend is None:
            raise ConfigurationError("No encryption handler available")
        aad = self._resolve_aad(backend, integration_id)
        if backend.is_encrypted(encrypted_auth_string):
            return backend.decrypt(encrypted_auth_string, aad=aad)
        # Values written before versioning are version 1.
        return backend.decrypt(f"v1:{encrypted_auth_string}", aad=aad)

    def _model_to_integration(self, model: ThirdPartyIntegrationModel) -> ThirdPartyIntegration:
        scopes = _decode_json(model.scopes_json, [], "scopes", model.id)
        metadata = _decode_json(model.metadata_json, {}, "metadata", model.id)
        try:
            preview = _mask_auth_string(
                self._decrypt_auth_string(model.encrypted_auth_string, model.id)
            )
        except ConfigurationError:
            preview = "****"
        return ThirdPartyIntegration(
            id=model.id,
            user_id=model.user_id,
            connector=model.connector,
            user_identifier=model.user_identifier,
            auth_string_preview=preview,
            scopes=scopes,
            is_selected=model.is_selected,
            is_active=model.is_active,
            organization_id=model.organization_id,
            created_at=_aware_utc(model.created_at),
            updated_at=_aware_utc(model.updated_at),
            metadata=metadata,
        )

    # -- storing and reading -----------------------------------------------------------------

    @checks_text(refuse=_ACCOUNT | _CONTENT)
    @writes(_UNAVAILABLE)
    async def store_integration(
        self,
        user_id: str,
        connector: str,
        auth_string: str,
        organization_id: str,
        user_identifier: str,
        scopes: list[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> ThirdPartyIntegration:
        """Store a new account of the user at the connector. Raises `UserNotFoundError` or
        `OrganizationNotFoundError` when the user or the organization does not exist, and
        `IntegrationAlreadyExistsError` when the account is stored already."""
        await self._ensure_tables()  # type: ignore[attr-defined]
        integration_id = str(uuid.uuid4())
        encrypted = self._encrypt_auth_string(auth_string, integration_id)
        scopes_json = json.dumps(scopes) if scopes else None
        metadata_json = json.dumps(metadata) if metadata else None
        async with self._session_factory() as session:
            await _hold_owners(session, user_id, organization_id)
            # Whether this account becomes the selected one is settled under the selection
            # lock: a concurrent first store, or the deletion of the only account, must leave
            # neither two selected accounts nor accounts with none selected.
            await _lock_selection(session, organization_id, user_id, connector)
            is_first = not await self._any_account(session, organization_id, user_id, connector)
            model = (
                await session.execute(
                    insert(ThirdPartyIntegrationModel)
                    .values(
                        id=integration_id,
                        organization_id=organization_id,
                        user_id=user_id,
                        connector=connector,
                        user_identifier=user_identifier,
                        encrypted_auth_string=encrypted,
                        scopes_json=scopes_json,
                        is_selected=is_first,
                        is_active=True,
                        metadata_json=metadata_json,
                    )
                    .on_conflict_do_nothing(constraint="uq_third_party_integration")
                    .returning(ThirdPartyIntegrationModel)
                )
            ).scalar_one_or_none()
            if model is None:
                raise IntegrationAlreadyExistsError(
                    f"Integration already exists for connector '{connector}' "
                    f"with user_identifier '{user_identifier}'",
                    connector=connector,
                    user_identifier=user_identifier,
                )
            integration = self._model_to_integration(model)
            await session.commit()
        logger.info(
            f"Created integration {integration_id} for user {user_id}, connector {connector}, "
            f"user_identifier {user_identifier}"
        )
        return integration

    @staticmethod
    async def _any_account(
        session: AsyncSession,
        organization_id: str,
        user_id: str,
        connector: str,
        *,
        active_only: bool = False,
    ) -> bool:
        """Whether the user holds an account of the connector (an active one with
        `active_only`; the selection counts deactivated accounts too)."""
        statement = (
            select(ThirdPartyIntegrationModel.id)
            .where(
                and_(
                    ThirdPartyIntegrationModel.organization_id == organization_id,
                    ThirdPartyIntegrationModel.user_id == user_id,
                    ThirdPartyIntegrationModel.connector == connector,
                )
            )
            .limit(1)
        )
        if active_only:
            statement = statement.where(ThirdPartyIntegrationModel.is_active.is_(True))
        return (await session.execute(statement)).first() is not None

    @unknown_for_unstorable(list)
    @reads(_UNAVAILABLE)
    async def get_integrations(
        self, user_id: str, organization_id: str, connector: str | None = None
    ) -> list[ThirdPartyIntegration]:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            statement = select(ThirdPartyIntegrationModel).where(
                and_(
                    ThirdPartyIntegrationModel.organization_id == organization_id,
                    ThirdPartyIntegrationModel.user_id == user_id,
                )
            )
            if connector:
                statement = statement.where(ThirdPartyIntegrationModel.connector == connector)
            rows = (
                await session.execute(
                    statement.order_by(ThirdPartyIntegrationModel.created_at.desc())
                )
            ).scalars()
            return [self._model_to_integration(row) for row in rows.all()]

    @reads(_UNAVAILABLE)
    async def get_integration(
        self, user_id: str, connector: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        return await self.get_selected_integration(user_id, connector, organization_id)

    @unknown_for_unstorable(lambda: None)
    @reads(_UNAVAILABLE)
    async def get_integration_by_user_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            row = await self._find_account(
                session, organization_id, user_id, connector, user_identifier
            )
            return None if row is None else self._model_to_integration(row)

    @staticmethod
    async def _find_account(
        session: AsyncSession,
        organization_id: str,
        user_id: str,
        connector: str,
        user_identifier: str,
    ) -> ThirdPartyIntegrationModel | None:
        return (
            await session.execute(
                select(ThirdPartyIntegrationModel).where(
                    and_(
                        ThirdPartyIntegrationModel.organization_id == organization_id,
                        ThirdPartyIntegrationModel.user_id == user_id,
                        ThirdPartyIntegrationModel.connector == connector,
                        ThirdPartyIntegrationModel.user_identifier == user_identifier,
                    )
                )
            )
        ).scalar_one_or_none()

    @unknown_for_unstorable(lambda: None)
    @reads(_UNAVAILABLE)
    async def get_selected_integration(
        self, user_id: str, connector: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            row = (
                await session.execute(
                    select(ThirdPartyIntegrationModel).where(
                        and_(
                            ThirdPartyIntegrationModel.organization_id == organization_id,
                            ThirdPartyIntegrationModel.user_id == user_id,
                            ThirdPartyIntegrationModel.connector == connector,
                            ThirdPartyIntegrationModel.is_selected.is_(True),
                        )
                    )
                )
            ).scalar_one_or_none()
            return None if row is None else self._model_to_integration(row)

    @checks_text(unknown=_ACCOUNT, answer=_no_account)
    @writes(_UNAVAILABLE)
    async def set_selected_integration(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            await _lock_selection(session, organization_id, user_id, connector)
            target = await self._find_account(
                session, organization_id, user_id, connector, user_identifier
            )
            if target is None:
                raise _account_not_found(connector, user_identifier)
            await session.execute(
                update(ThirdPartyIntegrationModel)
                .where(
                    and_(
                        ThirdPartyIntegrationModel.organization_id == organization_id,
                        ThirdPartyIntegrationModel.user_id == user_id,
                        ThirdPartyIntegrationModel.connector == connector,
                        ThirdPartyIntegrationModel.is_selected.is_(True),
                    )
                )
                .values(is_selected=False, updated_at=_utcnow_naive())
            )
            # A statement, not an attribute change: the loaded row may still say "selected"
            # after the clearing above, and the ORM would then write nothing.
            await session.execute(
                update(ThirdPartyIntegrationModel)
                .where(ThirdPartyIntegrationModel.id == target.id)
                .values(is_selected=True, updated_at=_utcnow_naive())
            )
            await session.commit()
            logger.info(
                f"Set selected integration for user {user_id}, connector {connector} "
                f"to user_identifier {user_identifier}"
            )
            return True

    @unknown_for_unstorable(lambda: False)
    @reads(_UNAVAILABLE)
    async def has_integration(self, user_id: str, connector: str, organization_id: str) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            return await self._any_account(
                session, organization_id, user_id, connector, active_only=True
            )

    @unknown_for_unstorable(list)
    @reads(_UNAVAILABLE)
    async def get_integrations_by_connector(
        self, connector: str, organization_id: str | None = None
    ) -> list[ThirdPartyIntegration]:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            statement = select(ThirdPartyIntegrationModel).where(
                ThirdPartyIntegrationModel.connector == connector
            )
            if organization_id:
                statement = statement.where(
                    ThirdPartyIntegrationModel.organization_id == organization_id
                )
            rows = (
                await session.execute(
                    statement.order_by(ThirdPartyIntegrationModel.created_at.desc())
                )
            ).scalars()
            return [self._model_to_integration(row) for row in rows.all()]

    # -- update, delete, plain credential ----------------------------------------------------

    @staticmethod
    async def _get_in_org(
        session: AsyncSession, integration_id: str, organization_id: str, *, lock: bool = False
    ) -> ThirdPartyIntegrationModel:
        statement = select(ThirdPartyIntegrationModel).where(
            and_(
                ThirdPartyIntegrationModel.id == integration_id,
                ThirdPartyIntegrationModel.organization_id == organization_id,
            )
        )
        if lock:
            statement = statement.with_for_update()
        row = (await session.execute(statement)).scalar_one_or_none()
        if row is None:
            raise IntegrationNotFoundError(
                f"Integration {integration_id} not found", integration_id=integration_id
            )
        return row

    @checks_text(refuse=_CONTENT, unknown=_INTEGRATION_KEYS, answer=_no_integration)
    @writes(_UNAVAILABLE)
    async def update_integration(
        self,
        integration_id: str,
        organization_id: str,
        auth_string: str | None = None,
        scopes: list[str] | None = None,
        metadata: dict[str, Any] | None = None,
        is_active: bool | None = None,
    ) -> ThirdPartyIntegration:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            # Locked until written: the metadata merges into what a concurrent update left,
            # and a deletion that commits first is seen as such.
            row = await self._get_in_org(session, integration_id, organization_id, lock=True)
            values: dict[str, Any] = {}
            if auth_string is not None:
                values["encrypted_auth_string"] = self._encrypt_auth_string(
                    auth_string, integration_id
                )
            if scopes is not None:
                values["scopes_json"] = json.dumps(scopes)
            if metadata is not None:
                merged: dict[str, Any] = {}
                if row.metadata_json:
                    try:
                        merged = json.loads(row.metadata_json)
                    except json.JSONDecodeError:
                        merged = {}
                if not isinstance(merged, dict):
                    raise ValueError(
                        f"Stored metadata of integration {integration_id} is not a JSON object"
                    )
                merged.update(metadata)
                values["metadata_json"] = json.dumps(merged)
            if is_active is not None:
                values["is_active"] = is_active
            values["updated_at"] = _utcnow_naive()
            updated = (
                await session.execute(
                    update(ThirdPartyIntegrationModel)
                    .where(ThirdPartyIntegrationModel.id == integration_id)
                    .values(**values)
                    .returning(ThirdPartyIntegrationModel)
                    .execution_options(populate_existing=True)
                )
            ).scalar_one()
            integration = self._model_to_integration(updated)
            await session.commit()
        logger.info(f"Updated integration {integration_id}")
        return integration

    @checks_text(unknown=_INTEGRATION_KEYS, answer=_no_integration)
    @writes(_UNAVAILABLE)
    async def delete_integration(self, integration_id: str, organization_id: str) -> bool:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            row = await self._get_in_org(session, integration_id, organization_id)
            user_id, connector = row.user_id, row.connector
            await _lock_selection(session, organization_id, user_id, connector)
            # Read the flag again under the lock: a concurrent selection change may have moved
            # it, or a concurrent delete removed the row.
            was_selected = (
                await session.execute(
                    delete(ThirdPartyIntegrationModel)
                    .where(ThirdPartyIntegrationModel.id == integration_id)
                    .returning(ThirdPartyIntegrationModel.is_selected)
                )
            ).scalar_one_or_none()
            if was_selected is None:
                raise IntegrationNotFoundError(
                    f"Integration {integration_id} not found", integration_id=integration_id
                )
            if was_selected:
                successor = (
                    await session.execute(
                        select(ThirdPartyIntegrationModel.id)
                        .where(
                            and_(
                                ThirdPartyIntegrationModel.organization_id == organization_id,
                                ThirdPartyIntegrationModel.user_id == user_id,
                                ThirdPartyIntegrationModel.connector == connector,
                            )
                        )
                        .order_by(ThirdPartyIntegrationModel.created_at.desc())
                        .limit(1)
                    )
                ).scalar_one_or_none()
                if successor is not None:
                    await session.execute(
                        update(ThirdPartyIntegrationModel)
                        .where(ThirdPartyIntegrationModel.id == successor)
                        .values(is_selected=True, updated_at=_utcnow_naive())
                    )
                    logger.info(
                        f"Re-selected integration {successor} for user {user_id}, "
                        f"connector {connector}"
                    )
            await session.commit()
            logger.info(f"Deleted integration {integration_id}")
            return True

    @checks_text(unknown=_ACCOUNT, answer=_no_account)
    @writes(_UNAVAILABLE)
    async def delete_integration_by_user_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> bool:
        found = await self.get_integration_by_user_identifier(
            user_id, connector, user_identifier, organization_id
        )
        if found is None:
            raise _account_not_found(connector, user_identifier)
        try:
            return await self.delete_integration(found.id, organization_id)
        except IntegrationNotFoundError as exc:
            # Deleted since it was found: answered as a deletion that came first is.
            raise _account_not_found(connector, user_identifier) from exc

    @unknown_for_unstorable(lambda: None)
    @reads(_UNAVAILABLE)
    async def get_decrypted_auth_string(
        self, integration_id: str, organization_id: str
    ) -> str | None:
        await self._ensure_tables()  # type: ignore[attr-defined]
        async with self._session_factory() as session:
            # A deactivated integration keeps its credential but hands it to no one.
            stored = (
                await session.execute(
                    select(ThirdPartyIntegrationModel.encrypted_auth_string).where(
                        and_(
                            ThirdPartyIntegrationModel.id == integration_id,
                            ThirdPartyIntegrationModel.organization_id == organization_id,
                            ThirdPartyIntegrationModel.is_active.is_(True),
                        )
                    )
                )
            ).scalar_one_or_none()
            if not stored:
                return None
            return self._decrypt_auth_string(stored, integration_id)


PostgreSQLThirdPartyMixin = NativeThirdPartyMixin
