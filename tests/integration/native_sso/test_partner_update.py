"""Validating and applying partner updates."""

from __future__ import annotations

import logging
import uuid

import pytest
from support.native_keys import row

from korva.core.types.result import ErrorCode
from korva.core.types.sso import CLEAR_PARTNER_FIELD, SSOMode, SSOPartnerCreate, SSOPartnerUpdate
from korva.providers.native.mixins.partner_registry import NativePartnerRegistryMixin

LOGGER = "korva.providers.native.mixins.partner_registry"
validate = NativePartnerRegistryMixin._validate_update_payload


@pytest.mark.parametrize(
    ("update", "message", "details"),
    [
        (
            {"partner_name": "  ", "allowed_origins": ["ftp://x"]},
            "partner_name must not be empty",
            {},
        ),
        (
            {"allowed_roles": [f"r{i}" for i in range(101)]},
            "allowed_roles exceeds maximum of 100 entries",
            {"field": "allowed_roles", "count": 101},
        ),
        (
            {"allowed_origins": ["", "https://" + "a" * 3000]},
            "allowed_origins entry exceeds maximum length of 2048",
            {"field": "allowed_origins"},
        ),
        ({"allowed_origins": [" "]}, "allowed_origins entries must not be empty", {}),
        (
            {"allowed_origins": [" https://a.example"]},
            "allowed_origins entry has leading/trailing whitespace: ' https://a.example'",
            {"invalid_origin": " https://a.example"},
        ),
        *(
            (
                {"allowed_origins": [origin]},
                f"Invalid origin in allowed_origins: {origin} (must be http/https URL)",
                {"invalid_origin": origin},
            )
            for origin in (
                "a.example",
                "ftp://a.example",
                "https:a.example",
                "http://[::1",
                "http://[x]",
            )
        ),
        (
            {"allowed_origins": ["https://u:p@a.example"]},
            "allowed_origins entry must not embed userinfo: https://u:p@a.example",
            {"invalid_origin": "https://u:p@a.example"},
        ),
        *(
            (
                {"allowed_source_ips": [entry]},
                f"Invalid CIDR in allowed_source_ips: {entry}",
                {"invalid_cidr": entry},
            )
            for entry in ("", "10.0.0.0/33", " 10.0.0.1", "host")
        ),
        (
            {"allowed_email_domains": [""]},
            "allowed_email_domains entries must not be empty",
            {"field": "allowed_email_domains"},
        ),
        (
            {"allowed_roles": ["admin "]},
            "allowed_roles entry has leading/trailing whitespace: 'admin '",
            {"field": "allowed_roles", "entry": "admin "},
        ),
        (
            {"metadata": {"blob": "x" * 65537}},
            "metadata exceeds maximum serialized size of 65536 bytes",
            {},
        ),
        # The first failing list in the fixed order wins.
        (
            {"allowed_source_ips": ["bad"], "allowed_origins": ["bad"]},
            "Invalid origin in allowed_origins: bad (must be http/https URL)",
            {"invalid_origin": "bad"},
        ),
        (
            {"allowed_roles": [""], "metadata": {"blob": "x" * 70000}},
            "allowed_roles entries must not be empty",
            {"field": "allowed_roles"},
        ),
    ],
)
def test_refused_updates(update: dict, message: str, details: dict) -> None:
    result = validate(SSOPartnerUpdate(**update))
    assert result.error.code is ErrorCode.VALIDATION_ERROR
    assert result.error.message == message
    assert result.error.details == details


@pytest.mark.parametrize(
    "update",
    [
        {"partner_name": " spaced "},
        {"allowed_roles": [f"r{i}" for i in range(100)]},
        {"allowed_origins": ["HTTPS://A.example:8443/path?q#f", "http://x/"]},
        {"allowed_email_domains": ["é" * 2048]},
        {"allowed_source_ips": ["10.1.2.3/8", "::1", "2001:db8::/32"]},
        {"allowed_roles": CLEAR_PARTNER_FIELD, "allowed_email_domains": []},
        {"metadata": {}},
        {"metadata": {"blob": "x" * (65536 - len('{"blob": ""}'))}},
    ],
)
def test_accepted_updates(update: dict) -> None:
    assert validate(SSOPartnerUpdate(**update)).is_ok


