"""Checking a partner's signed request: the timestamp window, the HMAC, the stored secrets and
the partner's allowlists. Refusals are results with the registry's error codes and texts."""

from __future__ import annotations

import ipaddress
import logging
from datetime import UTC, datetime
from typing import TYPE_CHECKING

from korva import _engine
from korva.core.types.result import ErrorCode, Result

if TYPE_CHECKING:
    from korva.core.types.sso import SSOPartner
    from korva.providers.native.crypto import EncryptionBackend

INVALID_HMAC_SIGNATURE_MSG = "Invalid HMAC signature"
NO_BACKEND_FOR_SIGNATURES = (
    "encryption_key or crypto_config with encryption_keys is required for HMAC signature "
    "validation. See CryptoConfig documentation for key generation instructions."
)
NO_ENCRYPTED_SECRET = "Partner has no encrypted secret \u2014 cannot validate HMAC signature"
NO_PREVIOUS_SECRET = "No previous encrypted secret available"


def check_timestamp(timestamp: str, tolerance_seconds: int) -> Result[bool]:
    """An ISO 8601 timestamp (naive means UTC) within `tolerance_seconds` of now, either way."""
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


def compute_hmac(secret: str, timestamp: str, consumer_key: str, payload: str) -> str:
    """Lower-case hex HMAC-SHA256 over "timestamp|consumer_key|payload"."""
    return _engine.hmac_sha256_hex(secret, f"{timestamp}|{consumer_key}|{payload}")


def well_formed_signature(signature: object) -> bool:
    # A signature is 64 ASCII hex digits; anything else (not text, other characters)
    # simply does not match.
    return isinstance(signature, str) and signature.isascii()


def decrypt_column(
    backend: EncryptionBackend, stored: str, partner_id: str, failure: str, log: logging.Logger
) -> Result[str]:
    """The plain text of a stored secret; a failure is logged through the store's logger `log`."""
    try:
        value = stored if backend.is_encrypted(stored) else f"v1:{stored}"
        return Result.ok(backend.decrypt(value))
    except Exception:  # noqa: BLE001 - every decryption failure is the same refusal
        log.error(failure, extra={"partner_id": partner_id})
        return Result.err_from_code(ErrorCode.INTERNAL_ERROR, failure)


# -- allowlists ------------------------------------------------------------------------------


def check_email_domain(email: str | None, partner: SSOPartner) -> Result[bool]:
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


def check_origin(request_origin: str | None, partner: SSOPartner) -> Result[bool]:
    if request_origin is None or not partner.allowed_origins:
        return Result.ok(True)
    normalized = request_origin.lower().rstrip("/")
    if normalized in {entry.lower().rstrip("/") for entry in partner.allowed_origins}:
        return Result.ok(True)
    return origin_refusal(request_origin)


def check_source_ip(
    source_ip: str | None, partner: SSOPartner, log: logging.Logger
) -> Result[bool]:
    """The address within one of the partner's networks; an entry that is no network is
    logged through the store's logger `log` and skipped."""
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
            log.warning(f"Invalid CIDR in allowed_source_ips: {entry}")
            continue
        if address.version == network.version and address in network:
            return Result.ok(True)
    return Result.err_from_code(
        ErrorCode.SOURCE_IP_NOT_ALLOWED,
        f"Source IP '{source_ip}' is not in the allowed IP ranges for this partner",
        details={"source_ip": source_ip},
    )


def origin_refusal(request_origin: str) -> Result[bool]:
    return Result.err_from_code(
        ErrorCode.ORIGIN_NOT_ALLOWED,
        f"Origin '{request_origin}' is not in the allowed origins for this partner",
        details={"request_origin": request_origin},
    )


def _parse_address(value: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address | None:
    try:
        return ipaddress.ip_address(value)
    except (TypeError, ValueError):
        return None
