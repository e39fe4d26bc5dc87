"""Signature validation of IdP-initiated sign-on requests, and consumer secret rotation."""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import logging
import threading
import uuid
from datetime import UTC, datetime, timedelta

import pytest
from support.native import native_provider
from support.native_keys import execute, row

from korva.core.gateway import IAMGateway
from korva.core.types.result import ErrorCode
from korva.core.types.sso import SSOPartnerCreate
from korva.providers.native import NativeProvider
from korva.providers.native.crypto import VersionedFernet
from korva.providers.native.mixins import partner_registry as registry_module
from korva.providers.native.mixins.api_key import NativeApiKeyMixin
from korva.providers.native.mixins.partner_registry import NativePartnerRegistryMixin

LOGGER = "korva.providers.native.mixins.partner_registry"


def _sign(secret: str, timestamp: str, key: str, payload: str) -> str:
    message = f"{timestamp}|{key}|{payload}".encode()
    return hmac.new(secret.encode(), message, hashlib.sha256).hexdigest()


def _now_text(offset: float = 0) -> str:
    return (datetime.now(UTC) + timedelta(seconds=offset)).isoformat()


async def _registered(provider, **fields):
    create = SSOPartnerCreate(partner_name=uuid.uuid4().hex, **fields)
    return (await provider.register_partner(create)).value


async def _validate(provider, reg, secret=None, timestamp=None, payload="p", **kwargs):
    timestamp = timestamp or _now_text()
    signature = kwargs.pop("signature", None) or _sign(
        secret or reg.consumer_secret, timestamp, reg.consumer_key, payload
    )
    return await provider.validate_partner_signature(
        reg.consumer_key, signature, payload, timestamp, **kwargs
    )


def test_hmac_matches_the_reference() -> None:
    assert NativePartnerRegistryMixin._compute_hmac("s", "t", "k", "a|b") == _sign(
        "s", "t", "k", "a|b"
    )


async def test_valid_request_twice(provider) -> None:
    reg = await _registered(provider)
    for _ in range(2):
        result = await _validate(provider, reg, payload='{"email": "a|b"}')
        assert result.value.id == reg.partner.id


@pytest.mark.parametrize(
    ("timestamp", "outcome"),
    [
        (lambda: _now_text(200), None),
        (lambda: _now_text(-200), None),
        (lambda: _now_text(400), "Signature expired: age 400s exceeds tolerance 300s"),
        (lambda: "yesterday", "Invalid timestamp format: yesterday"),
        (lambda: datetime.now(UTC).replace(tzinfo=None).isoformat(), None),
        (lambda: datetime.now(UTC).strftime("%Y-%m-%dT%H:%M"), None),
        (
            lambda: (
                (datetime.now(UTC) + timedelta(hours=7)).replace(tzinfo=None).isoformat() + "+07:00"
            ),
            None,
        ),
        (lambda: "2001-01-01", "Signature expired: age "),
    ],
)
async def test_timestamps(provider, timestamp, outcome) -> None:
    reg = await _registered(provider)
    result = await _validate(provider, reg, timestamp=timestamp())
    if outcome is None:
        assert result.is_ok
    else:
        assert result.error.message.startswith(outcome)


def test_age_rounding_and_tolerance() -> None:
    check = NativePartnerRegistryMixin._validate_signature_timestamp
    old = (datetime.now(UTC) - timedelta(seconds=300.4)).isoformat()
    assert check(old, 300).error.message == "Signature expired: age 300s exceeds tolerance 300s"
    assert check(_now_text(), -1).error.code is ErrorCode.SIGNATURE_EXPIRED
    assert check(None, 300).error.message == "Invalid timestamp format: None"  # type: ignore[arg-type]


