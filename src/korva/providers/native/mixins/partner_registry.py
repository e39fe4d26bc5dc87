"""The native SSO partner registry: partners that sign users on by IdP-initiated requests.

Each partner gets a public consumer key and a consumer secret that is shown once and kept as a
hash and as a versioned ciphertext: signature checks need the plain secret back. Requests are
signed with lower-case hex HMAC-SHA256 over "timestamp|consumer_key|payload", computed and
compared in constant time by the engine, within a time window, with a grace period for the
secret that a rotation replaced and with per-partner allowlists that fail closed.
"""

from __future__ import annotations

import asyncio
import base64
import ipaddress
import json
import logging
import secrets
import uuid
from datetime import UTC, datetime, timedelta
from typing import TYPE_CHECKING, Any, cast
from urllib.parse import urlparse

from sqlalchemy import select, update
from sqlalchemy.exc import IntegrityError

from korva import _engine
from korva.core.types.result import ErrorCode, Result
from korva.core.types.sso import (
    CLEAR_PARTNER_FIELD,
    PartnerRegistrationResult,
    SSOMode,
    SSOPartner,
    SSOPartnerCreate,
    SSOPartnerUpdate,
    SSOUserProvisioning,
)
from korva.providers.native._db_errors import constraint_violation
from korva.providers.native.mappers import _aware_utc
from korva.providers.native.models import SSOPartnerModel
from korva.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.engine import CursorResult
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from korva.core.protocols.organization import OrganizationProvider
    from korva.providers.native.config import NativeConfig
    from korva.providers.native.crypto import ApiKeyHasher, EncryptionBackend

logger = logging.getLogger(__name__)

_SessionFactoryType = "async_sessionmaker[AsyncSession]"

_BASE_MIXIN_REQUIRED = "Must be provided by base mixin"
_GRACE_PERIOD_MAX_SECONDS = 604800
_INVALID_HMAC_SIGNATURE_MSG = "Invalid HMAC signature"
_PG_UNIQUE_VIOLATION = "23505"
_UQ_SSO_PARTNER_NAME_ORG = "uq_sso_partner_name_org"
_UPDATE_LIST_MAX_ENTRIES = 100
_UPDATE_ENTRY_MAX_LEN = 2048
_UPDATE_METADATA_MAX_BYTES = 65536
_ALLOWED_ORIGIN_SCHEMES = frozenset({"http", "https"})

_NO_ORG_PROVIDER_WARNING = (
    "register_partner received org_id=%r but no OrganizationProvider is wired \u2014 skipping "
    "org existence validation. Inject an OrganizationProvider into "
    "NativePartnerRegistryProvider(..., organization_provider=...) to validate org_id at "
    "registration time and avoid orphaned partner rows."
)
_NO_BACKEND_FOR_SIGNATURES = (
    "encryption_key or crypto_config with encryption_keys is required for HMAC signature "
    "validation. See CryptoConfig documentation for key generation instructions."
)
_NO_ENCRYPTED_SECRET = "Partner has no encrypted secret \u2014 cannot validate HMAC signature"
_NO_PREVIOUS_SECRET = "No previous encrypted secret available"

# The three allowlists a stored row may hold, with the error code each check refuses with.
_ALLOWLIST_COLUMNS = {
    "allowed_email_domains": "allowed_email_domains_json",
    "allowed_origins": "allowed_origins_json",
    "allowed_source_ips": "allowed_source_ips_json",
}

_Diff = tuple[dict[str, Any], dict[str, Any], dict[str, Any]]


def _shown_key(consumer_key: str) -> str:
    return f"{consumer_key[:8]}..."


def _json_text(value: Any) -> str:
    return json.dumps(value)


