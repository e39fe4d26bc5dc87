"""The native SSO partner registry: partners that sign users on by IdP-initiated requests.

Each partner gets a public consumer key and a consumer secret that is shown once and kept as a
hash and as a versioned ciphertext: signature checks need the plain secret back. Requests are
signed with lower-case hex HMAC-SHA256 over "timestamp|consumer_key|payload", computed and
compared in constant time by the engine, within a time window, with a grace period for the
secret that a rotation replaced and with per-partner allowlists that fail closed.

The row mapping and statements, the update checks, the signature rules, and the judgement of a
signed request with the grace period of a replaced secret live in the private modules beside this
one; every step stays a method here, so subclasses can replace it.
"""

from __future__ import annotations

import asyncio
import base64
import logging
import secrets
import uuid
from typing import TYPE_CHECKING, Any, cast

from sqlalchemy.exc import IntegrityError

from korva.core.types.result import ErrorCode, Result
from korva.core.types.sso import (
    PartnerRegistrationResult,
    SSOPartner,
    SSOPartnerCreate,
    SSOPartnerUpdate,
)
from korva.providers.native._writes import reads, writes
from korva.providers.native.mixins import _partner_rows as rows
from korva.providers.native.mixins import _partner_signature as signing
from korva.providers.native.mixins import _partner_signed_request as signed_request
from korva.providers.native.mixins import _partner_update as changes
from korva.providers.native.mixins._rotation import GRACE_PERIOD_MAX_SECONDS, check_grace_period
from korva.providers.native.mixins._sql import (
    affected_rows,
    checks_text,
    hold_row,
    storable_text,
    under,
    unknown_for_unstorable,
)
from korva.providers.native.models import OrganizationModel, SSOPartnerModel
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from korva.core.protocols.organization import OrganizationProvider
    from korva.providers.native.config import NativeConfig
    from korva.providers.native.crypto import ApiKeyHasher, EncryptionBackend

logger = logging.getLogger(__name__)

_SessionFactoryType = "async_sessionmaker[AsyncSession]"

_BASE_MIXIN_REQUIRED = "Must be provided by base mixin"
# What the registry's writes answer when the database is out of reach or a write keeps losing to
# concurrent ones, and its reads when the database fails.
_UNAVAILABLE = "Partner store unavailable"
_PG_UNIQUE_VIOLATION = "23505"
_UQ_SSO_PARTNER_NAME_ORG = "uq_sso_partner_name_org"

# The rules' constants under the registry's own names; the rules live in the private modules.
_GRACE_PERIOD_MAX_SECONDS = GRACE_PERIOD_MAX_SECONDS
_INVALID_HMAC_SIGNATURE_MSG = signing.INVALID_HMAC_SIGNATURE_MSG
_UPDATE_LIST_MAX_ENTRIES = changes.UPDATE_LIST_MAX_ENTRIES
_UPDATE_ENTRY_MAX_LEN = changes.UPDATE_ENTRY_MAX_LEN
_UPDATE_METADATA_MAX_BYTES = changes.UPDATE_METADATA_MAX_BYTES
_ALLOWED_ORIGIN_SCHEMES = changes.ALLOWED_ORIGIN_SCHEMES

_NO_ORG_PROVIDER_WARNING = (
    "register_partner received org_id=%r but no OrganizationProvider is wired \u2014 skipping "
    "org existence validation. Inject an OrganizationProvider into "
    "NativePartnerRegistryProvider(..., organization_provider=...) to validate org_id at "
    "registration time and avoid orphaned partner rows."
)

_NO_BACKEND_FOR_REGISTRATION = (
    "Cannot register partner: no encryption keys are configured. Set encryption_keys in "
    "CryptoConfig or encryption_key in NativeConfig."
)

_Diff = changes.Diff

_PARTNER_ID: dict[str, Any] = {"partner_id": SSOPartnerModel.id}
_CONSUMER_KEY: dict[str, Any] = {"consumer_key": SSOPartnerModel.consumer_key}


def _no_partner_to_update(provider: Any, arguments: Any, path: str) -> Result[Any]:
    # The update is checked before the partner is looked up, as for any unknown partner.
    validation = provider._validate_update_payload(arguments["updates"])
    if validation.is_err:
        return Result.err(validation.error)
    return rows.no_partner()(provider, arguments, path)