async def test_refusal_order(provider, engine) -> None:
    reg = await _registered(
        provider, allowed_origins=["https://a"], allowed_source_ips=["10.0.0.0/8"]
    )
    unknown = await provider.validate_partner_signature("sso_" + "z" * 26, "s", "p", _now_text())
    assert unknown.error.message == "Partner not found for consumer_key: sso_zzzz..."
    assert (await provider.validate_partner_signature("sso_\x00", "s", "p", "t")).is_err

    bad_signature = await _validate(provider, reg, signature="0" * 64, email="a@b")
    assert bad_signature.error.code is ErrorCode.INVALID_PARTNER_SIGNATURE
    assert bad_signature.error.message == "Invalid HMAC signature"
    both = await _validate(provider, reg, request_origin="https://evil", source_ip="1.1.1.1")
    assert both.error.code is ErrorCode.ORIGIN_NOT_ALLOWED

    await provider.deactivate_partner(reg.partner.id)
    inactive = await _validate(provider, reg, timestamp="garbage")
    assert inactive.error.code is ErrorCode.PARTNER_INACTIVE
    assert inactive.error.message == "Partner is inactive"
    await provider.reactivate_partner(reg.partner.id)
    assert (await _validate(provider, reg)).is_ok


@pytest.mark.parametrize(
    "signature",
    ["", "é" * 64, "not hex", None, b"bytes", "\udc80" * 64],
)
async def test_signatures_that_cannot_match(provider, signature) -> None:
    reg = await _registered(provider)
    ts = _now_text()
    upper = _sign(reg.consumer_secret, ts, reg.consumer_key, "p").upper()
    for candidate in (signature, upper):
        result = await provider.validate_partner_signature(reg.consumer_key, candidate, "p", ts)
        assert result.error.code is ErrorCode.INVALID_PARTNER_SIGNATURE


async def test_timestamp_text_is_signed_as_given(provider) -> None:
    reg = await _registered(provider)
    instant = datetime.now(UTC).replace(microsecond=0, tzinfo=None).isoformat()
    signature = _sign(reg.consumer_secret, instant + "Z", reg.consumer_key, "p")
    result = await provider.validate_partner_signature(
        reg.consumer_key, signature, "p", instant + "+00:00"
    )
    assert result.error.code is ErrorCode.INVALID_PARTNER_SIGNATURE


async def test_secret_storage_failures(provider, engine, caplog) -> None:
    caplog.set_level(logging.ERROR, LOGGER)
    reg = await _registered(provider)
    backend = provider._get_encryption_backend()
    provider.backend = None
    missing = await _validate(provider, reg)
    assert missing.error.code is ErrorCode.CONFIGURATION_ERROR
    assert missing.error.message.startswith("encryption_key or crypto_config with encryption_keys")
    provider.backend = backend

    await execute(
        engine,
        "UPDATE sso_partners SET consumer_secret_encrypted = NULL WHERE id = :i",
        i=reg.partner.id,
    )
    none = await _validate(provider, reg)
    assert none.error.message == (
        "Partner has no encrypted secret \u2014 cannot validate HMAC signature"
    )

    # A ciphertext from before versioning is read as key version 1.
    legacy = backend.encrypt(reg.consumer_secret).split(":", 1)[1]
    await execute(
        engine,
        "UPDATE sso_partners SET consumer_secret_encrypted = :c WHERE id = :i",
        c=legacy,
        i=reg.partner.id,
    )
    assert (await _validate(provider, reg)).is_ok
    provider.backend = VersionedFernet.from_single_key(VersionedFernet.generate_key(), version=2)
    caplog.clear()
    broken = await _validate(provider, reg)
    assert broken.error.code is ErrorCode.INTERNAL_ERROR
    assert broken.error.message == "Failed to decrypt consumer secret"
    assert [(r.getMessage(), r.partner_id) for r in caplog.records] == [
        ("Failed to decrypt consumer secret", reg.partner.id)
    ]
    assert reg.consumer_secret not in caplog.text


@pytest.mark.parametrize(
    ("domains", "email", "allowed"),
    [
        (None, "a@anything", True),
        ([], "a@x.test", False),
        (["X.Test"], "a@x.TEST", True),
        (["x.test"], "a@sub.x.test", False),
        (["x.test"], "a@b@x.test", True),
        (["x.test"], "nobody", False),
        ([], None, True),
    ],
)
async def test_email_domains(provider, domains, email, allowed) -> None:
    reg = await _registered(provider, allowed_email_domains=domains)
    result = await _validate(provider, reg, email=email)
    assert result.is_ok is allowed
    if not allowed:
        domain = email.rsplit("@", 1)[1].lower() if "@" in email else ""
        assert result.error.code is ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED
        assert result.error.message == (
            f"Email domain '{domain}' is not in the allowed domains for this partner"
        )
        assert result.error.details == {"email_domain": domain}


