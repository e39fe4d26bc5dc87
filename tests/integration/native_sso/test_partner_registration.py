"""Partner records, registration, lookup, activation and listing."""

from __future__ import annotations

import logging
import re
import threading
import uuid
from datetime import UTC, datetime
from types import SimpleNamespace

import pytest
from sqlalchemy import text
from sqlalchemy.exc import IntegrityError
from support.native_keys import execute, row

from korva.core.types.result import ErrorCode
from korva.core.types.sso import SSOMode, SSOPartnerCreate, SSOUserProvisioning
from korva.providers.native.mixins.partner_registry import (
    NativePartnerRegistryMixin,
    PostgreSQLPartnerRegistryMixin,
)
from korva.providers.native.models import SSOPartnerModel

from .conftest import Organizations

LOGGER = "korva.providers.native.mixins.partner_registry"


def _name() -> str:
    return f"partner-{uuid.uuid4().hex[:8]}"


def _row(**overrides: object) -> SSOPartnerModel:
    values: dict[str, object] = {
        "id": "p1",
        "org_id": None,
        "partner_name": "n",
        "consumer_key": "sso_x",
        "consumer_secret_hash": "h",
        "sso_mode": "both",
        "user_provisioning": "disabled",
        "is_active": True,
        "created_at": datetime(2026, 1, 1),
    }
    values.update(overrides)
    return SSOPartnerModel(**values)


def test_credentials_format() -> None:
    mixin = NativePartnerRegistryMixin()
    keys = {mixin._generate_consumer_key() for _ in range(10)}
    secrets = {mixin._generate_consumer_secret() for _ in range(10)}
    assert len(keys) == len(secrets) == 10
    assert all(re.fullmatch(r"sso_[A-Za-z0-9_-]{22}", key) for key in keys)
    assert all(re.fullmatch(r"[A-Za-z0-9_-]{43}", secret) for secret in secrets)
    assert mixin._get_organization_provider() is None
    assert PostgreSQLPartnerRegistryMixin is NativePartnerRegistryMixin


async def test_base_stubs() -> None:
    with pytest.raises(NotImplementedError, match="^Must be provided by base mixin$"):
        await NativePartnerRegistryMixin()._ensure_tables()


def test_row_mapping(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, LOGGER)
    mixin = NativePartnerRegistryMixin()
    plain = mixin._model_to_sso_partner(_row(allowed_origins_json="", allowed_roles_json="[]"))
    assert plain.allowed_origins == [] and plain.metadata == {}
    assert plain.allowed_email_domains is None and plain.allowed_roles == []
    assert plain.sso_mode is SSOMode.BOTH
    assert plain.user_provisioning is SSOUserProvisioning.DISABLED
    assert plain.created_at == datetime(2026, 1, 1, tzinfo=UTC)
    assert caplog.records == []

    damaged = mixin._model_to_sso_partner(
        _row(allowed_email_domains_json="", metadata_json="{bad", allowed_origins_json="[")
    )
    assert damaged.allowed_email_domains is None and damaged.metadata == {}
    assert damaged.allowed_origins == []
    assert sorted(r.getMessage() for r in caplog.records) == [
        "Failed to parse allowed_email_domains JSON for partner p1",
        "Failed to parse allowed_origins JSON for partner p1",
        "Failed to parse metadata JSON for partner p1",
    ]
    with pytest.raises(ValueError):
        mixin._model_to_sso_partner(_row(sso_mode="push"))


async def test_registration(provider, engine, caplog) -> None:
    caplog.set_level(logging.INFO, LOGGER)
    created = await provider.register_partner(
        SSOPartnerCreate(
            partner_name="Acme IdP",
            allowed_origins=["https://a.example"],
            metadata={"tier": "gold", "ü": 1},
            allowed_email_domains=[],
            allowed_source_ips=["10.0.0.0/8"],
            max_users=5,
        )
    )
    result = created.value
    partner = result.partner
    assert result.consumer_key == partner.consumer_key and len(result.consumer_secret) == 43
    assert partner.allowed_email_domains == [] and partner.allowed_roles is None
    assert partner.is_active and partner.updated_at is None and partner.created_at is not None
    assert "consumer_secret" not in repr(result)

    stored = await row(engine, "sso_partners", partner.id)
    assert stored["consumer_secret_hash"].startswith("$2b$")
    assert provider._get_encryption_backend().decrypt(stored["consumer_secret_encrypted"]) == (
        result.consumer_secret
    )
    assert stored["metadata_json"] == '{"tier": "gold", "\\u00fc": 1}'
    assert stored["allowed_email_domains_json"] == "[]" and stored["allowed_roles_json"] is None
    assert stored["previous_secret_hash"] is None and stored["org_id"] is None
    assert threading.get_ident() not in provider.hasher.threads

    record = next(r for r in caplog.records if r.getMessage() == "Registered SSO partner")
    assert (record.partner_id, record.partner_name, record.org_id, record.sso_mode) == (
        partner.id,
        "Acme IdP",
        None,
        "idp_initiated",
    )
    assert result.consumer_secret not in caplog.text
    assert stored["consumer_secret_hash"] not in caplog.text

    bare = (await provider.register_partner(SSOPartnerCreate(partner_name=_name()))).value
    stored = await row(engine, "sso_partners", bare.partner.id)
    assert stored["allowed_origins_json"] is None and stored["metadata_json"] is None