def _no_partner_to_rotate(provider: Any, arguments: Any, path: str) -> Result[Any]:
    provider._validate_grace_period(arguments["grace_period_seconds"])
    return rows.no_partner()(provider, arguments, path)


class NativePartnerRegistryMixin:
    """SSO partners in the native PostgreSQL store."""

    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    # -- members supplied by the base -----------------------------------------------------------

    def _get_hasher(self) -> ApiKeyHasher:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    def _get_encryption_backend(self) -> EncryptionBackend | None:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    async def _ensure_tables(self) -> None:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    def _get_organization_provider(self) -> OrganizationProvider | None:
        return None

    def _generate_consumer_key(self) -> str:
        return "sso_" + base64.urlsafe_b64encode(secrets.token_bytes(16)).rstrip(b"=").decode()

    def _generate_consumer_secret(self) -> str:
        return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()

    # -- registration helpers -------------------------------------------------------------------

    async def _validate_org_id_or_warn(self, org_id: str | None) -> Result[None]:
        if org_id is None:
            return Result.ok(None)
        organizations = self._get_organization_provider()
        if organizations is None:
            if not getattr(self, "_warned_unvalidated_org_id", False):
                logger.warning(_NO_ORG_PROVIDER_WARNING, org_id)
                self._warned_unvalidated_org_id = True
            return Result.ok(None)
        if await organizations.get_organization(org_id) is None:
            return Result.err_from_code(
                ErrorCode.ORGANIZATION_NOT_FOUND, f"Organization '{org_id}' not found"
            )
        return Result.ok(None)

    async def _hold_organization(self, session: AsyncSession, org_id: str | None) -> bool:
        """Whether the partner's organization still exists, its row in this schema locked until
        the partner is in: a deletion of the organization that runs meanwhile either sees the
        partner and is refused, or commits first and is seen here."""
        if org_id is None:
            return True
        if (await session.execute(hold_row(OrganizationModel, org_id))).first() is not None:
            return True
        organizations = self._get_organization_provider()
        if organizations is None:
            return True  # unchecked, as the registration warned
        if organizations is self:
            return False  # this store's own organization, deleted since it was checked
        # Kept outside this schema, or deleted here since the check: asked again.
        return await organizations.get_organization(org_id) is not None

    def _map_partner_name_conflict(
        self, e: IntegrityError, partner_name: str, operation: str
    ) -> Result[Any]:
        constraint_name, sqlstate = self._extract_pg_error_metadata(e)
        if sqlstate == _PG_UNIQUE_VIOLATION and constraint_name == _UQ_SSO_PARTNER_NAME_ORG:
            return Result.err_from_code(
                ErrorCode.PARTNER_ALREADY_EXISTS,
                f"Partner '{partner_name}' already exists for this organization",
            )
        logger.error(
            "Unexpected IntegrityError during partner %s",
            operation,
            exc_info=e,
            extra={"sqlstate": sqlstate, "constraint_name": constraint_name},
        )
        return Result.err_from_code(
            ErrorCode.INTERNAL_ERROR,
            f"Failed to {operation} partner due to an unexpected database error",
        )

    @staticmethod
    def _extract_pg_error_metadata(e: IntegrityError) -> tuple[str | None, str | None]:
        """The constraint name and SQLSTATE behind an integrity error (either may be None)."""
        return rows.pg_error_metadata(e)

    # -- signature helpers ----------------------------------------------------------------------

    @staticmethod
    def _validate_signature_timestamp(timestamp: str, tolerance_seconds: int) -> Result[bool]:
        return signing.check_timestamp(timestamp, tolerance_seconds)

    def _decrypt_partner_secret(self, model: SSOPartnerModel) -> Result[str]:
        backend = self._get_encryption_backend()
        if backend is None:
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR, signing.NO_BACKEND_FOR_SIGNATURES
            )
        if model.consumer_secret_encrypted is None:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, signing.NO_ENCRYPTED_SECRET)
        return self._decrypt_column(
            backend, model.consumer_secret_encrypted, model.id, "Failed to decrypt consumer secret"
        )

    def _model_to_sso_partner(self, model: SSOPartnerModel) -> SSOPartner:
        return rows.partner_from_row(model, logger)

    # -- registration and lookup ----------------------------------------------------------------

    @checks_text(refuse=under("partner", rows.PARTNER_FIELDS), result=True)
    @writes(_UNAVAILABLE)
    async def register_partner(
        self, partner: SSOPartnerCreate
    ) -> Result[PartnerRegistrationResult]:
        await self._ensure_tables()
        backend = self._get_encryption_backend()
        if backend is None:
            # Signature checks need the secret back: without a ciphertext it could never verify.
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, _NO_BACKEND_FOR_REGISTRATION)
        org_check = await self._validate_org_id_or_warn(partner.org_id)
        if org_check.is_err:
            return Result.err(org_check.error)

        consumer_key = self._generate_consumer_key()
        consumer_secret = self._generate_consumer_secret()
        secret_hash = await asyncio.to_thread(self._get_hasher().hash, consumer_secret)
        secret_encrypted = backend.encrypt(consumer_secret)
        partner_id = str(uuid.uuid4())
        model = rows.new_partner_row(
            partner, partner_id, consumer_key, secret_hash, secret_encrypted
        )

        try:
            async with self._session_factory() as session:
                if not await self._hold_organization(session, partner.org_id):
                    return Result.err_from_code(
                        ErrorCode.ORGANIZATION_NOT_FOUND,
                        f"Organization '{partner.org_id}' not found",
                    )
                session.add(model)
                await session.flush()
                await session.refresh(model)
                registered = self._model_to_sso_partner(model)
                await session.commit()
        except IntegrityError as exc:
            return self._map_partner_name_conflict(exc, partner.partner_name, "register")

        logger.info(
            "Registered SSO partner",
            extra={
                "partner_id": partner_id,
                "partner_name": partner.partner_name,
                "org_id": partner.org_id,
                "sso_mode": partner.sso_mode.value,
            },
        )
        return Result.ok(
            PartnerRegistrationResult(
                partner=registered, consumer_key=consumer_key, consumer_secret=consumer_secret
            )
        )

    @checks_text(unknown=_CONSUMER_KEY, answer=rows.no_consumer_key)
    @reads(_UNAVAILABLE)
    async def get_partner_by_consumer_key(self, consumer_key: str) -> Result[SSOPartner]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            model = await self._partner_by_consumer_key(session, consumer_key)
            if model is None:
                return Result.err_from_code(
                    ErrorCode.PARTNER_NOT_FOUND,
                    f"Partner not found for consumer_key: {rows.shown_key(consumer_key)}",
                )
            return Result.ok(self._model_to_sso_partner(model))

    # -- update validation ----------------------------------------------------------------------

    @classmethod
    def _validate_update_payload(cls, updates: SSOPartnerUpdate) -> Result[None]:
        if updates.partner_name is not None and not updates.partner_name.strip():
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR, "partner_name must not be empty"
            )
        checks = (
            cls._validate_origins(updates.allowed_origins)
            if isinstance(updates.allowed_origins, list)
            else None,
            cls._validate_string_allowlist(updates.allowed_email_domains, "allowed_email_domains")
            if isinstance(updates.allowed_email_domains, list)
            else None,
            cls._validate_cidrs(updates.allowed_source_ips)
            if isinstance(updates.allowed_source_ips, list)
            else None,
            cls._validate_string_allowlist(updates.allowed_roles, "allowed_roles")
            if isinstance(updates.allowed_roles, list)
            else None,
            cls._validate_metadata_size(updates.metadata)
            if isinstance(updates.metadata, dict)
            else None,
        )
        for failure in checks:
            if failure is not None:
                return failure
        return Result.ok(None)

    @staticmethod
    def _validate_list_caps(values: list[str], field: str) -> Result[None] | None:
        return changes.check_list_caps(values, field)

    @classmethod
    def _validate_origins(cls, origins: list[str]) -> Result[None] | None:
        capped = cls._validate_list_caps(origins, "allowed_origins")
        return capped if capped is not None else changes.check_origin_entries(origins)

    @classmethod
    def _validate_cidrs(cls, cidrs: list[str]) -> Result[None] | None:
        capped = cls._validate_list_caps(cidrs, "allowed_source_ips")
        return capped if capped is not None else changes.check_cidr_entries(cidrs)

    @classmethod
    def _validate_string_allowlist(cls, values: list[str], field: str) -> Result[None] | None:
        capped = cls._validate_list_caps(values, field)
        return capped if capped is not None else changes.check_string_entries(values, field)

    @staticmethod
    def _validate_metadata_size(metadata: dict[str, Any]) -> Result[None] | None:
        return changes.check_metadata_size(metadata)

    # -- update ---------------------------------------------------------------------------------

    @staticmethod
    def _record_change(
        diff: _Diff, public_name: str, column: str, before_value: Any, after_value: Any
    ) -> None:
        changes.record_change(diff, public_name, column, before_value, after_value)

    @classmethod
    def _diff_scalar(cls, diff: _Diff, new_value: Any, current_value: Any, column: str) -> None:
        if new_value is None or new_value == current_value:
            return
        cls._record_change(diff, column, column, current_value, new_value)

    @classmethod
    def _diff_enum(cls, diff: _Diff, new_enum: Any, current_str: str, column: str) -> None:
        if new_enum is None or new_enum.value == current_str:
            return
        cls._record_change(diff, column, column, current_str, new_enum.value)

    @classmethod
    def _diff_json_replace(
        cls,
        diff: _Diff,
        new_value: Any,
        current_json: str | None,
        public_name: str,
        column: str,
    ) -> None:
        if new_value is None:
            return
        new_text = changes.replaced_json(new_value)
        if new_text != current_json:
            cls._record_change(diff, public_name, column, current_json, new_text)

    @classmethod
    def _diff_tri_state_allowlist(
        cls,
        diff: _Diff,
        new_value: Any,
        current_json: str | None,
        public_name: str,
        column: str,
    ) -> None:
        if new_value is None:
            return
        new_text = changes.tri_state_json(new_value)
        if new_text != current_json:
            cls._record_change(diff, public_name, column, current_json, new_text)

    @classmethod
    def _build_update_values(cls, model: SSOPartnerModel, updates: SSOPartnerUpdate) -> _Diff:
        diff = changes.empty_diff()
        cls._diff_scalar(diff, updates.partner_name, model.partner_name, "partner_name")
        cls._diff_scalar(diff, updates.max_users, model.max_users, "max_users")
        cls._diff_enum(diff, updates.sso_mode, model.sso_mode, "sso_mode")
        cls._diff_enum(
            diff, updates.user_provisioning, model.user_provisioning, "user_provisioning"
        )
        cls._diff_json_replace(
            diff,
            updates.allowed_origins,
            model.allowed_origins_json,
            "allowed_origins",
            "allowed_origins_json",
        )
        cls._diff_json_replace(
            diff, updates.metadata, model.metadata_json, "metadata", "metadata_json"
        )
        for field in rows.NULLABLE_LISTS:
            column = f"{field}_json"
            cls._diff_tri_state_allowlist(
                diff, getattr(updates, field), getattr(model, column), field, column
            )
        return diff

    @checks_text(
        refuse=under("updates", rows.PARTNER_FIELDS),
        unknown=_PARTNER_ID,
        answer=_no_partner_to_update,
        result=True,
    )
    @writes(_UNAVAILABLE)
    async def update_partner(
        self, partner_id: str, updates: SSOPartnerUpdate
    ) -> Result[SSOPartner]:
        await self._ensure_tables()
        validation = self._validate_update_payload(updates)
        if validation.is_err:
            return Result.err(validation.error)
        async with self._session_factory() as session:
            # Locked until written: the changes are worked out against the row as a concurrent
            # change left it, and the answer is the row as this update leaves it.
            locked = rows.select_partner(partner_id).with_for_update()
            model = (await session.execute(locked)).scalar_one_or_none()
            if model is None:
                return Result.err_from_code(
                    ErrorCode.PARTNER_NOT_FOUND, f"Partner not found: {partner_id}"
                )
            update_values, _before, after = self._build_update_values(model, updates)
            if not update_values:
                return Result.ok(self._model_to_sso_partner(model))
            update_values["updated_at"] = _utcnow_naive()
            name = updates.partner_name if updates.partner_name is not None else model.partner_name
            try:
                written = await session.execute(rows.rewrite_partner(partner_id, update_values))
                updated = self._model_to_sso_partner(written.scalar_one())
                await session.commit()
            except IntegrityError as exc:
                await session.rollback()
                return self._map_partner_name_conflict(exc, name, "update")
        logger.info(
            "Updated SSO partner",
            extra={"partner_id": partner_id, "changed_fields": sorted(after)},
        )
        return Result.ok(updated)

    # -- signature validation -------------------------------------------------------------------

    def _decrypt_previous_partner_secret(self, model: SSOPartnerModel) -> Result[str]:
        backend = self._get_encryption_backend()
        if backend is None or model.previous_secret_encrypted is None:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, signing.NO_PREVIOUS_SECRET)
        return self._decrypt_column(
            backend,
            model.previous_secret_encrypted,
            model.id,
            "Failed to decrypt previous consumer secret",
        )

    @staticmethod
    def _compute_hmac(secret: str, timestamp: str, consumer_key: str, payload: str) -> str:
        return signing.compute_hmac(secret, timestamp, consumer_key, payload)

    def _verify_signature_with_grace_period(
        self,
        model: SSOPartnerModel,
        signature: str,
        timestamp: str,
        consumer_key: str,
        payload: str,
        current_secret: str,
    ) -> Result[bool]:
        return signed_request.verify_with_grace_period(
            self,
            model,
            signature,
            timestamp,
            consumer_key,
            payload,
            current_secret,
            _utcnow_naive(),
        )

    @staticmethod
    def _validate_email_domain(email: str | None, partner: SSOPartner) -> Result[bool]:
        return signing.check_email_domain(email, partner)

    @staticmethod
    def _validate_origin(request_origin: str | None, partner: SSOPartner) -> Result[bool]:
        return signing.check_origin(request_origin, partner)

    @staticmethod
    def _validate_source_ip(source_ip: str | None, partner: SSOPartner) -> Result[bool]:
        return signing.check_source_ip(source_ip, partner, logger)

    @checks_text(unknown=_CONSUMER_KEY, answer=rows.no_consumer_key)
    # A write too: it clears an expired grace period, a statement that under repeatable read or
    # serializable would lose to a rotation committed since the row was read.
    @writes(_UNAVAILABLE)
    async def validate_partner_signature(
        self,
        consumer_key: str,
        signature: str,
        payload: str,
        timestamp: str,
        tolerance_seconds: int = 300,
        email: str | None = None,
        request_origin: str | None = None,
        source_ip: str | None = None,
    ) -> Result[SSOPartner]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            model = await self._partner_by_consumer_key(session, consumer_key)
            if model is not None:
                await self._cleanup_expired_partner_grace_period(session, model)
        return signed_request.judge(
            self,
            model,
            consumer_key,
            signature,
            payload,
            timestamp,
            tolerance_seconds,
            email=email,
            request_origin=request_origin,
            source_ip=source_ip,
            log=logger,
        )

    # -- rotation -------------------------------------------------------------------------------

    def _validate_grace_period(self, grace_period_seconds: int | None) -> None:
        check_grace_period(grace_period_seconds)

    def _build_partner_grace_period_values(
        self, model: SSOPartnerModel, grace_period_seconds: int | None
    ) -> dict[str, Any]:
        return signed_request.grace_period_values(model, grace_period_seconds, _utcnow_naive())

    async def _cleanup_expired_partner_grace_period(
        self, session: Any, model: SSOPartnerModel
    ) -> None:
        await signed_request.clear_expired_grace_period(session, model, _utcnow_naive())

    @checks_text(unknown=_PARTNER_ID, answer=_no_partner_to_rotate)
    @writes(_UNAVAILABLE)
    async def rotate_consumer_secret(
        self, partner_id: str, grace_period_seconds: int | None = None
    ) -> Result[PartnerRegistrationResult]:
        await self._ensure_tables()
        self._validate_grace_period(grace_period_seconds)
        # The slow hash runs before the rotation's transaction opens, so that no transaction
        # idles through it; a short read first refuses a rotation without paying for the hash.
        async with self._session_factory() as session:
            found = await session.execute(rows.select_partner(partner_id))
            refused = self._rotation_refusal(partner_id, found.scalar_one_or_none())
        if refused is not None:
            return refused
        new_secret = self._generate_consumer_secret()
        new_hash = await asyncio.to_thread(self._get_hasher().hash, new_secret)
        async with self._session_factory() as session:
            # The row lock serialises rotations of one partner: each reads the secret that the
            # previous one wrote, and none hands out a secret that was already replaced.
            model = (
                await session.execute(rows.select_partner(partner_id).with_for_update())
            ).scalar_one_or_none()
            refused = self._rotation_refusal(partner_id, model)
            if refused is not None:
                return refused
            model = cast("SSOPartnerModel", model)
            backend = cast("EncryptionBackend", self._get_encryption_backend())
            values: dict[str, Any] = {
                "consumer_secret_hash": new_hash,
                "consumer_secret_encrypted": backend.encrypt(new_secret),
                "updated_at": _utcnow_naive(),
            }
            values.update(self._build_partner_grace_period_values(model, grace_period_seconds))
            written = await session.execute(rows.rewrite_partner(partner_id, values))
            partner = self._model_to_sso_partner(written.scalar_one())
            await session.commit()
        logger.info(
            "Rotated consumer secret for SSO partner",
            extra={"partner_id": partner_id, "grace_period_seconds": grace_period_seconds},
        )
        return Result.ok(
            PartnerRegistrationResult(
                partner=partner, consumer_key=partner.consumer_key, consumer_secret=new_secret
            )
        )

    def _rotation_refusal(
        self, partner_id: str, model: SSOPartnerModel | None
    ) -> Result[PartnerRegistrationResult] | None:
        """Why the partner's secret cannot be rotated, or None."""
        if model is None:
            return Result.err_from_code(
                ErrorCode.PARTNER_NOT_FOUND, f"Partner not found: {partner_id}"
            )
        if self._get_encryption_backend() is None:
            # Without a ciphertext the new secret could never verify a signature.
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR,
                f"Cannot rotate consumer secret of partner {partner_id}: no encryption keys "
                "are configured. Set encryption_keys in CryptoConfig or encryption_key in "
                "NativeConfig.",
            )
        return None

    # -- activation and listing -----------------------------------------------------------------

    @checks_text(unknown=_PARTNER_ID, answer=rows.no_partner("Active partner not found: "))
    @writes(_UNAVAILABLE)
    async def deactivate_partner(self, partner_id: str) -> Result[bool]:
        return await self._set_active(
            partner_id, False, "Active partner not found: ", "Deactivated SSO partner"
        )

    @checks_text(unknown=_PARTNER_ID, answer=rows.no_partner("Inactive partner not found: "))
    @writes(_UNAVAILABLE)
    async def reactivate_partner(self, partner_id: str) -> Result[bool]:
        return await self._set_active(
            partner_id, True, "Inactive partner not found: ", "Reactivated SSO partner"
        )

    @unknown_for_unstorable(lambda: Result.ok([]))
    @reads(_UNAVAILABLE)
    async def list_partners(
        self, organization_id: str | None = None, is_active: bool | None = None
    ) -> Result[list[SSOPartner]]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            statement = rows.select_partners(organization_id, is_active)
            models = (await session.execute(statement)).scalars().all()
            return Result.ok([self._model_to_sso_partner(model) for model in models])

    # -- helpers --------------------------------------------------------------------------------

    @staticmethod
    async def _partner_by_consumer_key(session: Any, consumer_key: str) -> SSOPartnerModel | None:
        if not storable_text(consumer_key):
            return None
        found = await session.execute(rows.select_by_consumer_key(consumer_key))
        return cast("SSOPartnerModel | None", found.scalar_one_or_none())

    @staticmethod
    def _decrypt_column(
        backend: EncryptionBackend, stored: str, partner_id: str, failure: str
    ) -> Result[str]:
        return signing.decrypt_column(backend, stored, partner_id, failure, logger)

    def _signature_matches(
        self, secret: str, signature: str, timestamp: str, consumer_key: str, payload: str
    ) -> bool:
        return signed_request.signature_matches(
            self, secret, signature, timestamp, consumer_key, payload
        )

    @staticmethod
    def _unreadable_allowlists(model: SSOPartnerModel) -> set[str]:
        """The allowlists whose stored text cannot be decoded (the row mapping reads those as
        no restriction; a signature check must not)."""
        return rows.unreadable_allowlists(model)

    async def _set_active(
        self, partner_id: str, active: bool, not_found: str, message: str
    ) -> Result[bool]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            result = await session.execute(
                rows.set_partner_active(partner_id, active, _utcnow_naive())
            )
            await session.commit()
            if affected_rows(result) == 0:
                return Result.err_from_code(ErrorCode.PARTNER_NOT_FOUND, not_found + partner_id)
        logger.info(message, extra={"partner_id": partner_id})
        return Result.ok(True)


PostgreSQLPartnerRegistryMixin = NativePartnerRegistryMixin
