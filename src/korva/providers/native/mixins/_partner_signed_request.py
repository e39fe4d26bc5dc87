"""A partner's signed request judged against its stored row, and the grace period of the secret a
rotation replaced.

The judgement runs in the registry's order: an active partner, a fresh timestamp, a signature made
with the current secret (or with the replaced one while its grace period runs), then the
partner's allowlists, where a stored list that cannot be read refuses. Each step is asked of the
registry (`provider`), so a subclass that replaces one of its methods still decides that step;
the times compared with come from the registry's clock (`now`).
"""

from __future__ import annotations

import logging
from datetime import datetime, timedelta
from typing import TYPE_CHECKING, Any

from korva import _engine
from korva.core.types.result import ErrorCode, Result
from korva.providers.native.mixins import _partner_rows as rows
from korva.providers.native.mixins import _partner_signature as signing

if TYPE_CHECKING:
    from korva.core.types.sso import SSOPartner
    from korva.providers.native.models import SSOPartnerModel


def judge(
    provider: Any,
    model: SSOPartnerModel | None,
    consumer_key: str,
    signature: str,
    payload: str,
    timestamp: str,
    tolerance_seconds: int,
    *,
    email: str | None,
    request_origin: str | None,
    source_ip: str | None,
    log: logging.Logger,
) -> Result[SSOPartner]:
    """The partner whose row `model` is, when the request is its own and passes its allowlists;
    else the refusal. Refusals of unreadable allowlists are logged through the store's `log`."""
    if model is None:
        return Result.err_from_code(
            ErrorCode.PARTNER_NOT_FOUND,
            f"Partner not found for consumer_key: {rows.shown_key(consumer_key)}",
        )
    if not model.is_active:
        return Result.err_from_code(ErrorCode.PARTNER_INACTIVE, "Partner is inactive")

    timestamp_check = provider._validate_signature_timestamp(timestamp, tolerance_seconds)
    if timestamp_check.is_err:
        return Result.err(timestamp_check.error)
    current_secret = provider._decrypt_partner_secret(model)
    if current_secret.is_err:
        return Result.err(current_secret.error)
    verified = provider._verify_signature_with_grace_period(
        model, signature, timestamp, consumer_key, payload, current_secret.value
    )
    if verified.is_err:
        return Result.err(verified.error)

    partner: SSOPartner = provider._model_to_sso_partner(model)
    # A stored allowlist that cannot be read restricts to nothing here (the row mapping reads it
    # as no restriction): the check refuses as it would against an empty list.
    unreadable = provider._unreadable_allowlists(model)
    checks = (
        (email, "allowed_email_domains", provider._validate_email_domain),
        (request_origin, "allowed_origins", provider._validate_origin),
        (source_ip, "allowed_source_ips", provider._validate_source_ip),
    )
    for value, field, check in checks:
        if value is not None and field in unreadable:
            refusal = check(value, partner.model_copy(update={field: []}))
            if refusal.is_ok:  # an empty origin list restricts nothing
                refusal = signing.origin_refusal(value)
            if refusal.error.code is ErrorCode.VALIDATION_ERROR:
                return Result.err(refusal.error)  # a malformed address, reported as such
            log.error(
                f"Stored {field} of SSO partner cannot be read; refusing the request",
                extra={"partner_id": model.id},
            )
            return Result.err(refusal.error)
        outcome = check(value, partner)
        if outcome.is_err:
            return Result.err(outcome.error)
    return Result.ok(partner)


def verify_with_grace_period(
    provider: Any,
    model: SSOPartnerModel,
    signature: str,
    timestamp: str,
    consumer_key: str,
    payload: str,
    current_secret: str,
    now: datetime,
) -> Result[bool]:
    """Made with the current secret, or with the replaced one while its grace period runs."""
    if provider._signature_matches(current_secret, signature, timestamp, consumer_key, payload):
        return Result.ok(True)
    in_grace = (
        model.previous_secret_encrypted is not None
        and model.previous_secret_expires_at is not None
        and model.previous_secret_expires_at > now
    )
    if in_grace:
        previous = provider._decrypt_previous_partner_secret(model)
        if previous.is_ok and provider._signature_matches(
            previous.value, signature, timestamp, consumer_key, payload
        ):
            return Result.ok(True)
    return Result.err_from_code(
        ErrorCode.INVALID_PARTNER_SIGNATURE, signing.INVALID_HMAC_SIGNATURE_MSG
    )


def signature_matches(
    provider: Any, secret: str, signature: str, timestamp: str, consumer_key: str, payload: str
) -> bool:
    if not signing.well_formed_signature(signature):
        return False
    try:
        expected = provider._compute_hmac(secret, timestamp, consumer_key, payload)
    except (RuntimeError, TypeError, ValueError):
        # An empty secret or text without a UTF-8 form signs nothing.
        return False
    return bool(_engine.constant_time_equal(expected, signature))


# -- the grace period ------------------------------------------------------------------------


def grace_period_values(
    model: SSOPartnerModel, grace_period_seconds: int | None, now: datetime
) -> dict[str, Any]:
    """The columns a rotation writes to keep the outgoing secret for `grace_period_seconds`;
    without a grace period, the columns cleared, so that only the new secret is accepted."""
    if grace_period_seconds is None or grace_period_seconds <= 0:
        # A rotation without grace is the answer to a leak: a secret that an earlier rotation
        # kept goes too, its window or not.
        return {
            "previous_secret_hash": None,
            "previous_secret_expires_at": None,
            "previous_secret_encrypted": None,
        }
    return {
        "previous_secret_hash": model.consumer_secret_hash,
        "previous_secret_expires_at": now + timedelta(seconds=grace_period_seconds),
        # The kept ciphertext always belongs to the kept secret: an outgoing secret without one
        # clears it, so a secret retired by an earlier rotation is never accepted again.
        "previous_secret_encrypted": model.consumer_secret_encrypted or None,
    }


async def clear_expired_grace_period(session: Any, model: SSOPartnerModel, now: datetime) -> None:
    """Forget the replaced secret of `model` once its grace period is over (in the row and in
    `model`), unless a rotation committed since opened a fresh one."""
    if model.previous_secret_expires_at is None or model.previous_secret_expires_at > now:
        return
    # The row comes back over `model` when it was cleared; otherwise `model` stays as read, its
    # window over, so the replaced secret is refused either way.
    await session.execute(rows.clear_expired_previous_secret(model.id, now))
    await session.commit()