async def test_organization_check(provider, engine, caplog) -> None:
    caplog.set_level(logging.WARNING, LOGGER)
    # No organization provider: one warning per instance, the identifier is stored unchecked.
    for _ in range(2):
        assert (
            await provider.register_partner(SSOPartnerCreate(partner_name=_name(), org_id="o1"))
        ).is_ok  # noqa: E501
    warnings = [r for r in caplog.records if r.levelname == "WARNING"]
    assert len(warnings) == 1
    assert (
        warnings[0]
        .getMessage()
        .startswith(
            "register_partner received org_id='o1' but no OrganizationProvider is wired \u2014 "
        )
    )

    provider.organization_provider = Organizations("known")
    missing = await provider.register_partner(SSOPartnerCreate(partner_name="x", org_id="gone"))
    assert missing.error.code is ErrorCode.ORGANIZATION_NOT_FOUND
    assert missing.error.message == "Organization 'gone' not found"
    assert provider.hasher.hash_calls == 2
    assert (
        await provider.register_partner(SSOPartnerCreate(partner_name=_name(), org_id="known"))
    ).is_ok  # noqa: E501
    assert (await provider.register_partner(SSOPartnerCreate(partner_name=_name()))).is_ok
    # An organization outside the schema's table is asked for again as the partner is written:
    # one deleted since the first answer gets no partner.
    assert provider.organization_provider.asked == ["gone", "known", "known"]
    provider.organization_provider = _Forgetting("leaving")
    left = await provider.register_partner(SSOPartnerCreate(partner_name="y", org_id="leaving"))
    assert left.error.code is ErrorCode.ORGANIZATION_NOT_FOUND
    assert left.error.message == "Organization 'leaving' not found"
    assert await _stored_names(engine, "leaving") == []


class _Forgetting(Organizations):
    """An organization provider whose organizations are deleted once they have been asked for."""

    async def get_organization(self, organization_id: str) -> object | None:
        found = await super().get_organization(organization_id)
        self.known.discard(organization_id)
        return found


async def _stored_names(engine, org_id: str) -> list[str]:
    async with engine.connect() as conn:
        found = await conn.execute(
            text("SELECT partner_name FROM sso_partners WHERE org_id = :o"), {"o": org_id}
        )
        return [name for (name,) in found]


async def test_name_conflicts(provider, engine) -> None:
    name = _name()
    org = str(uuid.uuid4())
    assert (await provider.register_partner(SSOPartnerCreate(partner_name=name, org_id=org))).is_ok
    again = await provider.register_partner(SSOPartnerCreate(partner_name=name, org_id=org))
    assert again.error.code is ErrorCode.PARTNER_ALREADY_EXISTS
    assert again.error.message == f"Partner '{name}' already exists for this organization"
    other = str(uuid.uuid4())
    assert (
        await provider.register_partner(SSOPartnerCreate(partner_name=name, org_id=other))
    ).is_ok  # noqa: E501
    for _ in range(2):  # no organization: NULLs are not equal for the constraint
        assert (await provider.register_partner(SSOPartnerCreate(partner_name=name))).is_ok
    listed = (await provider.list_partners(organization_id=org)).value
    assert [p.partner_name for p in listed] == [name]


def _integrity(orig: object) -> IntegrityError:
    return IntegrityError("INSERT", {}, orig)  # type: ignore[arg-type]


class _DriverError(Exception):
    pass


def _driver(**attributes: object) -> Exception:
    error = _DriverError("duplicate key value violates unique constraint")
    for name, value in attributes.items():
        setattr(error, name, value)
    return error


def _asyncpg_shape(constraint: str) -> Exception:
    # SQLAlchemy's asyncpg adapter: SQLSTATE on the adapter error, the constraint name only on
    # the asyncpg exception behind it.
    cause = _driver(sqlstate="23505", constraint_name=constraint)
    adapter = _driver(sqlstate="23505", pgcode="23505")
    adapter.__cause__ = cause
    return adapter


@pytest.mark.parametrize(
    ("orig", "expected"),
    [
        (_asyncpg_shape("uq_sso_partner_name_org"), ("uq_sso_partner_name_org", "23505")),
        (
            _driver(
                sqlstate="",
                pgcode="23505",
                diag=SimpleNamespace(constraint_name="uq_sso_partner_name_org"),
            ),
            ("uq_sso_partner_name_org", "23505"),
        ),
        (_driver(sqlstate="23505", constraint_name="other"), ("other", "23505")),
        (None, (None, None)),
    ],
)
def test_error_metadata(orig: object, expected: tuple) -> None:
    assert NativePartnerRegistryMixin._extract_pg_error_metadata(_integrity(orig)) == expected