@pytest.mark.parametrize(
    ("origins", "origin", "allowed"),
    [
        (["https://App.example/"], "https://app.EXAMPLE//", True),
        (["https://app.example"], "https://app.example:443", False),
        ([], "https://any", True),
    ],
)
async def test_origins(provider, origins, origin, allowed) -> None:
    reg = await _registered(provider, allowed_origins=origins)
    result = await _validate(provider, reg, request_origin=origin)
    assert result.is_ok is allowed
    if not allowed:
        assert result.error.message == (
            f"Origin '{origin}' is not in the allowed origins for this partner"
        )
        assert result.error.details == {"request_origin": origin}


@pytest.mark.parametrize(
    ("networks", "source_ip", "code"),
    [
        (["10.0.0.0/8"], "10.1.2.3", None),
        (["10.1.2.3"], "10.1.2.3", None),
        (["10.0.0.1/8"], "10.1.2.3", None),
        (["nonsense", "10.0.0.0/8"], "10.1.2.3", None),
        (["nonsense"], "10.1.2.3", ErrorCode.SOURCE_IP_NOT_ALLOWED),
        (["2001:db8::/32"], "10.1.2.3", ErrorCode.SOURCE_IP_NOT_ALLOWED),
        ([], "999.1.1.1", ErrorCode.VALIDATION_ERROR),
        (None, "999.1.1.1", None),
    ],
)
async def test_source_ips(provider, caplog, networks, source_ip, code) -> None:
    caplog.set_level(logging.WARNING, LOGGER)
    reg = await _registered(provider, allowed_source_ips=networks)
    result = await _validate(provider, reg, source_ip=source_ip)
    if code is None:
        assert result.is_ok
    else:
        assert result.error.code is code and result.error.details == {"source_ip": source_ip}
    if networks and "nonsense" in networks:
        assert "Invalid CIDR in allowed_source_ips: nonsense" in caplog.messages


@pytest.mark.parametrize(
    ("column", "kwargs", "code"),
    [
        ("allowed_email_domains_json", {"email": "a@x.test"}, ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED),
        ("allowed_email_domains_json", {}, None),
        ("allowed_origins_json", {"request_origin": "https://a"}, ErrorCode.ORIGIN_NOT_ALLOWED),
        ("allowed_source_ips_json", {"source_ip": "10.0.0.1"}, ErrorCode.SOURCE_IP_NOT_ALLOWED),
        ("allowed_source_ips_json", {"source_ip": "bad"}, ErrorCode.VALIDATION_ERROR),
    ],
)
async def test_unreadable_allowlists_fail_closed(provider, engine, caplog, column, kwargs, code):
    caplog.set_level(logging.ERROR, LOGGER)
    reg = await _registered(provider)
    await execute(
        engine, f"UPDATE sso_partners SET {column} = '[oops' WHERE id = :i", i=reg.partner.id
    )
    result = await _validate(provider, reg, **kwargs)
    if code is None:
        assert result.is_ok
        return
    assert result.error.code is code
    if code is not ErrorCode.VALIDATION_ERROR:
        assert [r.levelname for r in caplog.records] == ["ERROR"]
        assert caplog.records[0].partner_id == reg.partner.id
    # Reads keep mapping the damaged list as no restriction.
    partner = (await provider.get_partner_by_consumer_key(reg.consumer_key)).value
    assert partner.allowed_email_domains is None and partner.allowed_origins == []


# -- rotation -----------------------------------------------------------------------------------


@pytest.fixture
def clock(monkeypatch):
    state = {"now": datetime.now(UTC).replace(tzinfo=None)}
    monkeypatch.setattr(registry_module, "_utcnow_naive", lambda: state["now"])
    return state