def test_unserialisable_metadata() -> None:
    looped: dict = {}
    looped["self"] = looped
    for metadata in ({"when": object()}, looped):
        result = validate(SSOPartnerUpdate.model_construct(metadata=metadata))
        assert result.error.message.startswith("metadata is not JSON-serializable: ")


async def _partner(provider, **fields):
    create = SSOPartnerCreate(partner_name=fields.pop("partner_name", uuid.uuid4().hex), **fields)
    return (await provider.register_partner(create)).value.partner


async def test_no_op_updates(provider, engine, caplog) -> None:
    caplog.set_level(logging.INFO, LOGGER)
    partner = await _partner(provider, allowed_origins=["https://a"], max_users=3)
    for update in (
        SSOPartnerUpdate(),
        SSOPartnerUpdate(
            partner_name=partner.partner_name,
            max_users=3,
            sso_mode=SSOMode.IDP_INITIATED,
            allowed_origins=["https://a"],
            metadata={},
            allowed_email_domains=CLEAR_PARTNER_FIELD,
        ),
    ):
        result = await provider.update_partner(partner.id, update)
        assert result.value == partner
    assert (await row(engine, "sso_partners", partner.id))["updated_at"] is None
    assert not [r for r in caplog.records if r.getMessage() == "Updated SSO partner"]


async def test_updates_apply_changed_fields(provider, engine, caplog) -> None:
    caplog.set_level(logging.INFO, LOGGER)
    partner = await _partner(
        provider, allowed_origins=["https://a", "https://b"], allowed_email_domains=["x.test"]
    )
    await provider.deactivate_partner(partner.id)
    result = await provider.update_partner(
        partner.id,
        SSOPartnerUpdate(
            partner_name=" renamed ",
            max_users=0,
            allowed_origins=["https://b", "https://a"],
            allowed_email_domains=CLEAR_PARTNER_FIELD,
            allowed_roles=[],
        ),
    )
    updated = result.value
    assert updated.partner_name == " renamed " and updated.max_users == 0
    assert updated.allowed_origins == ["https://b", "https://a"]
    assert updated.allowed_email_domains is None and updated.allowed_roles == []
    assert updated.is_active is False and updated.updated_at is not None
    stored = await row(engine, "sso_partners", partner.id)
    assert stored["allowed_roles_json"] == "[]" and stored["allowed_email_domains_json"] is None
    record = next(r for r in caplog.records if r.getMessage() == "Updated SSO partner")
    assert record.partner_id == partner.id
    assert record.changed_fields == [
        "allowed_email_domains",
        "allowed_origins",
        "allowed_roles",
        "max_users",
        "partner_name",
    ]

    cleared = await provider.update_partner(partner.id, SSOPartnerUpdate(allowed_origins=[]))
    assert cleared.value.allowed_origins == []
    assert (await row(engine, "sso_partners", partner.id))["allowed_origins_json"] is None


async def test_update_failures(provider, engine) -> None:
    org = str(uuid.uuid4())
    taken = await _partner(provider, partner_name="taken", org_id=org)
    mine = await _partner(provider, partner_name="mine", org_id=org)
    before = await row(engine, "sso_partners", mine.id)

    conflict = await provider.update_partner(
        mine.id, SSOPartnerUpdate(partner_name="taken", max_users=9)
    )
    assert conflict.error.code is ErrorCode.PARTNER_ALREADY_EXISTS
    assert conflict.error.message == "Partner 'taken' already exists for this organization"
    assert await row(engine, "sso_partners", mine.id) == before

    missing = await provider.update_partner("nope", SSOPartnerUpdate(max_users=1))
    assert missing.error.message == "Partner not found: nope"
    invalid = await provider.update_partner("nope", SSOPartnerUpdate(allowed_origins=["x"]))
    assert invalid.error.code is ErrorCode.VALIDATION_ERROR
    malformed = await provider.update_partner(
        mine.id, SSOPartnerUpdate(allowed_origins=["http://[::1"])
    )
    assert malformed.error.details == {"invalid_origin": "http://[::1"}
    assert taken.partner_name == "taken"

    # Global partners may share a name.
    first, second = await _partner(provider), await _partner(provider)
    renamed = await provider.update_partner(
        second.id, SSOPartnerUpdate(partner_name=first.partner_name)
    )
    assert renamed.is_ok