def _usable_text(value: object) -> bool:
    # PostgreSQL text cannot hold NUL and lone surrogates have no UTF-8 form: no stored key is
    # like that, so such input is simply unknown rather than a database error.
    if not isinstance(value, str) or "\x00" in value:
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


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
        """The constraint name and SQLSTATE behind an integrity error (either may be None).

        The driver error sits behind SQLAlchemy's: its `orig`, that error's cause (asyncpg's
        own exception, which alone names the constraint), and psycopg's diagnostics.
        """
        orig = getattr(e, "orig", None)
        if orig is None:
            return None, None
        found = constraint_violation(e)
        if found is not None:
            return found.constraint_name, found.sqlstate
        sqlstate = getattr(orig, "sqlstate", None) or getattr(orig, "pgcode", None)
        constraint_name = getattr(orig, "constraint_name", None)
        if constraint_name is None:
            diag = getattr(orig, "diag", None)
            if diag is not None:
                constraint_name = getattr(diag, "constraint_name", None)
        return constraint_name, sqlstate

    # -- signature helpers ----------------------------------------------------------------------

    @staticmethod
    def _validate_signature_timestamp(timestamp: str, tolerance_seconds: int) -> Result[bool]:
        try:
            if not isinstance(timestamp, str):
                raise TypeError(timestamp)
            parsed = datetime.fromisoformat(timestamp)
        except (TypeError, ValueError):
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR, f"Invalid timestamp format: {timestamp}"
            )
        if parsed.tzinfo is None:
            parsed = parsed.replace(tzinfo=UTC)
        now = datetime.now(UTC)
        try:
            age = abs((now - parsed).total_seconds())
        except OverflowError:
            age = float("inf")
        if age > tolerance_seconds:
            return Result.err_from_code(
                ErrorCode.SIGNATURE_EXPIRED,
                f"Signature expired: age {age:.0f}s exceeds tolerance {tolerance_seconds}s",
            )
        return Result.ok(True)

    def _decrypt_partner_secret(self, model: SSOPartnerModel) -> Result[str]:
        backend = self._get_encryption_backend()
        if backend is None:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, _NO_BACKEND_FOR_SIGNATURES)
        if model.consumer_secret_encrypted is None:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, _NO_ENCRYPTED_SECRET)
        return self._decrypt_column(
            backend, model.consumer_secret_encrypted, model.id, "Failed to decrypt consumer secret"
        )

    def _model_to_sso_partner(self, model: SSOPartnerModel) -> SSOPartner:
        allowed_origins: Any = []
        if model.allowed_origins_json:
            try:
                allowed_origins = json.loads(model.allowed_origins_json)
            except json.JSONDecodeError:
                logger.warning("Failed to parse allowed_origins JSON for partner " + model.id)
                allowed_origins = []
        metadata: Any = {}
        if model.metadata_json:
            try:
                metadata = json.loads(model.metadata_json)
            except json.JSONDecodeError:
                logger.warning("Failed to parse metadata JSON for partner " + model.id)
                metadata = {}
        nullable: dict[str, Any] = {}
        for field in ("allowed_email_domains", "allowed_source_ips", "allowed_roles"):
            stored = getattr(model, f"{field}_json")
            nullable[field] = None
            if stored is not None:
                try:
                    nullable[field] = json.loads(stored)
                except json.JSONDecodeError:
                    logger.warning(f"Failed to parse {field} JSON for partner " + model.id)
        return SSOPartner(
            id=model.id,
            org_id=model.org_id,
            partner_name=model.partner_name,
            consumer_key=model.consumer_key,
            allowed_origins=allowed_origins,
            sso_mode=SSOMode(model.sso_mode),
            user_provisioning=SSOUserProvisioning(model.user_provisioning),
            metadata=metadata,
            allowed_email_domains=nullable["allowed_email_domains"],
            allowed_source_ips=nullable["allowed_source_ips"],
            max_users=model.max_users,
            allowed_roles=nullable["allowed_roles"],
            is_active=model.is_active,
            created_at=_aware_utc(model.created_at),
            updated_at=_aware_utc(model.updated_at),
        )

    # -- registration and lookup ----------------------------------------------------------------

    async def register_partner(
        self, partner: SSOPartnerCreate
    ) -> Result[PartnerRegistrationResult]:
        await self._ensure_tables()
        org_check = await self._validate_org_id_or_warn(partner.org_id)
        if org_check.is_err:
            return Result.err(org_check.error)

        consumer_key = self._generate_consumer_key()
        consumer_secret = self._generate_consumer_secret()
        secret_hash = await asyncio.to_thread(self._get_hasher().hash, consumer_secret)
        backend = self._get_encryption_backend()
        secret_encrypted = backend.encrypt(consumer_secret) if backend is not None else None

        origins_json = _json_text(partner.allowed_origins) if partner.allowed_origins else None
        metadata_json = _json_text(partner.metadata) if partner.metadata else None
        domains_json = _json_or_null(partner.allowed_email_domains)
        ips_json = _json_or_null(partner.allowed_source_ips)
        roles_json = _json_or_null(partner.allowed_roles)
        partner_id = str(uuid.uuid4())

        try:
            async with self._session_factory() as session:
                model = SSOPartnerModel(
                    id=partner_id,
                    org_id=partner.org_id,
                    partner_name=partner.partner_name,
                    consumer_key=consumer_key,
                    consumer_secret_hash=secret_hash,
                    consumer_secret_encrypted=secret_encrypted,
                    allowed_origins_json=origins_json,
                    sso_mode=partner.sso_mode.value,
                    user_provisioning=partner.user_provisioning.value,
                    metadata_json=metadata_json,
                    allowed_email_domains_json=domains_json,
                    allowed_source_ips_json=ips_json,
                    max_users=partner.max_users,
                    allowed_roles_json=roles_json,
                    is_active=True,
                )
                session.add(model)
                await session.commit()
                await session.refresh(model)
                registered = self._model_to_sso_partner(model)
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

    async def get_partner_by_consumer_key(self, consumer_key: str) -> Result[SSOPartner]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            model = await self._partner_by_consumer_key(session, consumer_key)
            if model is None:
                return Result.err_from_code(
                    ErrorCode.PARTNER_NOT_FOUND,
                    f"Partner not found for consumer_key: {_shown_key(consumer_key)}",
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
        if len(values) > _UPDATE_LIST_MAX_ENTRIES:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"{field} exceeds maximum of {_UPDATE_LIST_MAX_ENTRIES} entries",
                details={"field": field, "count": len(values)},
            )
        for value in values:
            if not isinstance(value, str) or len(value) > _UPDATE_ENTRY_MAX_LEN:
                return Result.err_from_code(
                    ErrorCode.VALIDATION_ERROR,
                    f"{field} entry exceeds maximum length of {_UPDATE_ENTRY_MAX_LEN}",
                    details={"field": field},
                )
        return None

    @classmethod
    def _validate_origins(cls, origins: list[str]) -> Result[None] | None:
        capped = cls._validate_list_caps(origins, "allowed_origins")
        if capped is not None:
            return capped
        for origin in origins:
            if not origin.strip():
                return Result.err_from_code(
                    ErrorCode.VALIDATION_ERROR, "allowed_origins entries must not be empty"
                )
            if origin != origin.strip():
                return Result.err_from_code(
                    ErrorCode.VALIDATION_ERROR,
                    f"allowed_origins entry has leading/trailing whitespace: {origin!r}",
                    details={"invalid_origin": origin},
                )
            try:
                parsed = urlparse(origin)
            except ValueError:
                # The splitter refuses some network locations outright (an unclosed "[", say):
                # such an entry is no http/https origin either.
                parsed = None
            if (
                parsed is None
                or parsed.scheme.lower() not in _ALLOWED_ORIGIN_SCHEMES
                or not parsed.netloc
            ):
                return Result.err_from_code(
                    ErrorCode.VALIDATION_ERROR,
                    f"Invalid origin in allowed_origins: {origin} (must be http/https URL)",
                    details={"invalid_origin": origin},
                )
            if "@" in parsed.netloc:
                return Result.err_from_code(
                    ErrorCode.VALIDATION_ERROR,
                    f"allowed_origins entry must not embed userinfo: {origin}",
                    details={"invalid_origin": origin},
                )
        return None

    @classmethod
    def _validate_cidrs(cls, cidrs: list[str]) -> Result[None] | None:
        capped = cls._validate_list_caps(cidrs, "allowed_source_ips")
        if capped is not None:
            return capped
        for cidr in cidrs:
            try:
                ipaddress.ip_network(cidr, strict=False)
            except ValueError:
                return Result.err_from_code(
                    ErrorCode.VALIDATION_ERROR,
                    f"Invalid CIDR in allowed_source_ips: {cidr}",
                    details={"invalid_cidr": cidr},
                )
        return None

    @classmethod
    def _validate_string_allowlist(cls, values: list[str], field: str) -> Result[None] | None:
        capped = cls._validate_list_caps(values, field)
        if capped is not None:
            return capped
        for value in values:
            if not value.strip():
                return Result.err_from_code(
                    ErrorCode.VALIDATION_ERROR,
                    f"{field} entries must not be empty",
                    details={"field": field},
                )
            if value != value.strip():
                return Result.err_from_code(
                    ErrorCode.VALIDATION_ERROR,
                    f"{field} entry has leading/trailing whitespace: {value!r}",
                    details={"field": field, "entry": value},
                )
        return None

    @staticmethod
    def _validate_metadata_size(metadata: dict[str, Any]) -> Result[None] | None:
        try:
            serialized = _json_text(metadata)
        except (TypeError, ValueError, RecursionError) as exc:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR, f"metadata is not JSON-serializable: {exc}"
            )
        if len(serialized.encode("utf-8")) > _UPDATE_METADATA_MAX_BYTES:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"metadata exceeds maximum serialized size of {_UPDATE_METADATA_MAX_BYTES} bytes",
            )
        return None

    # -- update ---------------------------------------------------------------------------------

    @staticmethod
    def _record_change(
        diff: _Diff, public_name: str, column: str, before_value: Any, after_value: Any
    ) -> None:
        update_values, before, after = diff
        before[public_name] = before_value
        after[public_name] = after_value
        update_values[column] = after_value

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
        new_text = _json_text(new_value) if new_value else None
        if new_text == current_json:
            return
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
        new_text = None if new_value is CLEAR_PARTNER_FIELD else _json_text(new_value)
        if new_text == current_json:
            return
        cls._record_change(diff, public_name, column, current_json, new_text)

    @classmethod
    def _build_update_values(cls, model: SSOPartnerModel, updates: SSOPartnerUpdate) -> _Diff:
        diff: _Diff = ({}, {}, {})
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
        for field in ("allowed_email_domains", "allowed_source_ips", "allowed_roles"):
            column = f"{field}_json"
            cls._diff_tri_state_allowlist(
                diff, getattr(updates, field), getattr(model, column), field, column
            )
        return diff

    async def update_partner(
        self, partner_id: str, updates: SSOPartnerUpdate
    ) -> Result[SSOPartner]:
        await self._ensure_tables()
        validation = self._validate_update_payload(updates)
        if validation.is_err:
            return Result.err(validation.error)
        async with self._session_factory() as session:
            model = (
                await session.execute(
                    select(SSOPartnerModel).where(SSOPartnerModel.id == partner_id)
                )
            ).scalar_one_or_none()
            if model is None:
                return Result.err_from_code(
                    ErrorCode.PARTNER_NOT_FOUND, f"Partner not found: {partner_id}"
                )
            update_values, _before, after = self._build_update_values(model, updates)
            if not update_values:
                return Result.ok(self._model_to_sso_partner(model))
            update_values["updated_at"] = _utcnow_naive()
            try:
                await session.execute(
                    update(SSOPartnerModel)
                    .where(SSOPartnerModel.id == partner_id)
                    .values(**update_values)
                )
                await session.commit()
            except IntegrityError as exc:
                await session.rollback()
                name = (
                    updates.partner_name if updates.partner_name is not None else model.partner_name
                )
                return self._map_partner_name_conflict(exc, name, "update")
            reloaded = (
                await session.execute(
                    select(SSOPartnerModel)
                    .where(SSOPartnerModel.id == partner_id)
                    .execution_options(populate_existing=True)
                )
            ).scalar_one()
            updated = self._model_to_sso_partner(reloaded)
        logger.info(
            "Updated SSO partner",
            extra={"partner_id": partner_id, "changed_fields": sorted(after)},
        )
        return Result.ok(updated)

    # -- signature validation -------------------------------------------------------------------

    def _decrypt_previous_partner_secret(self, model: SSOPartnerModel) -> Result[str]:
        backend = self._get_encryption_backend()
        if backend is None or model.previous_secret_encrypted is None:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, _NO_PREVIOUS_SECRET)
        return self._decrypt_column(
            backend,
            model.previous_secret_encrypted,
            model.id,
            "Failed to decrypt previous consumer secret",
        )

    @staticmethod
    def _compute_hmac(secret: str, timestamp: str, consumer_key: str, payload: str) -> str:
        return _engine.hmac_sha256_hex(secret, f"{timestamp}|{consumer_key}|{payload}")

    def _verify_signature_with_grace_period(
        self,
        model: SSOPartnerModel,
        signature: str,
        timestamp: str,
        consumer_key: str,
        payload: str,
        current_secret: str,
    ) -> Result[bool]:
        if self._signature_matches(current_secret, signature, timestamp, consumer_key, payload):
            return Result.ok(True)
        in_grace = (
            model.previous_secret_encrypted is not None
            and model.previous_secret_expires_at is not None
            and model.previous_secret_expires_at > _utcnow_naive()
        )
        if in_grace:
            previous = self._decrypt_previous_partner_secret(model)
            if previous.is_ok and self._signature_matches(
                previous.value, signature, timestamp, consumer_key, payload
            ):
                return Result.ok(True)
        return Result.err_from_code(
            ErrorCode.INVALID_PARTNER_SIGNATURE, _INVALID_HMAC_SIGNATURE_MSG
        )

    @staticmethod
    def _validate_email_domain(email: str | None, partner: SSOPartner) -> Result[bool]:
        if email is None or partner.allowed_email_domains is None:
            return Result.ok(True)
        domain = email.rsplit("@", 1)[1].lower() if "@" in email else ""
        if domain in {entry.lower() for entry in partner.allowed_email_domains}:
            return Result.ok(True)
        return Result.err_from_code(
            ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED,
            f"Email domain '{domain}' is not in the allowed domains for this partner",
            details={"email_domain": domain},
        )

    @staticmethod
    def _validate_origin(request_origin: str | None, partner: SSOPartner) -> Result[bool]:
        if request_origin is None or not partner.allowed_origins:
            return Result.ok(True)
        normalized = request_origin.lower().rstrip("/")
        if normalized in {entry.lower().rstrip("/") for entry in partner.allowed_origins}:
            return Result.ok(True)
        return _origin_refusal(request_origin)

    @staticmethod
    def _validate_source_ip(source_ip: str | None, partner: SSOPartner) -> Result[bool]:
        if source_ip is None or partner.allowed_source_ips is None:
            return Result.ok(True)
        address = _parse_address(source_ip)
        if address is None:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"Invalid IP address format: {source_ip}",
                details={"source_ip": source_ip},
            )
        for entry in partner.allowed_source_ips:
            try:
                network = ipaddress.ip_network(entry, strict=False)
            except (TypeError, ValueError):
                logger.warning(f"Invalid CIDR in allowed_source_ips: {entry}")
                continue
            if address.version == network.version and address in network:
                return Result.ok(True)
        return _source_ip_refusal(source_ip)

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
        if model is None:
            return Result.err_from_code(
                ErrorCode.PARTNER_NOT_FOUND,
                f"Partner not found for consumer_key: {_shown_key(consumer_key)}",
            )
        if not model.is_active:
            return Result.err_from_code(ErrorCode.PARTNER_INACTIVE, "Partner is inactive")

        timestamp_check = self._validate_signature_timestamp(timestamp, tolerance_seconds)
        if timestamp_check.is_err:
            return Result.err(timestamp_check.error)
        current_secret = self._decrypt_partner_secret(model)
        if current_secret.is_err:
            return Result.err(current_secret.error)
        verified = self._verify_signature_with_grace_period(
            model, signature, timestamp, consumer_key, payload, current_secret.value
        )
        if verified.is_err:
            return Result.err(verified.error)

        partner = self._model_to_sso_partner(model)
        # A stored allowlist that cannot be read restricts to nothing here (the row mapping
        # reads it as no restriction): the check refuses as it would against an empty list.
        unreadable = self._unreadable_allowlists(model)
        checks = (
            (email, "allowed_email_domains", self._validate_email_domain),
            (request_origin, "allowed_origins", self._validate_origin),
            (source_ip, "allowed_source_ips", self._validate_source_ip),
        )
        for value, field, check in checks:
            if value is not None and field in unreadable:
                refusal = check(value, partner.model_copy(update={field: []}))
                if refusal.is_ok:  # an empty origin list restricts nothing
                    refusal = _origin_refusal(value)
                if refusal.error.code is ErrorCode.VALIDATION_ERROR:
                    return Result.err(refusal.error)  # a malformed address, reported as such
                logger.error(
                    f"Stored {field} of SSO partner cannot be read; refusing the request",
                    extra={"partner_id": model.id},
                )
                return Result.err(refusal.error)
            outcome = check(value, partner)
            if outcome.is_err:
                return Result.err(outcome.error)
        return Result.ok(partner)

    # -- rotation -------------------------------------------------------------------------------

    def _validate_grace_period(self, grace_period_seconds: int | None) -> None:
        if grace_period_seconds is None:
            return
        if grace_period_seconds < 0:
            raise ValueError("grace_period_seconds must be non-negative")
        if grace_period_seconds > _GRACE_PERIOD_MAX_SECONDS:
            raise ValueError(
                f"grace_period_seconds {grace_period_seconds} exceeds maximum allowed value of "
                f"{_GRACE_PERIOD_MAX_SECONDS} seconds (7 days)"
            )

    def _build_partner_grace_period_values(
        self, model: SSOPartnerModel, grace_period_seconds: int | None
    ) -> dict[str, Any]:
        if grace_period_seconds is None or grace_period_seconds <= 0:
            return {}
        values: dict[str, Any] = {
            "previous_secret_hash": model.consumer_secret_hash,
            "previous_secret_expires_at": _utcnow_naive() + timedelta(seconds=grace_period_seconds),
        }
        # The kept ciphertext always belongs to the kept secret: an outgoing secret without one
        # clears it, so a secret retired by an earlier rotation is never accepted again.
        values["previous_secret_encrypted"] = model.consumer_secret_encrypted or None
        return values

    async def _cleanup_expired_partner_grace_period(
        self, session: Any, model: SSOPartnerModel
    ) -> None:
        now = _utcnow_naive()
        if model.previous_secret_expires_at is None or model.previous_secret_expires_at > now:
            return
        # The expiry is tested again in the statement: a rotation that committed since the row
        # was read has opened a fresh window, which must survive.
        result = await session.execute(
            update(SSOPartnerModel)
            .where(
                SSOPartnerModel.id == model.id,
                SSOPartnerModel.previous_secret_expires_at <= now,
            )
            .values(
                previous_secret_hash=None,
                previous_secret_encrypted=None,
                previous_secret_expires_at=None,
            )
        )
        await session.commit()
        if _affected(result) > 0:
            model.previous_secret_hash = None
            model.previous_secret_encrypted = None
            model.previous_secret_expires_at = None

    async def rotate_consumer_secret(
        self, partner_id: str, grace_period_seconds: int | None = None
    ) -> Result[PartnerRegistrationResult]:
        await self._ensure_tables()
        self._validate_grace_period(grace_period_seconds)
        async with self._session_factory() as session:
            # The row lock serialises rotations of one partner: each reads the secret that the
            # previous one wrote, and none hands out a secret that was already replaced.
            model = (
                await session.execute(
                    select(SSOPartnerModel)
                    .where(SSOPartnerModel.id == partner_id)
                    .with_for_update()
                )
            ).scalar_one_or_none()
            if model is None:
                return Result.err_from_code(
                    ErrorCode.PARTNER_NOT_FOUND, f"Partner not found: {partner_id}"
                )
            backend = self._get_encryption_backend()
            if backend is None:
                # Without a ciphertext the new secret could never verify a signature.
                return Result.err_from_code(
                    ErrorCode.CONFIGURATION_ERROR,
                    f"Cannot rotate consumer secret of partner {partner_id}: no encryption keys "
                    "are configured. Set encryption_keys in CryptoConfig or encryption_key in "
                    "NativeConfig.",
                )
            new_secret = self._generate_consumer_secret()
            new_hash = await asyncio.to_thread(self._get_hasher().hash, new_secret)
            values: dict[str, Any] = {
                "consumer_secret_hash": new_hash,
                "consumer_secret_encrypted": backend.encrypt(new_secret),
                "updated_at": _utcnow_naive(),
            }
            values.update(self._build_partner_grace_period_values(model, grace_period_seconds))
            await session.execute(
                update(SSOPartnerModel).where(SSOPartnerModel.id == partner_id).values(**values)
            )
            await session.commit()
            reloaded = (
                await session.execute(
                    select(SSOPartnerModel)
                    .where(SSOPartnerModel.id == partner_id)
                    .execution_options(populate_existing=True)
                )
            ).scalar_one()
            partner = self._model_to_sso_partner(reloaded)
        logger.info(
            "Rotated consumer secret for SSO partner",
            extra={"partner_id": partner_id, "grace_period_seconds": grace_period_seconds},
        )
        return Result.ok(
            PartnerRegistrationResult(
                partner=partner, consumer_key=partner.consumer_key, consumer_secret=new_secret
            )
        )

    # -- activation and listing -----------------------------------------------------------------

    async def deactivate_partner(self, partner_id: str) -> Result[bool]:
        return await self._set_active(
            partner_id, False, "Active partner not found: ", "Deactivated SSO partner"
        )

    async def reactivate_partner(self, partner_id: str) -> Result[bool]:
        return await self._set_active(
            partner_id, True, "Inactive partner not found: ", "Reactivated SSO partner"
        )

    async def list_partners(
        self, organization_id: str | None = None, is_active: bool | None = None
    ) -> Result[list[SSOPartner]]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            statement = select(SSOPartnerModel)
            if organization_id is not None:
                statement = statement.where(SSOPartnerModel.org_id == organization_id)
            if is_active is not None:
                statement = statement.where(SSOPartnerModel.is_active.is_(is_active))
            statement = statement.order_by(SSOPartnerModel.created_at.desc())
            models = (await session.execute(statement)).scalars().all()
            return Result.ok([self._model_to_sso_partner(model) for model in models])

    # -- helpers --------------------------------------------------------------------------------

    @staticmethod
    async def _partner_by_consumer_key(session: Any, consumer_key: str) -> SSOPartnerModel | None:
        if not _usable_text(consumer_key):
            return None
        return cast(
            "SSOPartnerModel | None",
            (
                await session.execute(
                    select(SSOPartnerModel).where(SSOPartnerModel.consumer_key == consumer_key)
                )
            ).scalar_one_or_none(),
        )

    @staticmethod
    def _decrypt_column(
        backend: EncryptionBackend, stored: str, partner_id: str, failure: str
    ) -> Result[str]:
        try:
            value = stored if backend.is_encrypted(stored) else f"v1:{stored}"
            return Result.ok(backend.decrypt(value))
        except Exception:  # noqa: BLE001 - every decryption failure is the same refusal
            logger.error(failure, extra={"partner_id": partner_id})
            return Result.err_from_code(ErrorCode.INTERNAL_ERROR, failure)

    def _signature_matches(
        self, secret: str, signature: str, timestamp: str, consumer_key: str, payload: str
    ) -> bool:
        # A signature is 64 ASCII hex digits; anything else (not text, other characters)
        # simply does not match.
        if not isinstance(signature, str) or not signature.isascii():
            return False
        try:
            expected = self._compute_hmac(secret, timestamp, consumer_key, payload)
        except (RuntimeError, TypeError, ValueError):
            # An empty secret or text without a UTF-8 form signs nothing.
            return False
        return _engine.constant_time_equal(expected, signature)

    @staticmethod
    def _unreadable_allowlists(model: SSOPartnerModel) -> set[str]:
        """The allowlists whose stored text cannot be decoded (the row mapping reads those as
        no restriction; a signature check must not)."""
        unreadable: set[str] = set()
        for field, column in _ALLOWLIST_COLUMNS.items():
            stored = getattr(model, column)
            if stored is None or (stored == "" and field == "allowed_origins"):
                continue
            try:
                json.loads(stored)
            except json.JSONDecodeError:
                unreadable.add(field)
        return unreadable

    async def _set_active(
        self, partner_id: str, active: bool, not_found: str, message: str
    ) -> Result[bool]:
        await self._ensure_tables()
        async with self._session_factory() as session:
            result = await session.execute(
                update(SSOPartnerModel)
                .where(SSOPartnerModel.id == partner_id, SSOPartnerModel.is_active.is_(not active))
                .values(is_active=active, updated_at=_utcnow_naive())
            )
            await session.commit()
            if _affected(result) == 0:
                return Result.err_from_code(ErrorCode.PARTNER_NOT_FOUND, not_found + partner_id)
        logger.info(message, extra={"partner_id": partner_id})
        return Result.ok(True)


def _json_or_null(value: list[str] | None) -> str | None:
    return None if value is None else _json_text(value)


def _parse_address(value: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address | None:
    try:
        return ipaddress.ip_address(value)
    except (TypeError, ValueError):
        return None


def _origin_refusal(request_origin: str) -> Result[bool]:
    return Result.err_from_code(
        ErrorCode.ORIGIN_NOT_ALLOWED,
        f"Origin '{request_origin}' is not in the allowed origins for this partner",
        details={"request_origin": request_origin},
    )


def _source_ip_refusal(source_ip: str) -> Result[bool]:
    return Result.err_from_code(
        ErrorCode.SOURCE_IP_NOT_ALLOWED,
        f"Source IP '{source_ip}' is not in the allowed IP ranges for this partner",
        details={"source_ip": source_ip},
    )


def _affected(result: object) -> int:
    """Rows an UPDATE statement changed (the result of a DML statement carries the count)."""
    return cast("CursorResult[Any]", result).rowcount or 0


PostgreSQLPartnerRegistryMixin = NativePartnerRegistryMixin