async def test_rotation_with_grace(provider, engine, clock, caplog) -> None:
    caplog.set_level(logging.INFO, LOGGER)
    reg = await _registered(provider)
    before = await row(engine, "sso_partners", reg.partner.id)
    provider.hasher.reset()
    provider.hasher.pool = provider.engine.pool
    rotated = (await provider.rotate_consumer_secret(reg.partner.id, 600)).value
    assert (
        rotated.consumer_key == reg.consumer_key and rotated.consumer_secret != reg.consumer_secret
    )
    assert threading.get_ident() not in provider.hasher.threads and provider.hasher.hash_calls == 1
    # No connection, nor so any transaction, is held through the hash.
    assert provider.hasher.held == [0]
    stored = await row(engine, "sso_partners", reg.partner.id)
    assert stored["previous_secret_hash"] == before["consumer_secret_hash"]
    assert stored["previous_secret_encrypted"] == before["consumer_secret_encrypted"]
    assert stored["previous_secret_expires_at"] == clock["now"] + timedelta(seconds=600)
    record = caplog.records[-1]
    assert record.getMessage() == "Rotated consumer secret for SSO partner"
    assert (record.partner_id, record.grace_period_seconds) == (reg.partner.id, 600)
    assert rotated.consumer_secret not in caplog.text

    assert (await _validate(provider, reg)).is_ok
    assert (await _validate(provider, reg, secret=rotated.consumer_secret)).is_ok
    clock["now"] += timedelta(seconds=600)
    expired = await _validate(provider, reg)
    assert expired.error.code is ErrorCode.INVALID_PARTNER_SIGNATURE
    cleared = await row(engine, "sso_partners", reg.partner.id)
    assert cleared["previous_secret_hash"] is None and cleared["previous_secret_expires_at"] is None
    assert (await _validate(provider, reg, secret=rotated.consumer_secret)).is_ok


async def test_rotation_without_grace_and_bounds(provider, engine) -> None:
    reg = await _registered(provider)
    for grace in (None, 0):
        rotated = (await provider.rotate_consumer_secret(reg.partner.id, grace)).value
        assert (await row(engine, "sso_partners", reg.partner.id))["previous_secret_hash"] is None
    assert (await _validate(provider, reg, secret=rotated.consumer_secret)).is_ok
    assert (await _validate(provider, reg)).is_err
    with pytest.raises(ValueError, match="^grace_period_seconds must be non-negative$"):
        await provider.rotate_consumer_secret(reg.partner.id, -1)
    with pytest.raises(ValueError) as caught:
        await provider.rotate_consumer_secret(reg.partner.id, 604801)
    assert str(caught.value) == (
        "grace_period_seconds 604801 exceeds maximum allowed value of 604800 seconds (7 days)"
    )
    assert (await provider.rotate_consumer_secret(reg.partner.id, 604800)).is_ok
    missing = await provider.rotate_consumer_secret("nope")
    assert missing.error.code is ErrorCode.PARTNER_NOT_FOUND
    assert missing.error.message == "Partner not found: nope"

    await provider.deactivate_partner(reg.partner.id)
    inactive = (await provider.rotate_consumer_secret(reg.partner.id)).value
    assert inactive.partner.is_active is False


@pytest.mark.parametrize("grace", [None, 0])
async def test_rotation_without_grace_ends_a_window_still_open(provider, engine, grace) -> None:
    reg = await _registered(provider)
    first = (await provider.rotate_consumer_secret(reg.partner.id, 604800)).value
    assert (await _validate(provider, reg)).is_ok  # the original secret, kept for a week
    second = (await provider.rotate_consumer_secret(reg.partner.id, grace)).value
    stored = await row(engine, "sso_partners", reg.partner.id)
    assert (
        stored["previous_secret_hash"],
        stored["previous_secret_encrypted"],
        stored["previous_secret_expires_at"],
    ) == (None, None, None)
    for retired in (reg.consumer_secret, first.consumer_secret):
        refused = await _validate(provider, reg, secret=retired)
        assert refused.error.code is ErrorCode.INVALID_PARTNER_SIGNATURE
    assert (await _validate(provider, reg, secret=second.consumer_secret)).is_ok


async def test_rotation_without_backend_writes_nothing(provider, engine) -> None:
    reg = await _registered(provider)
    before = await row(engine, "sso_partners", reg.partner.id)
    provider.backend = None
    provider.hasher.reset()
    refused = await provider.rotate_consumer_secret(reg.partner.id, 60)
    assert refused.error.code is ErrorCode.CONFIGURATION_ERROR
    assert provider.hasher.hash_calls == 0
    assert await row(engine, "sso_partners", reg.partner.id) == before
    del provider.backend  # back to the configured one
    assert (await _validate(provider, reg)).is_ok