@pytest.mark.parametrize("operation", ["register", "update"])
def test_conflict_mapping(operation: str, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.ERROR, LOGGER)
    mixin = NativePartnerRegistryMixin()
    conflict = mixin._map_partner_name_conflict(
        _integrity(_asyncpg_shape("uq_sso_partner_name_org")), "Acme", operation
    )
    assert conflict.error.code is ErrorCode.PARTNER_ALREADY_EXISTS and caplog.records == []

    other = mixin._map_partner_name_conflict(
        _integrity(_asyncpg_shape("sso_partners_consumer_key_key")), "Acme", operation
    )
    assert other.error.code is ErrorCode.INTERNAL_ERROR
    assert other.error.message == (
        f"Failed to {operation} partner due to an unexpected database error"
    )
    [record] = caplog.records
    assert record.getMessage() == f"Unexpected IntegrityError during partner {operation}"
    assert (record.sqlstate, record.constraint_name) == ("23505", "sso_partners_consumer_key_key")
    assert record.exc_info is not None

    caplog.clear()
    none = mixin._map_partner_name_conflict(_integrity(None), "Acme", operation)
    assert none.error.code is ErrorCode.INTERNAL_ERROR
    assert (caplog.records[0].sqlstate, caplog.records[0].constraint_name) == (None, None)


async def test_registration_without_backend_stores_nothing(provider, engine) -> None:
    # A secret that could never verify a signature is not handed out.
    provider.backend = None
    name = _name()
    provider.hasher.reset()
    refused = await provider.register_partner(SSOPartnerCreate(partner_name=name, org_id="o"))
    assert refused.error.code is ErrorCode.CONFIGURATION_ERROR
    assert refused.error.message == (
        "Cannot register partner: no encryption keys are configured. Set encryption_keys in "
        "CryptoConfig or encryption_key in NativeConfig."
    )
    assert provider.hasher.hash_calls == 0
    async with engine.connect() as conn:
        found = await conn.execute(
            text("SELECT count(*) FROM sso_partners WHERE partner_name = :n"), {"n": name}
        )
        assert found.scalar() == 0


async def test_lookup_activation_listing(provider, engine, caplog) -> None:
    caplog.set_level(logging.INFO, LOGGER)
    org = str(uuid.uuid4())
    first = (await provider.register_partner(SSOPartnerCreate(partner_name="a", org_id=org))).value
    second = (await provider.register_partner(SSOPartnerCreate(partner_name="b", org_id=org))).value

    for key, shown in (("sso_unknown_12", "sso_unkn..."), ("abcde", "abcde..."), ("", "...")):
        missing = await provider.get_partner_by_consumer_key(key)
        assert missing.error.code is ErrorCode.PARTNER_NOT_FOUND
        assert missing.error.message == f"Partner not found for consumer_key: {shown}"
    assert (await provider.get_partner_by_consumer_key("sso_\x00")).is_err

    before = await row(engine, "sso_partners", first.partner.id)
    assert (await provider.deactivate_partner(first.partner.id)).value is True
    after = await row(engine, "sso_partners", first.partner.id)
    assert after["is_active"] is False and after["updated_at"] is not None
    assert {k: v for k, v in after.items() if k not in ("is_active", "updated_at")} == {
        k: v for k, v in before.items() if k not in ("is_active", "updated_at")
    }
    found = await provider.get_partner_by_consumer_key(first.consumer_key)
    assert found.value.is_active is False

    caplog.clear()
    again = await provider.deactivate_partner(first.partner.id)
    assert again.error.message == f"Active partner not found: {first.partner.id}"
    assert (await provider.deactivate_partner("nope")).error.code is ErrorCode.PARTNER_NOT_FOUND
    active = await provider.reactivate_partner(second.partner.id)
    assert active.error.message == f"Inactive partner not found: {second.partner.id}"
    assert caplog.records == []

    listed = (await provider.list_partners(organization_id=org)).value
    assert [p.id for p in listed] == [second.partner.id, first.partner.id]  # newest first
    inactive = (await provider.list_partners(organization_id=org, is_active=False)).value
    assert [p.id for p in inactive] == [first.partner.id]
    assert (await provider.list_partners(organization_id="")).value == []

    assert (await provider.reactivate_partner(first.partner.id)).value is True
    assert caplog.records[-1].getMessage() == "Reactivated SSO partner"
    assert caplog.records[-1].partner_id == first.partner.id
    await execute(engine, "UPDATE sso_partners SET is_active = true WHERE org_id = :o", o=org)