async def test_rotation_never_revives_a_retired_secret(provider, engine, clock) -> None:
    reg = await _registered(provider)
    first = (await provider.rotate_consumer_secret(reg.partner.id, 600)).value
    # The current secret loses its ciphertext (written by hand: rotations refuse to do it).
    await execute(
        engine,
        "UPDATE sso_partners SET consumer_secret_encrypted = NULL WHERE id = :i",
        i=reg.partner.id,
    )
    second = (await provider.rotate_consumer_secret(reg.partner.id, 600)).value
    stored = await row(engine, "sso_partners", reg.partner.id)
    assert stored["previous_secret_encrypted"] is None
    assert (await _validate(provider, reg)).is_err  # the original secret stays retired
    assert (await _validate(provider, reg, secret=second.consumer_secret)).is_ok
    assert first.consumer_secret != second.consumer_secret


async def test_concurrent_rotations_are_serialised(provider, engine) -> None:
    reg = await _registered(provider)
    provider.hasher.delay = 0.05
    results = await asyncio.gather(
        *(provider.rotate_consumer_secret(reg.partner.id, 600) for _ in range(3))
    )
    secrets = [r.value.consumer_secret for r in results]
    valid = [s for s in secrets if (await _validate(provider, reg, secret=s)).is_ok]
    # Each rotation kept the secret current before it: the last two work, nothing older.
    assert len(valid) == 2
    assert (await _validate(provider, reg)).is_err


async def test_cleanup_keeps_a_window_opened_since_the_read(provider, engine, clock) -> None:
    reg = await _registered(provider)
    await execute(
        engine,
        "UPDATE sso_partners SET previous_secret_hash = 'old', previous_secret_expires_at = :t "
        "WHERE id = :i",
        t=clock["now"] - timedelta(seconds=1),
        i=reg.partner.id,
    )
    async with provider._session_factory() as session:
        model = await provider._partner_by_consumer_key(session, reg.consumer_key)
        await execute(
            engine,
            "UPDATE sso_partners SET previous_secret_hash = 'new', previous_secret_expires_at = :t"
            " WHERE id = :i",
            t=clock["now"] + timedelta(hours=1),
            i=reg.partner.id,
        )
        await provider._cleanup_expired_partner_grace_period(session, model)
    assert (await row(engine, "sso_partners", reg.partner.id))["previous_secret_hash"] == "new"


def test_both_grace_checks_answer_alike() -> None:
    """On the full provider the API key store's check answers for the registry too."""
    for grace in (-1, 604801):
        messages = []
        for mixin in (NativeApiKeyMixin, NativePartnerRegistryMixin):
            with pytest.raises(ValueError) as caught:
                mixin._validate_grace_period(object.__new__(mixin), grace)
            messages.append(str(caught.value))
        assert messages[0] == messages[1]


@pytest.fixture
async def full_gateway(sso_db_url):
    """A gateway over the full native provider, whose partner registry is the provider."""
    async with native_provider(NativeProvider, sso_db_url) as full:
        yield IAMGateway.from_fullstack_provider(full)


@pytest.mark.parametrize("through", ["registry", "gateway"])
@pytest.mark.parametrize("first", ["new", "retired"])
async def test_first_sign_on_after_the_grace_period(
    provider, full_gateway, engine, clock, through, first
) -> None:
    """The sign-on that meets the ended grace period clears it and is judged like any other,
    whichever secret it was signed with."""
    registry = provider if through == "registry" else full_gateway.partner_registry
    reg = await _registered(registry)
    rotated = (await registry.rotate_consumer_secret(reg.partner.id, 600)).value
    clock["now"] += timedelta(seconds=600)
    retired = await _validate(registry, reg) if first == "retired" else None
    signed = await _validate(registry, reg, secret=rotated.consumer_secret)
    if retired is not None:
        assert retired.error.code is ErrorCode.INVALID_PARTNER_SIGNATURE
    assert signed.value.id == reg.partner.id
    stored = await row(engine, "sso_partners", reg.partner.id)
    assert (stored["previous_secret_hash"], stored["previous_secret_encrypted"]) == (None, None)
    assert stored["updated_at"] == clock["now"]
    assert signed.value.updated_at == clock["now"].replace(tzinfo=UTC)
    again = await _validate(registry, reg)
    assert again.error.code is ErrorCode.INVALID_PARTNER_SIGNATURE
